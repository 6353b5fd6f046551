#include "kx71r/testing/process_pauser.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

// Polls, for want of an event to wait on: the count lives in the helper.
bool wait_for_stops_above(const ProcessPauser& pauser, unsigned count, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pauser.stops() <= count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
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
        const auto helpers = children_of_this_thread();
        ASSERT_EQ(helpers.size(), 1u);
        ASSERT_TRUE(wait_for_stops_above(pauser, 0)) << "the helper never stopped this process";
        // A signal now lands in a wait or a stop of the helper, whichever it
        // is in: each is followed by a further stop.
        for (int i = 0; i < 20; ++i) {
            const unsigned before_signal = pauser.stops();
            ASSERT_EQ(::kill(helpers.front(), SIGUSR1), 0);
            ASSERT_TRUE(wait_for_stops_above(pauser, before_signal + 1))
                << "no stop after signal " << i + 1 << "; stops so far: " << pauser.stops();
        }
        EXPECT_GE(pauser.stops(), 40u);
    }
    EXPECT_TRUE(children_of_this_thread().empty()) << "the helper outlived its pauser";
    ASSERT_EQ(::sigaction(SIGUSR1, &before, nullptr), 0);
}

}  // namespace
}  // namespace kx71r::testing
