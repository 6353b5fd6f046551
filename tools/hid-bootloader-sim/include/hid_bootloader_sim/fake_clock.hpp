// A wait clock for tests: time moves only when the code sleeps or the test
// moves it, and every read and pause is recorded.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "kx71r/wait.hpp"

namespace fake_hid {

class FakeClock final : public kx71r::WaitClock {
public:
    using ms = std::chrono::milliseconds;
    // An arbitrary start, well away from the clock's epoch.
    static constexpr TimePoint START = TimePoint{} + std::chrono::hours(1);

    TimePoint now() const override {
        std::lock_guard lock(mu_);
        ++reads_;
        return START + elapsed_;
    }
    void sleep(ms pause) const override {
        std::lock_guard lock(mu_);
        sleeps_.push_back(pause);
        elapsed_ += pause;
    }

    void advance(ms by) {
        std::lock_guard lock(mu_);
        elapsed_ += by;
    }
    // Sets the time since START (an attempt that ends at this instant).
    void set(ms since_start) {
        std::lock_guard lock(mu_);
        elapsed_ = since_start;
    }
    ms elapsed() const {
        std::lock_guard lock(mu_);
        return elapsed_;
    }
    std::vector<ms> sleeps() const {
        std::lock_guard lock(mu_);
        return sleeps_;
    }
    int reads() const {
        std::lock_guard lock(mu_);
        return reads_;
    }

private:
    mutable std::mutex mu_;
    mutable ms elapsed_{0};
    mutable std::vector<ms> sleeps_;
    mutable int reads_ = 0;
};

}  // namespace fake_hid
