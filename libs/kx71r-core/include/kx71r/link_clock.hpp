// Where the device link reads time and waits for it, and what it tells an
// observer about its waits. The product runs on the steady clock; a test
// gives the link a clock it advances itself, so that a deadline is reached
// exactly when the test says and never because the machine was slow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "kx71r/frame.hpp"

namespace kx71r {

class LinkClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~LinkClock() = default;
    virtual TimePoint now() const = 0;
    // Waits on `cv`, whose mutex `lock` holds, until it is notified or the
    // clock reaches `deadline`; returns with `lock` held and the clock's time
    // at the wake-up, which the caller decides with (a later now() could
    // already be past a deadline the wake-up was not for). May wake spuriously.
    virtual TimePoint wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                                 TimePoint deadline) const = 0;
};

// The monotonic clock, on which the cv wait times out by itself.
const LinkClock& steady_link_clock() noexcept;

// Told of the link's waits, for the tests: when a request starts waiting for
// its reply and when that wait ends (with the link clock's time of each), and
// each read of the port, with the bytes it brought (none for a read time-out,
// told once the reader has judged whether the silence was a quiet gap). The
// reply-wait calls come with the link's state lock held, so a test that sees
// a wait start knows the request is in it: an observer must return at once
// and never call into the device.
class LinkObserver {
public:
    virtual ~LinkObserver() = default;
    virtual void reply_wait_started(Endpoint endpoint, LinkClock::TimePoint at) = 0;
    virtual void reply_wait_ended(Endpoint endpoint, LinkClock::TimePoint at) = 0;
    virtual void read_done(std::size_t count, LinkClock::TimePoint at) = 0;
};

}  // namespace kx71r
