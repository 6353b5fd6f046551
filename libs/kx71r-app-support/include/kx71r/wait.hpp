// The one way the firmware update waits for something to appear (the
// bootloader on USB HID, the restarted tester on its serial port): a deadline
// fixed once, attempts back to back with a pause after each failure, and the
// clock looked at only between a failed attempt and its pause. The clock is
// an object so that tests can run both waits on a fake one.
#pragma once

#include <chrono>
#include <utility>

namespace kx71r {

class WaitClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~WaitClock() = default;
    virtual TimePoint now() const = 0;
    virtual void sleep(std::chrono::milliseconds pause) const = 0;
};

// The monotonic clock and a plain sleep of the calling thread.
const WaitClock& system_wait_clock() noexcept;

// Calls `attempt` (which returns something testable as bool: true when it
// succeeded) until it succeeds; after a failure, reads the clock once: before
// the deadline (start + timeout) it sleeps `pause` and tries again, otherwise
// it returns that failure. An attempt is never cut short, and one that
// succeeds after the deadline counts.
template <class Attempt>
auto retry_until_deadline(const WaitClock& clock, std::chrono::milliseconds timeout, std::chrono::milliseconds pause,
                          Attempt&& attempt) -> decltype(attempt()) {
    const WaitClock::TimePoint deadline = clock.now() + timeout;
    for (;;) {
        auto outcome = attempt();
        if (outcome) return outcome;
        if (clock.now() >= deadline) return outcome;
        clock.sleep(pause);
    }
}

}  // namespace kx71r
