#include "tile_reference.hpp"

#include "qeldo/fit_passes.hpp"
#include "qeldo/point_index.hpp"
#include "qeldo/run_control.hpp"

namespace qeldo::tiles {

std::vector<double> tile_core_thresholds(std::span<const double> points, std::uint64_t rows, std::uint64_t cols,
                                         std::uint64_t own, double scale, std::uint64_t min_pts, double max_eps) {
    const PointIndex index(points, rows, cols, scale);
    const double r = max_eps * scale;
    RunControl quiet;
    quiet.progress = nullptr;
    StageProgress progress(quiet, Stage::search, rows);
    const std::vector<double> threshold =
        core_thresholds(index, qeldo::SearchOptions{}, min_pts, r * r, progress, nullptr, own);
    progress.finish();
    return index.to_rows(threshold, own);
}

}  // namespace qeldo::tiles
