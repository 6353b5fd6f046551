// Shared fixture of the session tests: a simulated tester on a pty and a
// sink that records every LinkEvent with a way to wait for one.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx71r/device.hpp"
#include "tester_sim/tester_sim.hpp"

namespace kx71r::testing {

using namespace std::chrono_literals;

// The recorded state lives in a shared block that the sink keeps alive, so a
// reader thread that outlives the test (a detached one) never touches freed memory.
class RecordingSink {
public:
    EventSink sink() {
        return std::make_shared<const std::function<void(LinkEvent)>>([s = s_](LinkEvent e) {
            std::function<void(const LinkEvent&)> hook;
            {
                std::lock_guard lock(s->mu);
                s->events.push_back(e);
                s->times.push_back(std::chrono::steady_clock::now());
                hook = s->hook;
                s->cv.notify_all();
            }
            if (hook) hook(e);
        });
    }

    // Runs on the sink's thread after the event is recorded.
    void set_hook(std::function<void(const LinkEvent&)> hook) {
        std::lock_guard lock(s_->mu);
        s_->hook = std::move(hook);
    }

    std::vector<LinkEvent> events() const {
        std::lock_guard lock(s_->mu);
        return s_->events;
    }

    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds timeout = 3000ms) const {
        std::unique_lock lock(s_->mu);
        return s_->cv.wait_for(lock, timeout, [&] {
            for (const auto& e : s_->events) {
                if (pred(e)) return true;
            }
            return false;
        });
    }

    // Waits until `pred` holds for the whole record so far.
    template <class Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds timeout = 3000ms) const {
        std::unique_lock lock(s_->mu);
        return s_->cv.wait_for(lock, timeout, [&] { return pred(s_->events); });
    }

    // When the sink took the first event for which `pred` holds; nothing
    // before one came.
    template <class Pred>
    std::optional<std::chrono::steady_clock::time_point> first_time(Pred pred) const {
        std::lock_guard lock(s_->mu);
        for (std::size_t i = 0; i < s_->events.size(); ++i) {
            if (pred(s_->events[i])) return s_->times[i];
        }
        return std::nullopt;
    }

    template <class T>
    std::size_t count() const {
        std::lock_guard lock(s_->mu);
        std::size_t n = 0;
        for (const auto& e : s_->events) {
            if (e.is<T>()) ++n;
        }
        return n;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<LinkEvent> events;
        std::vector<std::chrono::steady_clock::time_point> times;  // one an event
        std::function<void(const LinkEvent&)> hook;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

inline Device open_ok(const std::string& path, EventSink sink) {
    auto device = Device::open(path, std::move(sink));
    if (!device) {
        ADD_FAILURE() << "open failed: " << device.error().message();
        std::abort();
    }
    return std::move(device).value();
}

// True when thread `tid` of this process sleeps in a timed futex wait (a
// condition variable's wait_for), as the kernel reports it. A stop and
// continue of the process turns that wait into restart_syscall, which resumes
// it; the registers still hold the futex call's arguments then.
inline bool in_timed_wait(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    unsigned long address = 0;
    long op = 0;
    if (!(file >> number >> std::hex >> address >> op)) return false;
    return (number == SYS_futex || number == SYS_restart_syscall) &&
           (op & long{FUTEX_CMD_MASK}) == FUTEX_WAIT_BITSET;
}

// Waits until thread `tid` is in a timed wait (above); false if `gone` comes
// true first (the thread has left whatever it was to wait in) or `limit`
// passes. Once every other step of the thread before such a wait is known to
// be done, this tells that it is in that wait.
inline bool wait_until_in_timed_wait(pid_t tid, const std::function<bool()>& gone,
                                     std::chrono::milliseconds limit = 60000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (in_timed_wait(tid)) return true;
        if (gone()) return false;
        std::this_thread::yield();
    }
    return false;
}

inline std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace kx71r::testing
