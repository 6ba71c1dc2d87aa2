#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qeldo/candidate_lists.hpp"
#include "qeldo/fit_passes.hpp"
#include "qeldo/kd_tree.hpp"
#include "qeldo/point_index.hpp"
#include "qeldo/run_control.hpp"
#include "qeldo/search.hpp"

namespace qeldo {

// Each point's squared distance to its `min_pts`-th nearest other point, in the
// units of a detector fitted on the same data (coordinates times `scale`); NaN where
// there are fewer other points. What a detector's thresholds are at an unbounded
// radius, so that a fit on the same data can take them instead of searching again.
struct CoreDistances {
    double scale;
    std::uint64_t min_pts;
    std::vector<double> dist2;
    // Each row's `min_pts` + 1 nearest rows, itself among them, nearest first, when
    // NeighbourLists::worth_keeping; what a fit's second pass needs to do without
    // a search.
    std::vector<std::uint32_t> neighbours;
    // Their squared distances, where kept (by core_distances with candidates): summed
    // as the fit's index sums them, so that its second pass need not sum them again,
    // which at hundreds of coordinates is most of that fit's work.
    std::vector<double> neighbour_dist2;
    // A hash of the data they came from, so that a fit refuses them for other data
    // of the same size and magnitude, whose scores they would silently corrupt.
    std::uint64_t data_fingerprint = 0;

    // The same distances in the data's own units, not squared; infinite for NaN.
    std::vector<double> distances() const;
};

// Everything a detector knows, for saving it and making it again without searching:
// its radius values (ascending) and `min_pts`, and once fitted the scale, the scaled
// points in row order, and each point's core threshold and score.
struct SavedState {
    std::vector<double> eps_space;
    std::uint64_t min_pts = 0;
    double scale = 1.0;
    std::uint64_t rows = 0;  // 0: not fitted
    std::uint64_t cols = 0;
    std::vector<double> points;
    // The same points as floats instead, where every one is a float exactly (an index
    // that keeps them so; see PointIndex::compact): half the size. At most one of the
    // two holds them.
    std::vector<float> float_points;
    std::vector<double> core_threshold;
    std::vector<double> outlierness_score;
    std::vector<std::uint64_t> order;  // the index's layout of the rows; empty: lay them out anew
    // A hash of every field above but `order` (any layout gives the same results),
    // which saved_state() fills in and from_saved_state() compares: without it, a
    // scale, score or threshold changed within its valid range would load. None: a
    // state saved before there were checksums, loaded unchecked as it was then.
    std::optional<std::uint64_t> checksum;
};

// Why points score as they do, one entry per point, in the data's units.
struct Explanation {
    std::vector<double> outlierness;
    // The square root, rounded, of the point's reach: the smallest squared radius at
    // which it is core or within reach of a core point, which the score compares
    // with the radii's squares. Infinite: not reached within the largest radius.
    std::vector<double> reach_radius;
    // The fitted row whose density reaches the point at that radius: the point
    // itself when it is core there, else the nearest such row, then the lowest;
    // -1 for none.
    std::vector<std::int64_t> reached_by;
    // Fitted points only: the radius from which each is core, infinite if never
    // within the largest radius.
    std::vector<double> core_radius;
};

// Density outlier detector. A point is core at a radius `eps` when at least
// `min_pts` other points lie within `eps` of it, reached when it is core or lies
// within `eps` of a core point, and an outlier otherwise. Its score is the share
// of the radius values at which it is an outlier.
class QELDO {
private:
    std::vector<double> eps_space;  // ascending, repetitions kept
    std::uint64_t min_pts;
    // The fitted points, each with its core threshold as its value: the smallest
    // squared radius at which it is core, NaN if none.
    std::unique_ptr<PointIndex> index;
    double max_eps = 0.0;  // the largest radius value, times `scale`
    double scale = 1.0;    // see scaling.hpp

public:
    std::vector<double> outlierness_score;

private:
    // The graph pipeline's two steps, on sorted neighbour lists in row order.
    std::vector<double> compute_core_threshold(const std::vector<std::vector<kd_tree::Neighbor>>& neighbors) const;
    std::vector<double> compute_outlierness_score(const std::vector<std::vector<kd_tree::Neighbor>>& neighbors,
                                                  const std::vector<double>& core_threshold) const;

    // The tests' reference pipeline runs the two graph steps above.
    friend struct GraphReference;

    // `check_stop` as PointIndex takes it; `layout` as fit takes it; without a
    // `tree`, an index without boxes (SearchOptions::fitted_tree).
    template <Coordinate Value>
    void build_index(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols, unsigned threads,
                     const std::function<void()>& check_stop = {}, std::span<const std::uint64_t> layout = {},
                     bool tree = true);
    // The fitted points, scaled, row-major in row order, as `Value`s (each converts
    // exactly where the index keeps floats), and their thresholds.
    template <Coordinate Value>
    std::vector<Value> points_by_row() const;
    std::vector<double> thresholds_by_row() const;

    // What reaches each of the new points of rows [begin, end) of `data`, into `out`.
    template <Coordinate Value>
    void explain_block(std::span<const Value> data, std::uint64_t cols, std::uint64_t begin, std::uint64_t end,
                       const Search& search, Explanation& out) const;
    // The same for the fitted points at positions [begin, end), by their rows.
    void explain_fitted_block(std::uint64_t begin, std::uint64_t end, const Search& search, Explanation& out) const;

    template <Coordinate Value>
    void check_fit_input(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols) const;
    template <Coordinate Value>
    void check_predict_input(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols) const;

    // What reaches each of the new points of rows [begin, end) of `data` among its
    // candidates, into `out`.
    template <Coordinate Value>
    void explain_listed_block(std::span<const Value> data, std::uint64_t cols, std::uint64_t begin, std::uint64_t end,
                              const CandidateRows& candidates, std::span<const std::uint64_t> position_of,
                              Explanation& out) const;
    // The same for the fitted points at positions [begin, end).
    void explain_fitted_listed_block(std::uint64_t begin, std::uint64_t end, const CandidateRows& candidates,
                                     std::span<const std::uint64_t> position_of, Explanation& out) const;
    // The entries of the fitted points at positions from `begin` on, one per reach,
    // from their reaches and the sources found for them.
    void explain_fitted_entries(std::uint64_t begin, std::span<const double> reach,
                                std::span<const std::uint64_t> sources, Explanation& out) const;
    // A far new point's entries, from every fitted point.
    void explain_far(std::uint64_t i, std::span<const double> row, std::vector<double>& point, Explanation& out) const;

    // fit, predict and explain for data of either type.
    template <Coordinate Value>
    QELDO& fit_data(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols, const RunControl& control,
                    const SearchOptions& options, const CoreDistances* known, std::span<const std::uint64_t> layout);
    template <Coordinate Value>
    std::vector<double> predict_data(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                                     const RunControl& control, const SearchOptions& options) const;
    template <Coordinate Value>
    Explanation explain_data(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                             const RunControl& control, const SearchOptions& options) const;
    template <Coordinate Value>
    Explanation explain_listed(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                               const CandidateRows& candidates, const RunControl& control, Stage stage) const;

public:
    // Throws std::invalid_argument when a radius value is negative or NaN. An empty
    // list is accepted here and refused by fit.
    QELDO(std::span<const double> eps_space_, std::uint64_t min_pts_);

    QELDO(const QELDO&) = delete;
    QELDO& operator=(const QELDO&) = delete;
    QELDO(QELDO&&) noexcept = default;
    QELDO& operator=(QELDO&&) noexcept = default;
    ~QELDO() = default;

    // Fits on `rows` points of `cols` coordinates, row-major in `data`. All or
    // nothing: on any exception the detector is left exactly as it was. `known`, if
    // given, must be core_distances() of the same data and `min_pts`; the fit then
    // skips its first search. Scores are the same for any `control`.
    // Float data is read as the doubles it converts to, exactly and without a
    // converted copy: its fit is the fit of that conversion, and the core distances
    // of either are accepted by a fit on the other.
    // `layout`, if given, names every row once, in the order in which the points are
    // to be stored (see copy_stored); the index is then halved along it instead of
    // split by the points' spread: exact all the same, its searches slower where
    // neighbouring rows of the layout do not lie close together.
    QELDO& fit(std::span<const double> data, std::uint64_t rows, std::uint64_t cols, const RunControl& control = {},
               const SearchOptions& options = {}, const CoreDistances* known = nullptr,
               std::span<const std::uint64_t> layout = {});
    QELDO& fit(std::span<const float> data, std::uint64_t rows, std::uint64_t cols, const RunControl& control = {},
               const SearchOptions& options = {}, const CoreDistances* known = nullptr,
               std::span<const std::uint64_t> layout = {});
    std::vector<double> fit_predict(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                                    const RunControl& control = {}, const SearchOptions& options = {},
                                    const CoreDistances* known = nullptr, std::span<const std::uint64_t> layout = {});
    std::vector<double> fit_predict(std::span<const float> data, std::uint64_t rows, std::uint64_t cols,
                                    const RunControl& control = {}, const SearchOptions& options = {},
                                    const CoreDistances* known = nullptr, std::span<const std::uint64_t> layout = {});
    const std::vector<double>& get_eps_space() const { return eps_space; }
    std::uint64_t get_min_pts() const { return min_pts; }
    // Coordinates per fitted point; 0 before the first fit.
    std::uint64_t get_cols() const { return index ? index->dims() : 0; }
    // Each fitted point's core threshold, in row order: the squared distance, in the
    // fit's scaled units, at which it becomes core; NaN where that lies beyond the
    // largest radius. Empty before the first fit.
    std::vector<double> fitted_thresholds() const { return index ? thresholds_by_row() : std::vector<double>{}; }

    // The fitted points stored at positions [begin[i], end[i]) for each i in turn
    // (the rows of `layout` there, if fit was given one), row-major, in the fit's
    // scaled units (see scaling.hpp), as floats, into `out`, which holds
    // stored_run_rows(begin, end) rows of get_cols() values: what a search outside
    // the engine multiplies, without a copy of the points of its own.
    void copy_stored(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                     std::span<float> out) const;
    // How many points those runs hold. Both throw std::logic_error before the first
    // fit, and std::invalid_argument unless `begin` and `end` pair up into runs within
    // the fitted points (and copy_stored, unless `out` is of their size).
    std::uint64_t stored_run_rows(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end) const;

    SavedState saved_state() const;
    // The detector `state` describes, with its index built anew; throws
    // std::invalid_argument when `state` is not one that saved_state() can give, or
    // does not match its checksum.
    static QELDO from_saved_state(SavedState state);

    // Scores new points against the fitted data; changes nothing, so that several
    // threads may predict on one detector at once. Float points score as their
    // conversions to double.
    std::vector<double> predict(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                                const RunControl& control = {}, const SearchOptions& options = {}) const;
    std::vector<double> predict(std::span<const float> data, std::uint64_t rows, std::uint64_t cols,
                                const RunControl& control = {}, const SearchOptions& options = {}) const;

    // The same scores as predict, or, for the fitted points, as the fit gave, with
    // what gives them; computed on demand, from a search per point.
    Explanation explain(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                        const RunControl& control = {}, const SearchOptions& options = {}) const;
    Explanation explain(std::span<const float> data, std::uint64_t rows, std::uint64_t cols,
                        const RunControl& control = {}, const SearchOptions& options = {}) const;
    Explanation explain_fitted(const RunControl& control = {}, const SearchOptions& options = {}) const;

    // The same three, with each point's reach taken over its `candidates` only (rows
    // of the fitted data, one row of them per point): an approximate search's
    // proposals, decided here. For the fitted points, candidates that gave the fit's
    // core distances (core_distances with candidates) give the fit's scores.
    std::vector<double> predict(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                                const CandidateRows& candidates, const RunControl& control = {}) const;
    std::vector<double> predict(std::span<const float> data, std::uint64_t rows, std::uint64_t cols,
                                const CandidateRows& candidates, const RunControl& control = {}) const;
    Explanation explain(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                        const CandidateRows& candidates, const RunControl& control = {}) const;
    Explanation explain(std::span<const float> data, std::uint64_t rows, std::uint64_t cols,
                        const CandidateRows& candidates, const RunControl& control = {}) const;
    Explanation explain_fitted(const CandidateRows& candidates, const RunControl& control = {}) const;
};

// Scores of every row of `data`, from a detector made and fitted for this call only.
std::vector<double> qeldo(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                          std::span<const double> eps_space, std::uint64_t min_pts, const RunControl& control = {},
                          const SearchOptions& options = {});

// Throws std::invalid_argument for empty or non-finite data. Float data gives the
// distances, and the fingerprint, of its conversion to double.
CoreDistances core_distances(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                             std::uint64_t min_pts, const RunControl& control = {}, const SearchOptions& options = {});
CoreDistances core_distances(std::span<const float> data, std::uint64_t rows, std::uint64_t cols, std::uint64_t min_pts,
                             const RunControl& control = {}, const SearchOptions& options = {});

// The same from each row's `candidates` (rows of `data`) only, the row itself always
// counted: distances that can only come out larger than the exact ones, and equal
// to them where the candidates hold each row's `min_pts` nearest. A fit takes them
// as it takes the exact ones, and then scores from the same candidates.
CoreDistances core_distances(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                             std::uint64_t min_pts, const CandidateRows& candidates, const RunControl& control = {});
CoreDistances core_distances(std::span<const float> data, std::uint64_t rows, std::uint64_t cols, std::uint64_t min_pts,
                             const CandidateRows& candidates, const RunControl& control = {});

}  // namespace qeldo
