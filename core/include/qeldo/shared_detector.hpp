#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "qeldo/qeldo.hpp"

namespace qeldo {

// A QELDO for use from several threads at once. A fit computes on a detector of
// its own and takes this one to itself only to put the result in place, so that
// predictions and reads go on meanwhile (on the previous fit), and a progress
// callback may use the detector. Of fits that overlap, the last to finish stays.
// Data comes as doubles or as floats (see Coordinate).
class SharedDetector {
public:
    SharedDetector(std::span<const double> eps_space, std::uint64_t min_pts) : detector(eps_space, min_pts) {}
    explicit SharedDetector(QELDO fitted) : detector(std::move(fitted)) {}

    template <Coordinate Value>
    void fit(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols, const RunControl& control,
             const SearchOptions& options, const CoreDistances* known, std::span<const std::uint64_t> layout = {}) {
        fit_predict(data, rows, cols, control, options, known, layout);
    }
    template <Coordinate Value>
    std::vector<double> fit_predict(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                                    const RunControl& control, const SearchOptions& options, const CoreDistances* known,
                                    std::span<const std::uint64_t> layout = {}) {
        QELDO staged = unfitted();
        std::vector<double> scores = staged.fit_predict(data, rows, cols, control, options, known, layout);
        std::unique_lock lock(mutex);
        detector = std::move(staged);
        return scores;
    }
    template <Coordinate Value>
    std::vector<double> predict(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                                const RunControl& control, const SearchOptions& options) const {
        std::shared_lock lock(mutex);
        return detector.predict(data, rows, cols, control, options);
    }
    template <Coordinate Value>
    Explanation explain(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols, const RunControl& control,
                        const SearchOptions& options) const {
        std::shared_lock lock(mutex);
        return detector.explain(data, rows, cols, control, options);
    }
    Explanation explain_fitted(const RunControl& control, const SearchOptions& options) const {
        std::shared_lock lock(mutex);
        return detector.explain_fitted(control, options);
    }
    template <Coordinate Value>
    std::vector<double> predict(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                                const CandidateRows& candidates, const RunControl& control) const {
        std::shared_lock lock(mutex);
        return detector.predict(data, rows, cols, candidates, control);
    }
    template <Coordinate Value>
    Explanation explain(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                        const CandidateRows& candidates, const RunControl& control) const {
        std::shared_lock lock(mutex);
        return detector.explain(data, rows, cols, candidates, control);
    }
    Explanation explain_fitted(const CandidateRows& candidates, const RunControl& control) const {
        std::shared_lock lock(mutex);
        return detector.explain_fitted(candidates, control);
    }
    std::vector<double> outlierness_score() const {
        std::shared_lock lock(mutex);
        return detector.outlierness_score;
    }
    std::vector<double> fitted_thresholds() const {
        std::shared_lock lock(mutex);
        return detector.fitted_thresholds();
    }
    // QELDO::stored_run_rows, with the coordinates per row of the same fit; and
    // QELDO::copy_stored, which refuses an `out` of another size, as after a refit.
    std::pair<std::uint64_t, std::uint64_t> stored_run_shape(std::span<const std::uint64_t> begin,
                                                             std::span<const std::uint64_t> end) const {
        std::shared_lock lock(mutex);
        return {detector.stored_run_rows(begin, end), detector.get_cols()};
    }
    void copy_stored(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                     std::span<float> out) const {
        std::shared_lock lock(mutex);
        detector.copy_stored(begin, end, out);
    }
    SavedState saved_state() const {
        std::shared_lock lock(mutex);
        return detector.saved_state();
    }
    std::vector<double> eps_space() const {
        std::shared_lock lock(mutex);
        return detector.get_eps_space();
    }
    std::uint64_t min_pts() const {
        std::shared_lock lock(mutex);
        return detector.get_min_pts();
    }
    std::uint64_t n_features() const {
        std::shared_lock lock(mutex);
        return detector.get_cols();
    }

private:
    // A detector with this one's radius values and `min_pts`, not fitted.
    QELDO unfitted() const {
        std::shared_lock lock(mutex);
        return QELDO(detector.get_eps_space(), detector.get_min_pts());
    }

    QELDO detector;
    mutable std::shared_mutex mutex;
};

}  // namespace qeldo
