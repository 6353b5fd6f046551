// The runtime's task contract: failure texts of blocking tasks and command
// tasks, exactly one answer, and a blocking pool that neither starves short
// work behind long work nor lets a waiting task occupy a worker.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support.hpp"
#include "vedo/commands.hpp"
#include "vedo/runtime.hpp"

namespace vedo {
namespace {

using namespace std::chrono_literals;
using test::FAULT_GUARD;

// Runs a task on the workers and waits for its value (which need not be
// default-constructible, as Asio's futures would want).
template <class T>
T run_task(asio::awaitable<T> task) {
    // Empty until the task has finished, so T needs no default constructor.
    std::optional<T> out;
    // The lambda refers to this function's locals, which is sound because get() blocks until the
    // coroutine has ended. get() also rethrows what the task threw, so the dereference below is
    // reached only with a value in place. Call this from the test's thread: on a worker it would
    // block that worker.
    asio::co_spawn(
        workers(), [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::use_future)
        .get();
    return std::move(*out);
}

// Released by the test; until then every job that waits on it blocks.
class Latch {
public:
    // Returns at once if the latch is already open, and the predicate guards against spurious
    // wakeups. An opened latch stays open.
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            // The flag changes under the lock so that a waiter cannot check it, miss the
            // notification and then sleep for good.
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// An exception with a text has it quoted, a thrown int has none to quote, and a system_error with
// operation_canceled reads as a cancellation. The patterns leave the task number open, as it
// depends on the tasks run before.
TEST(RunOnBlockingPool, GivesTheValueOrTheTaskFailureText) {
    struct Case {
        std::function<int()> work;
        std::string pattern;
    };
    const Case cases[] = {
        {[]() -> int { throw std::runtime_error("port vanished"); }, R"(task \d+ failed with message "port vanished")"},
        {[]() -> int { throw 42; }, R"(task \d+ failed)"},
        {[]() -> int { throw std::system_error(std::make_error_code(std::errc::operation_canceled)); },
         R"(task \d+ was cancelled)"},
    };
    for (const auto& c : cases) {
        auto outcome = run_task(run_on_blocking_pool(c.work));
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(std::regex_match(outcome.error(), std::regex(c.pattern))) << outcome.error();
    }
    auto fine = run_task(run_on_blocking_pool([] { return 7; }));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine.value(), 7);
}

TEST(RunOnBlockingPool, DeviceErrorsBecomeTheirText) {
    // There are two layers of failure here: the pool's own, already a text, and the DeviceError
    // returned by the work. flatten joins them into one result whose error is a text.
    auto failed = flatten(run_task(run_on_blocking_pool([]() -> kx71r::Result<int, kx71r::DeviceError> {
        return kx71r::Err(kx71r::DeviceError(kx71r::DeviceError::NoAck{kx71r::Endpoint::Idle}));
    })));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no acknowledge for Idle within timeout (device busy? send IDLE)");

    auto done = flatten(run_task(run_on_blocking_pool([]() -> kx71r::Result<void, kx71r::DeviceError> { return {}; })));
    EXPECT_TRUE(done);
}

// Both tasks fail with the same message, so only the number can make the texts differ.
TEST(RunOnBlockingPool, NumbersEveryTask) {
    auto first = run_task(run_on_blocking_pool([]() -> int { throw std::runtime_error("a"); }));
    auto second = run_task(run_on_blocking_pool([]() -> int { throw std::runtime_error("a"); }));
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_NE(first.error(), second.error());
}

// The count is atomic because an answer may come from a worker while the test reads it.
struct Answered {
    std::promise<std::pair<bool, Json>> promise;
    std::atomic<int> count{0};
};

std::shared_ptr<Resolver> counting_resolver(const std::shared_ptr<Answered>& answered) {
    return std::make_shared<Resolver>([answered](bool ok, Json value) {
        // fetch_add gives the count before this answer, so only the first one fills the promise; a
        // second set_value would throw. Later answers still raise the count, which is how the test
        // notices them.
        if (answered->count.fetch_add(1) == 0) answered->promise.set_value({ok, std::move(value)});
    });
}

asio::awaitable<void> throwing_task() {
    // Suspends once first, so the exception comes after a resumption and not on the first run of
    // the coroutine.
    co_await run_on_blocking_pool([] {});
    throw std::logic_error("bug in a command");
}

asio::awaitable<void> silent_task() { co_return; }

asio::awaitable<void> answering_then_throwing_task(std::shared_ptr<Resolver> resolver) {
    resolver->resolve(nullptr);
    throw std::runtime_error("after the answer");
    // Never reached, but needed: it is the only coroutine keyword in the body. Without it this
    // would be a plain function that answers and throws as soon as it is called.
    co_return;
}

TEST(SpawnTask, ATaskThatThrowsOrForgetsIsAnsweredWithItsFailure) {
    struct Case {
        std::function<asio::awaitable<void>(std::shared_ptr<Resolver>)> task;
        bool ok;
        std::string pattern;
    };
    const Case cases[] = {
        {[](auto) { return throwing_task(); }, false, R"(task \d+ failed with message "bug in a command")"},
        {[](auto) { return silent_task(); }, false, R"(task \d+ failed with message "the task ended without an answer")"},
        {[](auto r) { return answering_then_throwing_task(r); }, true, "null"},
    };
    for (const auto& c : cases) {
        auto answered = std::make_shared<Answered>();
        auto resolver = counting_resolver(answered);
        auto future = answered->promise.get_future();
        spawn_task(resolver, c.task(resolver));
        // The bounded wait makes a task that is never answered fail the test instead of hanging
        // it.
        ASSERT_EQ(future.wait_for(FAULT_GUARD), std::future_status::ready);
        const auto [ok, value] = future.get();
        EXPECT_EQ(ok, c.ok);
        // Failures arrive as strings and are matched without quotes; other values are matched as
        // JSON, so the null answer reads "null".
        const std::string text = value.is_string() ? value.get<std::string>() : dump_compact(value);
        EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << text;
        // Leaves time for a wrong second answer, such as one for the exception thrown after the
        // answer, to be counted.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(answered->count.load(), 1);
    }
}

// Far more long jobs in flight than there are workers: each waiting task
// leaves its worker free, and short work still gets a pool thread at once.
TEST(BlockingPool, LongWorkNeitherStarvesShortWorkNorHoldsWorkers) {
    constexpr int LONG_JOBS = 40;
    Latch release;
    std::atomic<int> long_done{0};
    std::vector<std::future<void>> long_tasks;
    for (int i = 0; i < LONG_JOBS; ++i) {
        long_tasks.push_back(asio::co_spawn(
            workers(),
            [&]() -> asio::awaitable<void> {
                // The job blocks a pool thread while the coroutine is suspended, which is what
                // leaves the worker free.
                co_await run_on_blocking_pool([&] { release.wait(); });
                ++long_done;
            },
            asio::use_future));
    }
    auto short_task = asio::co_spawn(
        workers(), []() -> asio::awaitable<void> { co_await run_on_blocking_pool([] { return 1; }); }, asio::use_future);
    ASSERT_EQ(short_task.wait_for(FAULT_GUARD), std::future_status::ready);
    // The latch is still closed, so the short job must have finished with all 40 long ones
    // pending.
    EXPECT_EQ(long_done.load(), 0);
    release.open();
    for (auto& t : long_tasks) t.get();
    EXPECT_EQ(long_done.load(), LONG_JOBS);
}

TEST(EnterGate, SecondTurnWaitsForTheFirstWithoutBlockingAWorker) {
    TaskGate gate;
    Latch holding;  // the first has its turn
    Latch release;
    std::vector<int> order;
    std::mutex order_lock;
    auto first = asio::co_spawn(
        workers(),
        [&]() -> asio::awaitable<void> {
            // The turn lasts until the coroutine ends, across the suspension below. Locals are
            // destroyed in reverse order, so 1 is in the list before the turn is given up.
            const GateTurn turn = co_await enter_gate(gate);
            holding.open();
            co_await run_on_blocking_pool([&] { release.wait(); });
            // Taken after the last co_await, so the mutex is never held across a suspension, after
            // which another thread might resume the coroutine.
            std::lock_guard lock(order_lock);
            order.push_back(1);
        },
        asio::use_future);
    // The second task is started only once the first has its turn; otherwise either could enter
    // first and the order would be chance.
    holding.wait();
    auto second = asio::co_spawn(
        workers(),
        [&]() -> asio::awaitable<void> {
            const GateTurn turn = co_await enter_gate(gate);
            std::lock_guard lock(order_lock);
            order.push_back(2);
        },
        asio::use_future);
    // A timeout is the expected result: the second task is still waiting at the gate while the
    // first holds its turn.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    release.open();
    first.get();
    second.get();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vedo
