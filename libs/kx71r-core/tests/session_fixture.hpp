// Shared fixture of the session tests: a simulated tester on a pty and a
// sink that records every LinkEvent with a way to wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx71r/device.hpp"
#include "kx71r/testing/link_time.hpp"
#include "kx71r/testing/manual_link_clock.hpp"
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
    bool wait_for(Pred pred, std::chrono::milliseconds timeout = FAULT_GUARD) const {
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
    bool wait_until(Pred pred, std::chrono::milliseconds timeout = FAULT_GUARD) const {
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


// Opened on a clock of its own that nothing advances, unless the test gives
// settings: the test waits for replies, never for a deadline.
inline Device open_ok(const std::string& path, EventSink sink, LinkSettings settings = LinkTime{}.settings()) {
    auto device = Device::open(path, std::move(sink), std::move(settings));
    if (!device) {
        ADD_FAILURE() << "open failed: " << device.error().message();
        std::abort();
    }
    return std::move(device).value();
}

inline std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace kx71r::testing
