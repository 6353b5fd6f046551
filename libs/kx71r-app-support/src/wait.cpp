// The real clock of the firmware update's two waits.
#include <thread>

#include "kx71r/wait.hpp"

namespace kx71r {

namespace {

class SystemWaitClock final : public WaitClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds pause) const override { std::this_thread::sleep_for(pause); }
};

}  // namespace

const WaitClock& system_wait_clock() noexcept {
    static const SystemWaitClock clock;
    return clock;
}

}  // namespace kx71r
