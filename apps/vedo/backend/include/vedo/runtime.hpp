// The async runtime of the command tasks: worker threads that run each
// command as a C++20 coroutine on Asio, and a blocking pool, grown on demand,
// for device and file work. Created at first use and never destroyed: at
// exit nothing is joined, and running tasks end with the process.
// A worker thread never blocks: blocking work goes through
// run_on_blocking_pool, turns through enter_gate.
// g++ 12 destroys an aggregate or lambda temporary of a co_await expression
// twice: every coroutine here builds its awaitable in a named variable
// first and co_awaits that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "kx71r/result.hpp"
#include "vedo/shell_api.hpp"
#include "vedo/task_gate.hpp"
#include "vedo/unique_task.hpp"

namespace vedo {

// Enough threads that a firmware update (about 45 s), several opens and
// requests in flight never keep a port listing or a save waiting.
inline constexpr std::size_t BLOCKING_THREADS_MAX = 256;
// An idle blocking thread ends after this long.
inline constexpr std::chrono::milliseconds BLOCKING_KEEP_ALIVE{10000};
// The threads' names, for the system and for diagnostics.
inline constexpr const char* WORKER_THREAD_NAME = "vedo-worker";
inline constexpr const char* BLOCKING_THREAD_NAME = "vedo-blocking";

class BlockingPool {
public:
    BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the job, starting a thread when none is idle. False when the
    // job cannot run at all: no thread exists and none could be started.
    // The job runs once, then is destroyed on the same pool thread.
    bool submit(UniqueTask job) noexcept;
    std::size_t thread_count() const;

private:
    void thread_main() noexcept;

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex lock_;
    std::condition_variable work_ready_;
    std::deque<UniqueTask> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

asio::thread_pool& workers();
BlockingPool& blocking_pool();

// Every task (command task or blocking task) gets the next number.
std::uint64_t next_task_number() noexcept;

// task 7 failed with message "…" / task 7 failed / task 7 was cancelled
std::string task_failed_text(std::uint64_t task, std::string_view message);
std::string task_failed_text(std::uint64_t task);
std::string task_cancelled_text(std::uint64_t task);
// The failure text of a task that ended with `error`; never throws.
std::string task_failure_text(std::uint64_t task, std::exception_ptr error) noexcept;

// The work's value, or the failure text of the blocking task that ran it.
template <class R>
using TaskOutcome = kx71r::Result<R, std::string>;

// The outcome of blocking work that returns a Result of its own, in one
// level: the value, the blocking task's failure text, or the work's error as
// text (a text as it is, any other error as its message()).
template <class T, class E>
kx71r::Result<T, std::string> flatten(TaskOutcome<kx71r::Result<T, E>> outcome) {
    if (!outcome) return kx71r::Err(std::move(outcome).error());
    auto result = std::move(outcome).value();
    if (!result) {
        if constexpr (std::is_same_v<E, std::string>) {
            return kx71r::Err(std::move(result).error());
        } else {
            return kx71r::Err(result.error().message());
        }
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(result).value();
    }
}

namespace detail {

template <class R, class Work>
TaskOutcome<R> run_guarded(std::uint64_t task, Work& work) noexcept {
    try {
        if constexpr (std::is_void_v<R>) {
            work();
            return TaskOutcome<void>{};
        } else {
            return TaskOutcome<R>(work());
        }
    } catch (...) {
        return kx71r::Err(task_failure_text(task, std::current_exception()));
    }
}

// Resumes the waiting coroutine on its own executor, never on the pool thread.
template <class Handler, class R>
struct Completion {
    explicit Completion(Handler h) : handler(std::move(h)) {}
    void complete(TaskOutcome<R> outcome) noexcept {
        try {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [h = std::move(handler), o = std::move(outcome)]() mutable {
                std::move(h)(std::move(o));
            });
        } catch (...) {
            // Out of memory: the coroutine is dropped unresumed.
        }
    }
    Handler handler;
};

}  // namespace detail

// Runs `work` once on the blocking pool and suspends the calling coroutine
// until it is done. An exception inside the work becomes the task's failure
// text; it never reaches the pool thread or the caller.
template <class Work, class R = std::invoke_result_t<Work&>>
asio::awaitable<TaskOutcome<R>> run_on_blocking_pool(Work work) {
    const std::uint64_t task = next_task_number();
    auto initiation = [task, &work](auto handler) {
        using Handler = decltype(handler);
        auto done = std::make_shared<detail::Completion<Handler, R>>(std::move(handler));
        const bool queued = blocking_pool().submit([task, done, w = std::move(work)]() mutable {
            done->complete(detail::run_guarded<R>(task, w));
        });
        if (!queued) done->complete(kx71r::Err(task_failed_text(task, "no thread could be started for it")));
    };
    auto completion =
        asio::async_initiate<decltype(asio::use_awaitable), void(TaskOutcome<R>)>(initiation, asio::use_awaitable);
    auto outcome = co_await std::move(completion);
    co_return std::move(outcome);
}

// Starts a command task on the workers and returns at once. Whatever the
// task throws is answered through `resolver` as its failure text; a task
// that ends without answering is answered likewise, so the page always gets
// exactly one answer.
void spawn_task(std::shared_ptr<Resolver> resolver, asio::awaitable<void> task) noexcept;

// Holding one means having the gate's turn; dropping it hands the turn on.
class GateTurn {
public:
    explicit GateTurn(TaskGate* gate) noexcept : gate_(gate) {}
    GateTurn(GateTurn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    GateTurn(const GateTurn&) = delete;
    GateTurn& operator=(const GateTurn&) = delete;
    GateTurn& operator=(GateTurn&&) = delete;
    ~GateTurn() {
        if (gate_) gate_->leave();
    }

private:
    TaskGate* gate_;
};

// Suspends until the gate's turn comes; resumes on the caller's executor.
asio::awaitable<GateTurn> enter_gate(TaskGate& gate);

}  // namespace vedo
