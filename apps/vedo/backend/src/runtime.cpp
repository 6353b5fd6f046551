// The process-wide runtime: Asio workers for the command tasks and the
// growing blocking pool. Both are made at first use and deliberately leaked:
// joining them at exit would wait for a 45-second firmware update, and the
// tasks are meant to end with the process.
#include "vedo/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "kx71r/thread_start.hpp"

namespace vedo {

namespace {

std::atomic<std::uint64_t> task_counter{0};

std::size_t worker_count() {
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

// The pool's own threads would start unseen by the thread-start hook, so the
// pool is made without threads and ours attach themselves to it.
struct Workers {
    asio::thread_pool pool{0};

    Workers() {
        for (std::size_t i = 0; i < worker_count(); ++i) {
            std::thread([this] {
                ::pthread_setname_np(::pthread_self(), WORKER_THREAD_NAME);
                kx71r::thread_started(WORKER_THREAD_NAME);
                pool.attach();
            }).detach();
        }
    }
};

struct Runtime {
    Workers workers;
    BlockingPool blocking{BLOCKING_THREADS_MAX, BLOCKING_KEEP_ALIVE};
};

Runtime& runtime() {
    static Runtime* const instance = new Runtime();  // never deleted: see the top of this file
    return *instance;
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}

bool BlockingPool::submit(UniqueTask job) noexcept {
    std::unique_lock lock(lock_);
    try {
        queue_.push_back(std::move(job));
    } catch (...) {
        return false;
    }
    if (queue_.size() <= idle_) {
        lock.unlock();
        work_ready_.notify_one();
        return true;
    }
    if (threads_ < max_threads_) {
        ++threads_;
        try {
            std::thread(&BlockingPool::thread_main, this).detach();
            return true;
        } catch (...) {
            --threads_;
        }
    }
    if (threads_ > 0) return true;  // a running thread takes it when it is free
    queue_.pop_back();
    return false;
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(lock_);
    return threads_;
}

void BlockingPool::thread_main() noexcept {
    ::pthread_setname_np(::pthread_self(), BLOCKING_THREAD_NAME);
    kx71r::thread_started(BLOCKING_THREAD_NAME);
    std::unique_lock lock(lock_);
    for (;;) {
        while (queue_.empty()) {
            ++idle_;
            const bool woken = work_ready_.wait_for(lock, keep_alive_, [this] { return !queue_.empty(); });
            --idle_;
            if (!woken) {
                --threads_;
                return;
            }
        }
        UniqueTask job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The jobs catch their own failures; this keeps a stray one from
            // ending the process.
        }
        try {
            job = UniqueTask{};  // what the job owns is released on this thread
        } catch (...) {
        }
        lock.lock();
    }
}

asio::thread_pool& workers() { return runtime().workers.pool; }
BlockingPool& blocking_pool() { return runtime().blocking; }

std::uint64_t next_task_number() noexcept { return task_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string task_failed_text(std::uint64_t task, std::string_view message) {
    return fmt::format("task {} failed with message \"{}\"", task, message);
}

std::string task_failed_text(std::uint64_t task) { return fmt::format("task {} failed", task); }

std::string task_cancelled_text(std::uint64_t task) { return fmt::format("task {} was cancelled", task); }

std::string task_failure_text(std::uint64_t task, std::exception_ptr error) noexcept {
    try {
        try {
            if (error) std::rethrow_exception(error);
            return task_failed_text(task);
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::operation_canceled) return task_cancelled_text(task);
            return task_failed_text(task, e.what());
        } catch (const std::exception& e) {
            return task_failed_text(task, e.what());
        } catch (...) {
            return task_failed_text(task);
        }
    } catch (...) {
        return {};
    }
}

void spawn_task(std::shared_ptr<Resolver> resolver, asio::awaitable<void> task) noexcept {
    const std::uint64_t number = next_task_number();
    try {
        asio::co_spawn(workers(), std::move(task), [resolver, number](std::exception_ptr error) noexcept {
            if (!resolver || resolver->answered()) return;
            try {
                resolver->reject(Json(error ? task_failure_text(number, error)
                                            : task_failed_text(number, "the task ended without an answer")));
            } catch (...) {
            }
        });
    } catch (...) {
        try {
            if (resolver) resolver->reject(Json(task_failure_text(number, std::current_exception())));
        } catch (...) {
        }
    }
}

asio::awaitable<GateTurn> enter_gate(TaskGate& gate) {
    auto initiation = [&gate](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        gate.enter([executor, h = std::move(handler)]() mutable { asio::post(executor, std::move(h)); });
    };
    auto turn = asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
    co_await std::move(turn);
    co_return GateTurn(&gate);
}

}  // namespace vedo
