#!/usr/bin/env python
"""How well qeldo's scores rank outliers first, next to LocalOutlierFactor and
IsolationForest, as ROC AUC on data sets with known outliers, and how well their
default labels pick the outliers out, on those and on data without outliers.

    python benchmarks/quality.py           # 10 draws per setting, writes benchmarks/QUALITY.md
    python benchmarks/quality.py --quick   # 2 draws per setting, prints the tables only

Needs the installed package (which brings scikit-learn); all data ships with
scikit-learn. Every method is fitted on the whole setting, unsupervised, with its
default parameters, and scores and labels its own rows (higher = more abnormal).
"""

from __future__ import annotations

import argparse
import datetime
import statistics
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np
from sklearn.datasets import load_breast_cancer, load_digits, load_iris, load_wine, make_blobs
from sklearn.ensemble import IsolationForest
from sklearn.metrics import precision_recall_fscore_support, roc_auc_score
from sklearn.neighbors import LocalOutlierFactor
from sklearn.preprocessing import StandardScaler

from common import versions
from qeldo import QELDODetector

HERE = Path(__file__).resolve().parent

QUALITY_PATH = HERE / "QUALITY.md"
OUTLIER_SHARE = 0.05


# --------------------------------------------------------------------------
# Methods: each returns its scores and its default labels (True = outlier)

Scored = tuple[np.ndarray, np.ndarray]


def qeldo_run(X: np.ndarray, seed: int) -> Scored:
    """QELDODetector with its defaults: min_pts=10, 30 radii from the core distances."""
    detector = QELDODetector()
    labels = detector.fit_predict(X)
    return detector.outlierness_score_, labels == -1


def lof_run(X: np.ndarray, seed: int) -> Scored:
    lof = LocalOutlierFactor()
    labels = lof.fit_predict(X)
    return -lof.negative_outlier_factor_, labels == -1


def iforest_run(X: np.ndarray, seed: int) -> Scored:
    forest = IsolationForest(random_state=seed).fit(X)
    return -forest.score_samples(X), forest.predict(X) == -1


METHODS: dict[str, Callable[[np.ndarray, int], Scored]] = {
    "qeldo": qeldo_run,
    "LOF": lof_run,
    "IsolationForest": iforest_run,
}


# --------------------------------------------------------------------------
# Settings: inliers plus a few rows from elsewhere, labelled 1


@dataclass(frozen=True)
class Setting:
    name: str
    about: str
    draw: Callable[[int], tuple[np.ndarray, np.ndarray]]  # seed -> X, y
    standardise: bool = False


def add_outliers(inliers: np.ndarray, pool: np.ndarray, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Inliers plus OUTLIER_SHARE of the result (at least two rows) drawn from pool."""
    m = max(2, round(OUTLIER_SHARE * len(inliers) / (1 - OUTLIER_SHARE)))
    picked = pool[rng.choice(len(pool), size=m, replace=False)]
    X = np.vstack([inliers, picked]).astype(np.float64)
    return X, np.r_[np.zeros(len(inliers)), np.ones(m)]


def classes_against_rest(
    data, inlier_classes: Callable[[int], list[int]]
) -> Callable[[int], tuple[np.ndarray, np.ndarray]]:
    """Draws of the rows of the given classes plus outliers from the other classes."""

    def draw(seed: int) -> tuple[np.ndarray, np.ndarray]:
        inlier = np.isin(data.target, inlier_classes(seed))
        return add_outliers(data.data[inlier], data.data[~inlier], np.random.default_rng(seed))

    return draw


def clusters(d: int, seed: int) -> np.ndarray:
    """Three clusters of 300 points with spreads 0.3, 1 and 2.5."""
    clustered, _ = make_blobs(
        n_samples=[300, 300, 300], n_features=d, cluster_std=[0.3, 1.0, 2.5],
        center_box=(-15.0, 15.0), random_state=seed,
    )  # fmt: skip
    return clustered


def blobs(d: int) -> Callable[[int], tuple[np.ndarray, np.ndarray]]:
    """Three clusters of different spread, with noise uniform over their bounding box."""

    def draw(seed: int) -> tuple[np.ndarray, np.ndarray]:
        clustered = clusters(d, seed)
        rng = np.random.default_rng(seed)
        noise = rng.uniform(clustered.min(axis=0), clustered.max(axis=0), size=(len(clustered), d))
        return add_outliers(clustered, noise, rng)

    return draw


def settings() -> list[Setting]:
    cancer = classes_against_rest(load_breast_cancer(), lambda seed: [1])  # 1: benign
    digit = classes_against_rest(load_digits(), lambda seed: [seed % 10])
    wine = classes_against_rest(load_wine(), lambda seed: [seed % 3])
    iris = classes_against_rest(load_iris(), lambda seed: [0, 1])
    scaled = "the same rows, each column scaled to zero mean and unit variance"
    return [
        Setting("breast cancer", "the 357 benign tumours and 19 malignant ones", cancer),
        Setting("breast cancer, standardised", scaled, cancer, standardise=True),
        Setting("digits", "the images of one digit (draw i: digit i) and 5% of other digits", digit),
        Setting("wine", "one cultivar (draw i: cultivar i mod 3) and 5% of the other two", wine),
        Setting("wine, standardised", scaled, wine, standardise=True),
        Setting("iris", "setosa and versicolor, 5 virginica", iris),
        Setting("blobs, 2-d", "clusters of 300 points with spreads 0.3, 1 and 2.5, 5% uniform noise", blobs(2)),
        Setting("blobs, 5-d", "the same in five dimensions", blobs(5)),
    ]


@dataclass(frozen=True)
class CleanSetting:
    """Data without outliers: every row a method labels as an outlier is a false alarm."""

    name: str
    about: str
    draw: Callable[[int], np.ndarray]  # seed -> X


def clean_settings() -> list[CleanSetting]:
    benign = load_breast_cancer()
    benign = benign.data[benign.target == 1]
    return [
        CleanSetting("Gaussian, 2-d", "1000 points from a standard normal distribution",
                     lambda seed: np.random.default_rng(seed).normal(size=(1000, 2))),
        CleanSetting("uniform, 5-d", "1000 points uniform in the unit cube",
                     lambda seed: np.random.default_rng(seed).uniform(size=(1000, 5))),
        CleanSetting("clusters, 2-d", "the three clusters of **blobs, 2-d** without the noise",
                     lambda seed: clusters(2, seed)),
        CleanSetting("breast cancer, benign", "the 357 benign tumours alone (the same rows in every draw)",
                     lambda seed: benign),
    ]  # fmt: skip


# --------------------------------------------------------------------------
# Runs and the tables


@dataclass
class Result:
    setting: Setting
    sizes: list[tuple[int, int]]  # (rows, outliers) of each draw
    aucs: dict[str, list[float]]  # method -> one AUC per draw
    # method -> per draw: (share labelled outlier, precision, recall, F1)
    labels: dict[str, list[tuple[float, float, float, float]]]


@dataclass
class CleanResult:
    setting: CleanSetting
    rows: list[int]  # rows of each draw
    flagged: dict[str, list[float]]  # method -> share labelled outlier per draw


def run(setting: Setting, draws: int) -> Result:
    result = Result(setting, [], {m: [] for m in METHODS}, {m: [] for m in METHODS})
    for seed in range(draws):
        X, y = setting.draw(seed)
        if setting.standardise:
            X = StandardScaler().fit_transform(X)
        result.sizes.append((len(y), int(y.sum())))
        for method, method_run in METHODS.items():
            scores, flagged = method_run(X, seed)
            result.aucs[method].append(roc_auc_score(y, scores))
            # Nothing flagged counts as precision 0, not as undefined.
            precision, recall, f1, _ = precision_recall_fscore_support(y, flagged, average="binary", zero_division=0.0)
            result.labels[method].append((float(flagged.mean()), precision, recall, f1))
    return result


def run_clean(setting: CleanSetting, draws: int) -> CleanResult:
    result = CleanResult(setting, [], {m: [] for m in METHODS})
    for seed in range(draws):
        X = setting.draw(seed)
        result.rows.append(len(X))
        for method, method_run in METHODS.items():
            result.flagged[method].append(float(method_run(X, seed)[1].mean()))
    return result


def span(values: list[int]) -> str:
    return f"{min(values)}" if min(values) == max(values) else f"{min(values)}-{max(values)}"


def table(results: list[Result]) -> str:
    lines = [
        "| setting | rows (outliers) | method | mean AUC | std | best |",
        "|---|---|---|---:|---:|:---:|",
    ]
    for r in results:
        means = {m: round(statistics.fmean(a), 3) for m, a in r.aucs.items()}
        size = f"{span([n for n, _ in r.sizes])} ({span([k for _, k in r.sizes])})"
        for i, (method, aucs) in enumerate(r.aucs.items()):
            std = statistics.stdev(aucs) if len(aucs) > 1 else float("nan")
            best = "yes" if means[method] == max(means.values()) else ""
            first = i == 0
            lines.append(
                f"| {r.setting.name if first else ''} | {size if first else ''} | {method} "
                f"| {means[method]:.3f} | {std:.3f} | {best} |"
            )
    return "\n".join(lines)


def label_table(results: list[Result]) -> str:
    lines = [
        "| setting | method | labelled outlier | precision | recall | F1 | best F1 |",
        "|---|---|---:|---:|---:|---:|:---:|",
    ]
    for r in results:
        means = {m: np.mean(v, axis=0) for m, v in r.labels.items()}
        best = max(round(v[3], 2) for v in means.values())
        for i, (method, (share, precision, recall, f1)) in enumerate(means.items()):
            lines.append(
                f"| {r.setting.name if i == 0 else ''} | {method} | {share:.1%} | {precision:.2f} "
                f"| {recall:.2f} | {f1:.2f} | {'yes' if round(f1, 2) == best else ''} |"
            )
    return "\n".join(lines)


def clean_table(results: list[CleanResult]) -> str:
    lines = [
        "| data without outliers | rows | " + " | ".join(METHODS) + " |",
        "|---|---|" + "---:|" * len(METHODS),
    ]
    for r in results:
        shares = " | ".join(f"{statistics.fmean(v):.1%}" for v in r.flagged.values())
        lines.append(f"| {r.setting.name} | {span(r.rows)} | {shares} |")
    return "\n".join(lines)


def report(results: list[Result], clean: list[CleanResult], draws: int, argv: list[str]) -> str:
    about = "\n".join(f"- **{r.setting.name}**: {r.setting.about}." for r in results)
    clean_about = "\n".join(f"- **{r.setting.name}**: {r.setting.about}." for r in clean)
    return f"""# Outlier ranking and labelling quality

ROC AUC of each method's scores against the known outliers (1 = every outlier
ranked above every inlier, 0.5 = chance), mean and standard deviation over
{draws} draws per setting (draw i: seed i for the outlier rows and for
IsolationForest). Every method is fitted on the whole setting, unsupervised,
and scores its own rows:

- qeldo: `QELDODetector()` with its defaults (min_pts=10, 30 radii from the
  core distances), score `outlierness_score_`;
- LOF: `LocalOutlierFactor()`, score `-negative_outlier_factor_`;
- IsolationForest: `IsolationForest(random_state=i)`, score `-score_samples(X)`.

Produced by `python {" ".join(["benchmarks/quality.py", *argv])}` on
{datetime.date.today().isoformat()} ({versions(("qeldo_cpp", "scikit-learn", "numpy"))}).

{table(results)}

Settings (data bundled with scikit-learn; outliers are
{OUTLIER_SHARE:.0%} of each draw, at least two):

{about}

## Default labels

The rows each method labels as outliers with its defaults, against the known
outliers, mean over the same draws: `fit_predict(X)` for qeldo (outlier at more
than half of the radii) and LOF (`contamination="auto"`), `predict(X)` after
`fit(X)` for IsolationForest (`contamination="auto"`). Precision counts as 0 in
a draw where a method labels no row.

{label_table(results)}

The share of rows labelled as outliers on data without any, where every one is a
false alarm (mean over {draws} draws):

{clean_table(clean)}

{clean_about}
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="2 draws per setting; print only, write nothing")
    parser.add_argument("--draws", type=int, default=10, help="draws per setting (default 10)")
    args = parser.parse_args()
    draws = 2 if args.quick else args.draws

    results = []
    for setting in settings():
        results.append(run(setting, draws))
        print(f"{setting.name}: done", file=sys.stderr, flush=True)
    clean = []
    for clean_setting in clean_settings():
        clean.append(run_clean(clean_setting, draws))
        print(f"{clean_setting.name}: done", file=sys.stderr, flush=True)
    text = report(results, clean, draws, sys.argv[1:])
    print(text)
    if not args.quick:
        QUALITY_PATH.write_text(text)
        print(f"written to {QUALITY_PATH}", file=sys.stderr)


if __name__ == "__main__":
    main()
