#include "kx71r/testing/process_pauser.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx71r/testing/child_process.hpp"

namespace kx71r::testing {
namespace {

using namespace std::chrono_literals;

// The children this thread has forked, as the kernel lists them.
std::vector<pid_t> children_of_this_thread() {
    std::ifstream file("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    std::vector<pid_t> pids;
    for (pid_t pid = 0; file >> pid;) pids.push_back(pid);
    return pids;
}

// A process that is gone or a zombie: it will never stop anything again.
bool has_ended(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) return true;
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0;
}

// Counts the SIGCONTs that one process (the helper) sends this one, as a
// count of the pauses that is not the pauser's own. Others (a stress run
// stopping the whole test) are not counted.
std::atomic<pid_t> continuer{0};
std::atomic<unsigned> continues{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

void count_continue(int, siginfo_t* info, void*) {
    if (info->si_pid == continuer.load()) continues.fetch_add(1);
}

class ContinueCounter {
public:
    explicit ContinueCounter(pid_t from) {
        continues = 0;
        continuer = from;
        struct sigaction counting{};
        counting.sa_sigaction = count_continue;
        counting.sa_flags = SA_SIGINFO | SA_RESTART;
        installed_ = ::sigaction(SIGCONT, &counting, &before_) == 0;
    }
    ~ContinueCounter() {
        if (installed_) ::sigaction(SIGCONT, &before_, nullptr);
        continuer = 0;
    }
    ContinueCounter(const ContinueCounter&) = delete;
    ContinueCounter& operator=(const ContinueCounter&) = delete;

    bool installed() const noexcept { return installed_; }

private:
    struct sigaction before_{};
    bool installed_ = false;
};

// Polls, for want of an event to wait on: the count lives in the helper. It
// ends without the count when the helper can no longer give it: the helper
// has ended, or it has continued this process more often than it counted
// stops (each continue follows a counted stop). A minute is only the last
// resort for a helper that stays and never pauses.
::testing::AssertionResult wait_for_stops_above(const ProcessPauser& pauser, pid_t helper, unsigned count) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        // Continues first: a stop and continue between the two reads then
        // only raises the stops.
        const unsigned continued = continues.load();
        const unsigned stops = pauser.stops();
        if (stops > count) return ::testing::AssertionSuccess();
        if (continued > stops) {
            return ::testing::AssertionFailure()
                   << "the helper continued this process " << continued << " times but counted " << stops << " stops";
        }
        if (has_ended(helper)) {
            return ::testing::AssertionFailure() << "the helper ended after " << stops << " stops, waiting for "
                                                 << count + 1;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return ::testing::AssertionFailure() << "the helper neither paused this process nor ended for a minute ("
                                                 << stops << " stops, waiting for " << count + 1 << ")";
        }
        std::this_thread::sleep_for(1ms);
    }
}

// The one helper a pauser just made has.
pid_t only_helper() {
    const auto helpers = children_of_this_thread();
    return helpers.size() == 1 ? helpers.front() : -1;
}

void ignore_signal(int) {}

// A test program's own handlers (a sanitizer's, a test's) come with the
// fork: each signal they catch interrupts the helper's wait or its stop.
// The helper must take its wait up again instead of ending without a word.
TEST(ProcessPauser, KeepsPausingThroughSignalsItsHelperCatches) {
    struct sigaction caught{};
    caught.sa_handler = ignore_signal;  // no SA_RESTART: an interrupted poll fails with EINTR
    struct sigaction before{};
    ASSERT_EQ(::sigaction(SIGUSR1, &caught, &before), 0);
    {
        const ProcessPauser pauser(5ms, 20ms);
        const pid_t helper = only_helper();
        ASSERT_GT(helper, 0);
        const ContinueCounter counter(helper);
        ASSERT_TRUE(counter.installed());
        ASSERT_TRUE(wait_for_stops_above(pauser, helper, 0));
        // A signal now lands in a wait or a stop of the helper, whichever it
        // is in: each is followed by a further stop.
        for (int i = 0; i < 20; ++i) {
            const unsigned before_signal = pauser.stops();
            ASSERT_EQ(::kill(helper, SIGUSR1), 0);
            ASSERT_TRUE(wait_for_stops_above(pauser, helper, before_signal + 1)) << "after signal " << i + 1;
        }
        EXPECT_GE(pauser.stops(), 40u);
        EXPECT_LE(continues.load(), pauser.stops());
    }
    EXPECT_TRUE(children_of_this_thread().empty()) << "the helper outlived its pauser";
    ASSERT_EQ(::sigaction(SIGUSR1, &before, nullptr), 0);
}

// Its helper killed (as a test's whole process group may be), the pauser
// still ends cleanly: the quit request finds nobody to read it, and that
// must not end the test (a pipe would raise SIGPIPE). Run in a child of
// the test, so that such an end is reported as a failure.
TEST(ProcessPauser, EndsCleanlyWhenItsHelperHasEnded) {
    EXPECT_EXIT(
        {
            {
                const ProcessPauser pauser(5ms, 10ms);
                const pid_t helper = only_helper();
                if (helper <= 0) std::_Exit(2);
                const pid_t self = ::getpid();
                // Killed from another process, which continues this one once
                // the helper is gone: killed while this process was stopped,
                // the helper would leave it stopped for good.
                auto killer = ChildProcess::start_function([helper, self] {
                    ::kill(helper, SIGKILL);
                    for (int i = 0; i < 100'000 && !has_ended(helper); ++i) ::usleep(100);
                    ::kill(self, SIGCONT);
                    return has_ended(helper) ? 0 : 1;
                });
                if (killer.wait() != 0) std::_Exit(3);
                if (!has_ended(helper)) std::_Exit(4);
            }
            if (!children_of_this_thread().empty()) std::_Exit(5);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kx71r::testing
