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

// Waits until thread `tid` of this process sleeps in a timed futex wait (a
// condition variable's wait_for), as the kernel reports it; false if that
// does not happen within `limit`. Once every other step of the thread before
// such a wait is known to be done, this tells that it is in that wait.
inline bool wait_until_in_timed_wait(pid_t tid, std::chrono::milliseconds limit = 5000ms) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream file(path);
        long number = -1;
        unsigned long address = 0;
        long op = 0;
        if (file >> number >> std::hex >> address >> op && number == SYS_futex &&
            (op & long{FUTEX_CMD_MASK}) == FUTEX_WAIT_BITSET) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

inline std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace kx71r::testing
