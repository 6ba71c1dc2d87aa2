#include "qeldo/run_control.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qeldo/messages.hpp"

#ifdef __linux__
#include <sched.h>
#endif

namespace qeldo {

namespace {

using clock = std::chrono::steady_clock;

// How often the calling thread reports and polls, and how long it waits at most
// for the other threads between two looks at the clock.
constexpr auto kReportInterval = std::chrono::milliseconds(100);
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

const std::string& caption(Stage stage) {
    switch (stage) {
        case Stage::search: return captions::kSearch;
        case Stage::sweep: return captions::kSweep;
        case Stage::predict:
        case Stage::explain: return captions::kPredict;
        case Stage::distances: return captions::kDistances;
        // Reported by the package's approximate search alone, which draws its own bars.
        case Stage::candidates: return captions::kSearch;
    }
    return captions::kSearch;
}

}  // namespace

const char* stage_name(Stage stage) {
    switch (stage) {
        case Stage::search: return "search";
        case Stage::sweep: return "sweep";
        case Stage::predict: return "predict";
        case Stage::distances: return "distances";
        case Stage::explain: return "explain";
        case Stage::candidates: return "candidates";
    }
    return "?";
}

void ConsoleProgress::operator()(Stage stage, std::uint64_t done, std::uint64_t total) {
    // The bar is drawn before each step, counting from 0 and naming the last one,
    // which completes it: only the stage's end may draw that one.
    if (total == 0) {
        return;
    }
    if (done >= total) {
        bar.draw(total - 1, total - 1, 20, caption(stage));
    } else if (total >= 2) {
        bar.draw(std::min(done, total - 2), total - 1, 20, caption(stage));
    }
}

unsigned usable_cores() {
#ifdef __linux__
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
    }
    // More processors than a cpu_set_t holds: the count below is the best guess.
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

StageProgress::StageProgress(const RunControl& control, Stage stage, std::uint64_t total)
    : control_(control), stage_(stage), total_(total), last_report_(clock::now()) {
    report(0);
}

void StageProgress::report(std::uint64_t done) {
    if (control_.progress) {
        control_.progress(stage_, done, total_);
    }
}

void StageProgress::report_if_due() {
    const auto now = clock::now();
    if (now - last_report_ < kReportInterval) {
        return;
    }
    last_report_ = now;
    // Never past the total, nor ahead of a final report that a finished stage makes.
    report(std::min(done_.load(std::memory_order_relaxed), total_ == 0 ? 0 : total_ - 1));
    if (control_.poll) {
        control_.poll();
    }
}

void StageProgress::finish() {
    done_.store(total_, std::memory_order_relaxed);
    report(total_);
}

StopCheck::StopCheck(const RunControl& control) : control_(control), caller_(std::this_thread::get_id()) {}

void StopCheck::operator()() {
    if (abandoned_.load(std::memory_order_relaxed) || control_.stop.stop_requested()) {
        throw Stopped();
    }
    if (!control_.poll || std::this_thread::get_id() != caller_) {
        return;
    }
    const auto now = clock::now();
    if (last_poll_ != clock::time_point{} && now - last_poll_ < kReportInterval) {
        return;
    }
    last_poll_ = now;
    try {
        control_.poll();
    } catch (...) {
        abandoned_.store(true, std::memory_order_relaxed);
        throw;
    }
}

namespace {

// What the threads of one run_blocks share.
class BlockQueue {
public:
    BlockQueue(std::uint64_t n, std::uint64_t block_size, const std::stop_token& stop)
        : n_(n), block_size_(block_size), stop_(stop) {}

    // The next block to work on, or false when there is none or the run is over.
    bool claim(std::uint64_t& begin, std::uint64_t& end) {
        if (abandoned_.load(std::memory_order_relaxed) || stop_.stop_requested()) {
            return false;
        }
        begin = next_.fetch_add(block_size_, std::memory_order_relaxed);
        if (begin >= n_) {
            return false;
        }
        end = std::min(n_, begin + block_size_);
        return true;
    }

    // Keeps the first failure and makes every thread stop claiming blocks.
    void fail(std::exception_ptr e) {
        std::lock_guard lock(mutex_);
        if (!failure_) {
            failure_ = e;
        }
        abandoned_.store(true, std::memory_order_relaxed);
    }

    bool failed() const { return abandoned_.load(std::memory_order_relaxed); }

    void helper_done() {
        std::lock_guard lock(mutex_);
        ++helpers_done_;
        all_done_.notify_one();
    }

    // Waits up to one slice for `helpers` helper threads; true when all are done.
    bool wait_for_helpers(unsigned helpers) {
        std::unique_lock lock(mutex_);
        return all_done_.wait_for(lock, kWaitSlice, [&] { return helpers_done_ == helpers; });
    }

    void rethrow_failure() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        if (stop_.stop_requested()) {
            throw Stopped();
        }
    }

private:
    const std::uint64_t n_;
    const std::uint64_t block_size_;
    const std::stop_token& stop_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<bool> abandoned_{false};
    std::mutex mutex_;
    std::condition_variable all_done_;
    unsigned helpers_done_ = 0;
    std::exception_ptr failure_;
};

}  // namespace

void run_blocks(std::uint64_t n, StageProgress& progress,
                const std::function<void(std::uint64_t begin, std::uint64_t end)>& body, std::uint64_t block_size) {
    block_size = std::max<std::uint64_t>(block_size, 1);
    BlockQueue queue(n, block_size, progress.control().stop);
    const std::uint64_t blocks = (n + block_size - 1) / block_size;
    const unsigned helpers =
        static_cast<unsigned>(std::min<std::uint64_t>(std::max(progress.control().threads, 1u) - 1, blocks));

    auto work = [&](bool reporting) {
        try {
            std::uint64_t begin = 0;
            std::uint64_t end = 0;
            while (queue.claim(begin, end)) {
                body(begin, end);
                progress.add(end - begin);
                if (reporting) {
                    progress.report_if_due();
                }
            }
        } catch (...) {
            queue.fail(std::current_exception());
        }
    };

    {
        std::vector<std::jthread> threads;
        threads.reserve(helpers);
        for (unsigned t = 0; t < helpers; ++t) {
            threads.emplace_back([&] {
                work(false);
                queue.helper_done();
            });
        }
        work(true);
        // The calling thread alone reports and polls, also while it waits; after a
        // failure it does neither: the sink or the poll may be what failed.
        while (!queue.wait_for_helpers(helpers)) {
            if (queue.failed()) {
                continue;
            }
            try {
                progress.report_if_due();
            } catch (...) {
                queue.fail(std::current_exception());
            }
        }
    }  // joins the helpers
    queue.rethrow_failure();
}

}  // namespace qeldo
