"""Score a small data set with qeldo_cpp, then score new points against it.

Run from the repository root after `pip install ".[examples]"`:

    python examples/quickstart.py

It prints the most outlying points and writes quickstart.png, a scatter plot
coloured by score.
"""

import sys

import numpy as np

import qeldo_cpp


def make_data(seed: int = 7) -> np.ndarray:
    """Three Gaussian clusters of different spread plus 30 uniformly scattered points."""
    rng = np.random.default_rng(seed)
    clusters = [
        rng.normal(loc=(0.0, 0.0), scale=0.4, size=(400, 2)),
        rng.normal(loc=(4.0, 1.0), scale=0.7, size=(300, 2)),
        rng.normal(loc=(1.5, 4.0), scale=0.25, size=(200, 2)),
    ]
    scattered = rng.uniform(low=(-3.0, -3.0), high=(7.0, 7.0), size=(30, 2))
    return np.vstack(clusters + [scattered])


def main(png_path: str = "quickstart.png") -> None:
    # The progress bars come from C++ straight to the process's standard output;
    # flush ours line by line so that the two stay in order when piped.
    sys.stdout.reconfigure(line_buffering=True)  # type: ignore[union-attr]
    X = make_data()
    # 30 radii from very tight to loose: a point's score is the share of them
    # at which it is an outlier (not core and not within reach of a core point).
    eps_space = np.linspace(0.05, 1.5, 30)
    min_pts = 10

    scores = qeldo_cpp.qeldo(X, eps_space, min_pts)

    print(f"\n{len(X)} points, {len(eps_space)} radii, min_pts={min_pts}")
    print("The ten highest scores:")
    for i in np.argsort(-scores, kind="stable")[:10]:
        print(f"  row {i:4d}  at ({X[i, 0]:6.2f}, {X[i, 1]:6.2f})  score {scores[i]:.3f}")

    detector = qeldo_cpp.QELDO(eps_space, min_pts).fit(X)
    assert np.array_equal(detector.outlierness_score, scores)
    new_points = np.array([[0.1, -0.2], [4.5, 1.5], [2.5, 2.5], [8.0, 8.0]])
    print("\nNew points scored against the fitted data:")
    for point, score in zip(new_points, detector.predict(new_points)):
        print(f"  ({point[0]:5.2f}, {point[1]:5.2f})  score {score:.3f}")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\nmatplotlib is not installed: no plot (pip install \".[examples]\")")
        return
    fig, ax = plt.subplots(figsize=(6.4, 5.6))
    order = np.argsort(scores, kind="stable")  # highest scores drawn on top
    points = ax.scatter(X[order, 0], X[order, 1], c=scores[order], cmap="viridis", s=14, vmin=0, vmax=1)
    fig.colorbar(points, ax=ax, label="outlierness score")
    ax.set_title(f"qeldo_cpp: {len(eps_space)} radii from {eps_space[0]:g} to {eps_space[-1]:g}, min_pts={min_pts}")
    ax.set_aspect("equal")
    fig.tight_layout()
    fig.savefig(png_path, dpi=100)
    print(f"\nwrote {png_path}")


if __name__ == "__main__":
    main(*sys.argv[1:])
