#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "qeldo/pbar.hpp"

namespace qeldo {

// The long loops of one call, each with its own progress count.
enum class Stage {
    search,      // fitting's two searches, one step per point and pass
    sweep,       // counting each fitted point's outlier radii
    predict,     // scoring new points
    distances,   // each point's distance to its `min_pts`-th nearest other point
    explain,     // finding what reaches each point
    candidates,  // an approximate index's proposals, one step per block of rows compared
};

// A short lower-case name for `stage`, for progress displays.
const char* stage_name(Stage stage);

// Told how far a stage has come: `done` of `total` steps.
using ProgressSink = std::function<void(Stage stage, std::uint64_t done, std::uint64_t total)>;

// The console progress bars: one line per stage on standard output, redrawn in place.
// Each sink draws with a bar of its own, so that calls running on several threads at
// once, each with its own RunControl, share no drawing state.
struct ConsoleProgress {
    void operator()(Stage stage, std::uint64_t done, std::uint64_t total);
    ProgressBar bar;
};

// The processors this process may run on (its affinity mask where the system has
// one, as os.sched_getaffinity counts them), at least 1: what "every core" means
// under taskset or a container's CPU set.
unsigned usable_cores();

// How a call runs. The default is the plain call: one thread, the console bars, no
// way to stop it short of its end.
//
// Contract: `progress` and `poll` are only ever called on the thread that made the
// call, never concurrently with each other, so they may take the caller's locks (an
// interpreter's, say). Either may throw to end the call; neither is called again,
// the exception reaches the caller once every worker thread has stopped, and the
// call changes nothing.
struct RunControl {
    unsigned threads = 1;  // threads working on the call, the calling thread included
    // At each stage's start and end, and between at most about ten times a second;
    // empty: report nothing.
    ProgressSink progress = ConsoleProgress{};
    // Called along with `progress` while a stage runs, and through StopCheck while
    // the call copies and indexes its data.
    std::function<void()> poll;
    std::stop_token stop;  // once stop is requested, the call throws Stopped
};

// A call ended by its RunControl's stop request.
class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("The call was stopped before it finished.") {}
};

// One stage's count of steps done, reported through a RunControl.
class StageProgress {
public:
    // Reports the stage's start.
    StageProgress(const RunControl& control, Stage stage, std::uint64_t total);

    void add(std::uint64_t steps) { done_.fetch_add(steps, std::memory_order_relaxed); }
    // On the calling thread: report and poll if the last report is 100 ms old.
    void report_if_due();
    // Reports the stage's end: every step done.
    void finish();

    const RunControl& control() const { return control_; }

private:
    void report(std::uint64_t done);

    const RunControl& control_;
    Stage stage_;
    std::uint64_t total_;
    std::atomic<std::uint64_t> done_{0};
    std::chrono::steady_clock::time_point last_report_;
};

// Looks for a stop while a call prepares its stages: the copying and indexing of its
// data, which come before any stage's blocks and take seconds on large data. That
// work calls it now and then, on any of its threads. On the calling thread it polls,
// at its first call and then at most every 100 ms, and rethrows what the poll
// throws; on every thread it throws Stopped once a stop is requested or the poll
// has thrown, so that the other threads end their share of the work too.
class StopCheck {
public:
    explicit StopCheck(const RunControl& control);
    void operator()();

private:
    const RunControl& control_;
    const std::thread::id caller_;
    std::atomic<bool> abandoned_{false};
    std::chrono::steady_clock::time_point last_poll_{};
};

// Points per block: small enough that the calling thread looks at the clock often
// even where one point's searches are slow, large enough that claiming a block
// costs nothing next to its work.
constexpr std::uint64_t kBlockSize = 64;

// Calls body(begin, end) over consecutive blocks of `block_size` that cover [0, n) once, on
// progress.control().threads threads (the calling thread among them), adding each
// finished block to `progress`. Blocks are independent: a body that writes only
// the results of its own range gives the same results for any number of threads.
// Rethrows the first exception of any thread, Stopped on a stop request.
void run_blocks(std::uint64_t n, StageProgress& progress,
                const std::function<void(std::uint64_t begin, std::uint64_t end)>& body,
                std::uint64_t block_size = kBlockSize);

}  // namespace qeldo
