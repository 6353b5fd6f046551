// Time for the device link's tests: a link clock that moves only when the
// test advances it, and an observer that lets a test wait for a request to
// be in its wait for a reply, or for the reader to have taken bytes in.
// Nothing here waits for a time, only for what the link does; the one bound,
// FAULT_GUARD, is reached only by a link that never does what it must.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "kx71r/link_clock.hpp"

namespace kx71r::testing {

// How long a test waits for something the link must do by itself, before it
// calls that a fault: far beyond anything a held-up machine takes.
inline constexpr std::chrono::seconds FAULT_GUARD{60};

// Milliseconds from one link time to another, as a failure prints them.
inline long long ms_between(LinkClock::TimePoint from, LinkClock::TimePoint to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

class ManualLinkClock final : public LinkClock {
public:
    // An arbitrary start, well away from the clock's epoch.
    static constexpr TimePoint START = TimePoint{} + std::chrono::hours(1);

    TimePoint now() const override {
        std::lock_guard own(mu_);
        return now_;
    }

    TimePoint wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) const override {
        std::unique_lock own(mu_);
        if (now_ >= deadline) return now_;
        Waiter waiter{&cv, deadline};
        waiters_.push_back(&waiter);
        // The cv releases both locks at once, so an advance (which notifies
        // under the clock's lock) cannot slip between the check above and
        // the wait; it takes the caller's lock back first, as the caller
        // always does.
        Both both{lock, own};
        cv.wait(both);
        std::erase(waiters_, &waiter);
        settled_.notify_all();
        return now_;
    }

    // Moves the clock on and wakes every wait whose deadline that reaches;
    // returns once each has woken and read the time, so what the link
    // decides at this time is decided before the test goes on.
    void advance(std::chrono::milliseconds by) {
        std::unique_lock own(mu_);
        now_ += by;
        for (const Waiter* w : waiters_) {
            if (w->deadline <= now_) w->cv->notify_all();
        }
        settled_.wait(own, [this] {
            return std::none_of(waiters_.begin(), waiters_.end(), [this](const Waiter* w) { return w->deadline <= now_; });
        });
    }

    std::chrono::milliseconds elapsed() const {
        std::lock_guard own(mu_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - START);
    }

private:
    struct Waiter {
        std::condition_variable_any* cv;
        TimePoint deadline;
    };
    // The caller's lock and the clock's, taken in the caller's order.
    struct Both {
        std::unique_lock<std::mutex>& outer;
        std::unique_lock<std::mutex>& own;
        void lock() {
            outer.lock();
            own.lock();
        }
        void unlock() {
            own.unlock();
            outer.unlock();
        }
    };

    mutable std::mutex mu_;
    mutable std::condition_variable settled_;
    mutable std::vector<const Waiter*> waiters_;
    TimePoint now_ = START;
};

class RecordingLinkObserver final : public LinkObserver {
public:
    struct Wait {
        Endpoint endpoint;
        LinkClock::TimePoint started;
        std::optional<LinkClock::TimePoint> ended;
    };

    void reply_wait_started(Endpoint endpoint, LinkClock::TimePoint at) override {
        std::lock_guard lock(mu_);
        waits_.push_back(Wait{endpoint, at, std::nullopt});
        cv_.notify_all();
    }
    void reply_wait_ended(Endpoint endpoint, LinkClock::TimePoint at) override {
        std::lock_guard lock(mu_);
        for (auto it = waits_.rbegin(); it != waits_.rend(); ++it) {
            if (it->endpoint == endpoint && !it->ended) {
                it->ended = at;
                break;
            }
        }
        cv_.notify_all();
    }
    void read_done(std::size_t count, LinkClock::TimePoint) override {
        std::lock_guard lock(mu_);
        bytes_ += count;
        if (count == 0) ++quiet_reads_;
        cv_.notify_all();
    }

    // The n-th reply wait (from 1) once it has started; nothing if it does
    // not within FAULT_GUARD.
    std::optional<Wait> started(std::size_t n) const {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, FAULT_GUARD, [&] { return waits_.size() >= n; })) return std::nullopt;
        return waits_[n - 1];
    }
    // The n-th reply wait once it has ended.
    std::optional<Wait> ended(std::size_t n) const {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, FAULT_GUARD, [&] { return waits_.size() >= n && waits_[n - 1].ended; })) {
            return std::nullopt;
        }
        return waits_[n - 1];
    }
    // True once the reader has taken in `total` bytes in all.
    bool read_bytes(std::size_t total) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, FAULT_GUARD, [&] { return bytes_ >= total; });
    }

    // Read time-outs so far, each told after the reader judged it.
    std::size_t quiet_reads() const {
        std::lock_guard lock(mu_);
        return quiet_reads_;
    }
    // True once there have been `n` read time-outs in all.
    bool quiet_reads_reach(std::size_t n) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, FAULT_GUARD, [&] { return quiet_reads_ >= n; });
    }

    std::vector<Wait> waits() const {
        std::lock_guard lock(mu_);
        return waits_;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Wait> waits_;
    std::size_t bytes_ = 0;
    std::size_t quiet_reads_ = 0;
};

}  // namespace kx71r::testing
