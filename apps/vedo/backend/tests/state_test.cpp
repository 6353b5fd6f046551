// AppState's slots, their lock discipline under concurrent use, the
// connection information's JSON, and the task gate's turns.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tester_sim/tester_sim.hpp"
#include "vedo/state.hpp"
#include "vedo/task_gate.hpp"

namespace vedo {
namespace {

kx71r::EventSink quiet_sink() {
    return std::make_shared<const std::function<void(kx71r::LinkEvent)>>([](kx71r::LinkEvent) {});
}

// An open connection to a simulated tester, on a link clock of its own that
// nothing advances, closed at the end of the test.
struct OpenTester {
    tester_sim::TesterSim sim;
    test::LinkTime link;
    DeviceHandle device;

    OpenTester() {
        auto opened = link.open(sim.path(), quiet_sink());
        if (!opened) throw std::runtime_error(opened.error().message());
        device = std::make_shared<const kx71r::Device>(std::move(opened).value());
    }
    ~OpenTester() {
        device->close();
        link.end_every_wait();
    }
};

ConnectionInfo info_for(const std::string& port) { return ConnectionInfo{port, {1, 2, 0}, "SN1"}; }

TEST(ConnectionInfoJson, KeysInOrderWithNullSerialAndEscapes) {
    struct Case {
        ConnectionInfo info;
        std::string json;
    };
    const Case cases[] = {
        {{"COM7", {1, 2, 0}, std::nullopt},
         R"({"port":"COM7","firmware":{"major":1,"minor":2,"patch":0},"serial_number":null})"},
        {{"/dev/ttyACM0", {255, 0, 9}, "A1B2"},
         R"({"port":"/dev/ttyACM0","firmware":{"major":255,"minor":0,"patch":9},"serial_number":"A1B2"})"},
        {{"C:\\a\"b", {0, 0, 0}, std::nullopt},
         R"({"port":"C:\\a\"b","firmware":{"major":0,"minor":0,"patch":0},"serial_number":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_compact(serialize_connection_info(c.info)), c.json);
}

TEST(AppState, EmptyStateGivesNothing) {
    AppState state;
    EXPECT_EQ(state.take_device(), nullptr);
    EXPECT_EQ(state.current_device(), nullptr);
    EXPECT_FALSE(state.connection_info());
}

TEST(AppState, SetTakeAndDisplace) {
    OpenTester a;
    OpenTester b;
    AppState state;
    EXPECT_EQ(state.set_connected(a.device, info_for(a.sim.path())), nullptr);
    EXPECT_EQ(state.current_device(), a.device);
    EXPECT_EQ(state.connection_info(), info_for(a.sim.path()));

    // A store over a stored device hands the old one back for closing.
    EXPECT_EQ(state.set_connected(b.device, info_for(b.sim.path())), a.device);
    EXPECT_EQ(state.connection_info()->port, b.sim.path());

    EXPECT_EQ(state.take_device(), b.device);
    EXPECT_FALSE(state.connection_info());
    EXPECT_EQ(state.current_device(), nullptr);
}

// The tester's serial number goes with the information: shown or kept
// unshown (after a firmware update), and gone with every way a connection
// ends, so that no later update looks for a tester no longer connected.
TEST(AppState, SerialNumberGoesWithTheInformation) {
    OpenTester t;
    const std::string port = t.sim.path();
    const ConnectionInfo unshown{port, {1, 3, 0}, std::nullopt};
    AppState state;

    (void)state.set_connected(t.device, info_for(port));
    EXPECT_EQ(state.tester_serial_number(), "SN1");
    (void)state.set_connected(t.device, unshown, "SN2");
    EXPECT_EQ(state.tester_serial_number(), "SN2");
    EXPECT_EQ(state.connection_info(), unshown);
    (void)state.set_connected(t.device, unshown);
    EXPECT_EQ(state.tester_serial_number(), std::nullopt);

    (void)state.set_connected(t.device, unshown, "SN2");
    (void)state.take_device();
    EXPECT_EQ(state.tester_serial_number(), std::nullopt);
    (void)state.set_connected(t.device, unshown, "SN2");
    state.clear_if_port(port);
    EXPECT_EQ(state.tester_serial_number(), std::nullopt);
}

TEST(AppState, ClearIfPortComparesBytesExactly) {
    OpenTester t;
    const std::string port = t.sim.path();
    std::string upper = port;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    AppState state;
    (void)state.set_connected(t.device, info_for(port));
    for (const std::string& other : {upper, port + " ", std::string("/dev/ttyACM9"), std::string()}) {
        state.clear_if_port(other);
        EXPECT_EQ(state.current_device(), t.device) << other;
        EXPECT_TRUE(state.connection_info()) << other;
    }
    state.clear_if_port(port);
    EXPECT_EQ(state.current_device(), nullptr);
    EXPECT_FALSE(state.connection_info());
    // Released, not closed: the reader of a device ended by clear_if_port has
    // ended by itself; here it still runs and a request still works.
    EXPECT_TRUE(t.device->identify());
}

TEST(AppState, LateEndOfAnOldConnectionLeavesTheNewOne) {
    OpenTester old_tester;
    OpenTester new_tester;
    AppState state;
    (void)state.set_connected(old_tester.device, info_for(old_tester.sim.path()));
    (void)state.take_device();
    (void)state.set_connected(new_tester.device, info_for(new_tester.sim.path()));
    state.clear_if_port(old_tester.sim.path());
    EXPECT_EQ(state.current_device(), new_tester.device);
}

// The reader's clear_if_port (both locks) against commands that take one
// lock at a time: no deadlock, no race (under ThreadSanitizer), and a
// reference taken by a command stays usable whatever the state does.
TEST(AppState, ConcurrentUseKeepsLockOrder) {
    OpenTester a;
    OpenTester b;
    AppState state;
    std::atomic<bool> stop{false};
    std::atomic<int> seen_ports{0};
    std::vector<std::thread> threads;

    threads.emplace_back([&] {
        for (int i = 0; i < 3000; ++i) {
            const OpenTester& t = (i % 2 != 0) ? a : b;
            if (auto displaced = state.set_connected(t.device, info_for(t.sim.path()))) {
                EXPECT_TRUE(displaced == a.device || displaced == b.device);
            }
        }
        stop = true;
    });
    threads.emplace_back([&] {
        while (!stop) state.clear_if_port(a.sim.path());
    });
    threads.emplace_back([&] {
        while (!stop) (void)state.take_device();
    });
    threads.emplace_back([&] {
        while (!stop) {
            if (auto device = state.current_device()) {
                seen_ports += device->port().empty() ? 0 : 1;
            }
            if (auto info = state.connection_info()) {
                EXPECT_FALSE(info->port.empty());
            }
        }
    });
    for (auto& t : threads) t.join();
    (void)state.take_device();
    EXPECT_EQ(state.current_device(), nullptr);
    EXPECT_FALSE(state.connection_info());
}

TEST(TaskGate, TurnsGoInArrivalOrderAndOneAtATime) {
    TaskGate gate;
    std::vector<int> ran;
    gate.enter([&] { ran.push_back(1); });
    gate.enter([&] { ran.push_back(2); });
    gate.enter([&] { ran.push_back(3); });
    EXPECT_EQ(ran, std::vector<int>{1});
    gate.leave();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    gate.leave();
    gate.leave();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    // Free again: the next one runs at once.
    gate.enter([&] { ran.push_back(4); });
    EXPECT_EQ(ran.back(), 4);
    gate.leave();
}

}  // namespace
}  // namespace vedo
