// The product's link clock: steady_clock, with the cv's own timed wait.
#include "kx71r/link_clock.hpp"

namespace kx71r {
namespace {

class SteadyLinkClock final : public LinkClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    TimePoint wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) const override {
        cv.wait_until(lock, deadline);
        return std::chrono::steady_clock::now();
    }
};

}  // namespace

const LinkClock& steady_link_clock() noexcept {
    static const SteadyLinkClock clock;
    return clock;
}

}  // namespace kx71r
