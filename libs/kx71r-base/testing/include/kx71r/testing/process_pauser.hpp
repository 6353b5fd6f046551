// Holds this whole process up, again and again, as a loaded machine or a
// debugger does: a forked helper stops it (SIGSTOP) for `stop` every `every`
// until the pauser is destroyed. For tests whose promise is that no pause of
// their own process can fail them. The helper always continues the process
// before it ends, so the test is never left stopped.
//
// A test that relies on being paused checks stops(): a helper that ended
// early, or a test over before the first pause, would otherwise pass it
// without proving anything.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>

namespace kx71r::testing {

class ProcessPauser {
public:
    ProcessPauser(std::chrono::milliseconds stop, std::chrono::milliseconds every);
    ~ProcessPauser();
    ProcessPauser(const ProcessPauser&) = delete;
    ProcessPauser& operator=(const ProcessPauser&) = delete;

    // How many times the helper has stopped this process so far.
    unsigned stops() const noexcept;

private:
    pid_t helper_ = -1;
    int quit_fd_ = -1;                      // written (or closed) to ask the helper to end
    std::atomic<unsigned>* count_ = nullptr;  // shared with the helper
};

}  // namespace kx71r::testing
