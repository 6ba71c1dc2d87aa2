#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "qeldo/point_index.hpp"
#include "qeldo/run_control.hpp"

namespace qeldo {

// A BLAS dgemm with the Fortran calling convention and 32-bit integers, the form
// SciPy's cython_blas exports (its arguments are never written but for `c`).
using Dgemm = void (*)(char* transa, char* transb, int* m, int* n, int* k, double* alpha, double* a, int* lda,
                       double* b, int* ldb, double* beta, double* c, int* ldc);

// How the searches find neighbours: through the index's tree, or by blocked matrix
// products over the blocks of points that may matter (exact either way, and bit for
// bit the same).
enum class Algorithm {
    automatic,  // by the data's shape and a short trial of the tree (choose_search)
    kd_tree,
    brute,  // matrix products; needs `dgemm`
};

// How a call's searches are made; each call takes its own, so that calls on one
// detector from several threads may search differently.
struct SearchOptions {
    Algorithm algorithm = Algorithm::automatic;
    Dgemm dgemm = nullptr;  // none: the tree serves every search
    // Whether a fit keeps its tree's bounding boxes for searches. Off for a detector
    // whose fit is given every point's neighbours and whose later calls all come
    // with candidates, an approximate one: they are never read, and at hundreds of
    // coordinates they are a seventh of the points' memory. A fit given no lists
    // keeps them all the same, as it searches.
    bool fitted_tree = true;
};

// What a search looks for, which moves the crossover between the tree and matrix
// products.
enum class SearchKind {
    all_pairs,  // every indexed point's nearest among all of them: each product serves both points of a pair
    queries,    // other points', or some of the indexed points', nearest among the indexed points
};

// Exact searches over one PointIndex's points. Every implementation gives the same
// results bit for bit: the squared distances that decide are summed as the
// definition sums them, and ties are broken by position. Queries are row-major, in
// the index's scaled units. Read-only: any number of threads may search at once.
class Search {
public:
    virtual ~Search() = default;

    // Queries per block of work that keeps this search efficient while progress
    // and stop requests are still seen often.
    virtual std::uint64_t block_rows() const = 0;

    // The k nearest points within squared radius r2 of each of `count` queries, as
    // PointIndex::k_nearest finds them, into nearest[i].
    virtual void k_nearest(std::span<const double> queries, std::uint64_t count, std::uint64_t k, double r2,
                           std::vector<std::vector<PointIndex::Hit>>& nearest) const = 0;

    // For every stored point, what k_nearest gives with the point itself as the
    // query, handed to keep(position, nearest) once per position, on `progress`'s
    // threads, adding one step per point to it.
    virtual void k_nearest_all(
        std::uint64_t k, double r2, StageProgress& progress,
        const std::function<void(std::uint64_t, const std::vector<PointIndex::Hit>&)>& keep) const = 0;

    // For each query, PointIndex::min_reach_dist2 with start `start[i]` (NaN: none).
    virtual void min_reach(std::span<const double> queries, std::uint64_t count, double r2,
                           std::span<const double> start, std::span<double> reach) const = 0;

    // For each query, PointIndex::reach_source of `reach[i]`, into `sources`.
    virtual void reach_sources(std::span<const double> queries, std::uint64_t count, std::span<const double> reach,
                               std::span<std::uint64_t> sources) const = 0;
};

// The searches through the index's own tree.
class TreeSearch final : public Search {
public:
    // `index` must outlive this object.
    explicit TreeSearch(const PointIndex& index_) : index(index_) {}

    std::uint64_t block_rows() const override;
    void k_nearest(std::span<const double> queries, std::uint64_t count, std::uint64_t k, double r2,
                   std::vector<std::vector<PointIndex::Hit>>& nearest) const override;
    void k_nearest_all(
        std::uint64_t k, double r2, StageProgress& progress,
        const std::function<void(std::uint64_t, const std::vector<PointIndex::Hit>&)>& keep) const override;
    void min_reach(std::span<const double> queries, std::uint64_t count, double r2, std::span<const double> start,
                   std::span<double> reach) const override;
    void reach_sources(std::span<const double> queries, std::uint64_t count, std::span<const double> reach,
                       std::span<std::uint64_t> sources) const override;

private:
    const PointIndex& index;
};

// The stored (scaled) coordinates of the points at `positions`, row-major: those
// points as queries.
std::vector<double> stored_points(const PointIndex& index, std::span<const std::uint64_t> positions);

// Whether a search over `rows` points of `cols` coordinates may go through matrix
// products: always when asked, never when the tree is asked, and when automatic
// from a few coordinates on, where choose_search decides. The bindings hold the
// BLAS's threads to one where it may. Throws std::invalid_argument when the
// products are asked for but cannot be made.
bool may_use_matrix_products(const SearchOptions& options, std::uint64_t rows, std::uint64_t cols);

// The search for `kind` within squared radius `r2` over `index`: as asked, or when
// automatic, matrix products where they may and a short trial of the tree shows
// that it would look at too many points. The one place that chooses: every search
// is made here. `check_stop` is called between the trial's searches and while the
// products' blocks are formed, and may throw.
std::unique_ptr<Search> choose_search(const SearchOptions& options, SearchKind kind, const PointIndex& index, double r2,
                                      const std::function<void()>& check_stop = {});

}  // namespace qeldo
