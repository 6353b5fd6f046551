// The wait shared by the bootloader search and the reconnect: when the clock
// is read, when it pauses, and which attempt's outcome ends it.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hid_bootloader_sim/fake_clock.hpp"
#include "kx71r/result.hpp"
#include "kx71r/wait.hpp"

namespace kx71r {
namespace {

using namespace std::chrono_literals;
using fake_hid::FakeClock;
using ms = std::chrono::milliseconds;

struct Attempt {
    ms ends_at;  // the clock when the attempt returns
    bool succeeds;
};

TEST(RetryUntilDeadline, Table) {
    struct Case {
        const char* name;
        std::vector<Attempt> attempts;  // the last one repeats
        bool succeeds;
        int made;
        std::size_t pauses;
        int clock_reads;
    };
    const Case cases[] = {
        // The deadline and nothing else is read before a first success.
        {"first attempt succeeds", {{0ms, true}}, true, 1, 0, 1},
        {"fails until the deadline", {{0ms, false}}, false, 11, 10, 12},
        {"a failure ending exactly at the deadline is the last", {{1000ms, false}}, false, 1, 0, 2},
        {"a failure 1 ms before is followed by a pause and one more", {{999ms, false}, {1199ms, false}}, false, 2, 1, 3},
        {"that one more may succeed after the deadline", {{999ms, false}, {1500ms, true}}, true, 2, 1, 2},
        {"an attempt running past the deadline still counts", {{0ms, false}, {5000ms, true}}, true, 2, 1, 2},
        {"a long failing attempt ends the wait without a pause", {{0ms, false}, {5000ms, false}}, false, 2, 1, 3},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        int made = 0;
        auto outcome = retry_until_deadline(clock, 1000ms, 100ms, [&]() -> Result<int, std::string> {
            const Attempt& a = c.attempts[std::min<std::size_t>(static_cast<std::size_t>(made), c.attempts.size() - 1)];
            ++made;
            if (a.ends_at > clock.elapsed()) clock.set(a.ends_at);
            if (a.succeeds) return made;
            return Err("attempt " + std::to_string(made));
        });
        EXPECT_EQ(static_cast<bool>(outcome), c.succeeds) << c.name;
        EXPECT_EQ(made, c.made) << c.name;
        // The outcome is the last attempt's own.
        if (outcome) {
            EXPECT_EQ(outcome.value(), made) << c.name;
        } else {
            EXPECT_EQ(outcome.error(), "attempt " + std::to_string(made)) << c.name;
        }
        EXPECT_EQ(clock.sleeps().size(), c.pauses) << c.name;
        for (ms pause : clock.sleeps()) EXPECT_EQ(pause, 100ms) << c.name;
        EXPECT_EQ(clock.reads(), c.clock_reads) << c.name;
    }
}

TEST(RetryUntilDeadline, SystemClockPausesForReal) {
    const auto start = std::chrono::steady_clock::now();
    int made = 0;
    auto outcome = retry_until_deadline(system_wait_clock(), 50ms, 20ms, [&]() -> Result<int, std::string> {
        ++made;
        return Err(std::string("no"));
    });
    EXPECT_FALSE(outcome);
    EXPECT_GE(made, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace kx71r
