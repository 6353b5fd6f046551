// A test's link time and the checks a deadline test makes with it. For the
// GoogleTest programs: the fuzz targets share the rest of this library
// without GoogleTest.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kx71r/device.hpp"
#include "kx71r/testing/manual_link_clock.hpp"

namespace kx71r::testing {

// A link clock that only the test moves, an observer of the link's waits for
// a reply, and the settings that give both to a link. Until the test
// advances the clock no reply deadline passes: a simulated tester that
// answers from a test process held up by the machine is still in time.
struct LinkTime {
    std::shared_ptr<ManualLinkClock> clock = std::make_shared<ManualLinkClock>();
    std::shared_ptr<RecordingLinkObserver> observer = std::make_shared<RecordingLinkObserver>();

    LinkSettings settings() const {
        LinkSettings s;
        s.clock = clock;
        s.observer = observer;
        return s;
    }
    Result<Device, DeviceError> open(const std::string& port, EventSink sink) const {
        return Device::open(port, std::move(sink), settings());
    }
    // The reply waits started so far: a request made now is the next one.
    std::size_t waits() const { return observer->waits().size(); }
    // Moves the clock by the product's reply time-out: every request then in
    // its wait reaches its deadline, and has decided by the return.
    void pass_reply_timeout() const { clock->advance(REPLY_TIMEOUT); }
    // Whether reply wait `n` ended (waited for within FAULT_GUARD) at its
    // deadline exactly, and at the clock's time now: the test's advance
    // ended it, not a deadline of its own.
    ::testing::AssertionResult ended_at_deadline(std::size_t n) const {
        const auto wait = observer->ended(n);
        if (!wait) return ::testing::AssertionFailure() << "reply wait " << n << " has not ended";
        const long long waited = ms_between(wait->started, *wait->ended);
        if (waited != REPLY_TIMEOUT.count()) {
            return ::testing::AssertionFailure() << "reply wait " << n << " ended after " << waited << " ms";
        }
        if (*wait->ended != clock->now()) {
            return ::testing::AssertionFailure()
                   << "reply wait " << n << " ended at " << ms_between(ManualLinkClock::START, *wait->ended)
                   << " ms of the link clock, which is at " << clock->elapsed().count() << " ms";
        }
        return ::testing::AssertionSuccess();
    }

    // Moves the clock until no request waits any more, so that no thread is
    // left on a clock nobody moves; a fault fails the test instead of
    // hanging it. The step goes past any deadline, a wrong one too.
    void end_every_wait() const {
        for (;;) {
            const std::size_t started = waits();
            clock->advance(std::chrono::hours(24));
            for (std::size_t n = 1; n <= started; ++n) {
                if (!observer->ended(n)) {
                    ADD_FAILURE() << "reply wait " << n << " did not end at its deadline";
                    return;
                }
            }
            if (waits() == started) return;
        }
    }
};

}  // namespace kx71r::testing
