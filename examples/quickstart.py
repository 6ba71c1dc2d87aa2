"""Find the outliers of a small data set with QELDODetector, then score new points.

Run from the repository root after `pip install ".[examples]"`:

    python examples/quickstart.py

It prints the most outlying points and the labels of a few new points, and writes
quickstart.png with qeldo.OutliernessDisplay: the data coloured by outlierness, the
labelled outliers ringed and the new points drawn as stars, beside the share of the
points that are outliers at each radius.
"""

import sys

import numpy as np

from qeldo import OutliernessDisplay, QELDODetector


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
    X = make_data()
    # No radii to choose: 30 of them are taken from the data's own neighbour
    # distances. A point's outlierness is the share of them at which it is an
    # outlier (neither core nor within reach of a core point).
    detector = QELDODetector(min_pts=10).fit(X)
    outlierness = detector.outlierness_score_
    labels = detector.predict(X)  # +1 inlier, -1 outlier: outlierness above 0.5

    radii = detector.eps_space_
    print(f"{len(X)} points, {len(radii)} radii from {radii[0]:.3f} to {radii[-1]:.3f}, min_pts=10")
    print(f"{np.sum(labels == -1)} points are outliers at more than half of the radii.")
    print("The ten most outlying points:")
    for i in np.argsort(-outlierness, kind="stable")[:10]:
        print(f"  row {i:4d}  at ({X[i, 0]:6.2f}, {X[i, 1]:6.2f})  outlierness {outlierness[i]:.3f}")

    new_points = np.array([[0.1, -0.2], [4.5, 1.5], [2.5, 2.5], [6.5, -2.0]])
    new_outlierness = -detector.score_samples(new_points)
    print("\nNew points scored against the fitted data:")
    for point, value, label in zip(new_points, new_outlierness, detector.predict(new_points)):
        kind = "inlier" if label == 1 else "outlier"
        print(f"  ({point[0]:5.2f}, {point[1]:5.2f})  outlierness {value:.3f}  {kind}")

    try:
        import matplotlib

        matplotlib.use("Agg")
    except ImportError:
        print('\nmatplotlib is not installed: no plot (pip install ".[examples]")')
        return
    # Left: the points coloured by outlierness, the labelled outliers ringed, the new
    # points as stars. Right: the share of points that are outliers at each radius.
    display = OutliernessDisplay.from_estimator(detector, X, X_new=new_points)
    display.ax_[0].set_aspect("equal")
    display.figure_.savefig(png_path, dpi=100)
    print(f"\nwrote {png_path}")


if __name__ == "__main__":
    main(*sys.argv[1:])
