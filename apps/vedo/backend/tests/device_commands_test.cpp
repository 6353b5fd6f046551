// The device commands against a connected simulated tester: the road of one
// command from the call to the page's result events, what each command sends,
// and the request failures (no acknowledge, busy).
#include <gtest/gtest.h>

#include "support.hpp"
#include "tester_sim/tester_sim.hpp"
#include "vedo/events.hpp"

namespace vedo {
namespace {

using namespace std::chrono_literals;
using kx71r::Endpoint;
using kx71r::testing::FAULT_GUARD;
using test::call;
using test::Emitted;

// Starts each test connected, with the simulator's record and the page's events emptied, so counts
// begin at zero and the connect's own identify exchange does not show. A failed assertion in SetUp
// keeps the test body from running.
class Tester : public ::testing::Test {
protected:
    void SetUp() override {
        const auto answer = call(f.backend(), "connect", Json::object({{"port", sim.path()}}));
        ASSERT_TRUE(answer.ok) << answer.text();
        sim.clear_received();
        f.app->settle_and_clear();
    }
    void TearDown() override { on_window_destroyed(f.backend()); }

    // Waits for at least n frames but returns all that were received, so a caller that also
    // compares the size notices a request sent twice.
    std::vector<kx71r::Frame> sent_after(std::size_t n) {
        EXPECT_TRUE(sim.wait_received(n, FAULT_GUARD));
        return sim.received();
    }

    // Declared before the fixture, so the simulated tester outlives the backend connected to it.
    tester_sim::TesterSim sim;
    test::Fixture f;
};

// Static scan: null answer; then the page sees the sent frame, the
// confirmation with its "ack", and later the result with its pairs.
TEST_F(Tester, RoadOfOneCommand) {
    const auto answer = call(f.backend(), "mes_static");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text(), "null");
    // The command answers on the confirmation, while the measurement follows later as an event of
    // its own. Waiting for that last event makes the snapshot below complete.
    ASSERT_TRUE(f.app->wait_until([](const std::vector<Emitted>& all) {
        return std::any_of(all.begin(), all.end(), [](const Emitted& e) {
            return e.event == "device-event" && e.payload.find("static_measure") != std::string::npos;
        });
    }));

    const kx71r::Frame request{Endpoint::MesStatic, {}, kx71r::AckKind::AckRequest};
    const kx71r::Frame confirmation{Endpoint::MesStatic, {}, kx71r::AckKind::AckConfirmation};
    const kx71r::Frame result{Endpoint::OnStaticMes, tester_sim::encode_pairs(tester_sim::static_pairs()),
                              kx71r::AckKind::NoAck};
    // The timestamp differs from run to run, so it is removed from the actual and the expected
    // records alike before they are compared as text.
    auto without_ts = [](const std::string& payload) {
        Json p = Json::parse(payload);
        p.erase("ts");
        return dump_compact(p);
    };
    auto record = [](const kx71r::Frame& frame, bool rx) {
        Json p = raw_frame_record(frame, rx, 0);
        p.erase("ts");
        return dump_compact(p);
    };

    std::vector<Emitted> tx;
    std::vector<Emitted> rx;  // the reader's events, in the order it emitted them
    for (const auto& e : f.app->events()) {
        // The sent frame may be recorded before or after the reader's events, so it is checked
        // apart from them. Within the reader's list the order is fixed: each raw frame comes
        // before the event made from it.
        const bool sent = e.event == "raw-frame" && Json::parse(e.payload)["dir"] == "tx";
        (sent ? tx : rx).push_back(e.event == "raw-frame" ? Emitted{e.event, without_ts(e.payload)} : e);
    }
    EXPECT_EQ(tx, (std::vector<Emitted>{{"raw-frame", record(request, false)}}));
    EXPECT_EQ(rx, (std::vector<Emitted>{
                      {"raw-frame", record(confirmation, true)},
                      {"device-event", R"({"kind":"ack","payload":{"endpoint":"MES_STATIC"}})"},
                      {"raw-frame", record(result, true)},
                      {"device-event", dump_compact(device_event_json(
                                           kx71r::DeviceEvent{kx71r::DeviceEvent::StaticMeasure{tester_sim::static_pairs()}}))},
                  }));
}

TEST_F(Tester, EachCommandSendsItsRequest) {
    struct Case {
        const char* command;
        Json args;
        Endpoint endpoint;
        kx71r::Bytes data;
    };
    // Unknown keys are ignored. The payload follows the protocol's order, sensitivity then buzzer,
    // so 128 and 0 become the bytes {128, 0}; the pins go out in the order given, repeats
    // included.
    const Case cases[] = {
        {"detect_insert", Json::object(), Endpoint::DetectInsert, {}},
        {"detect_remove", Json::object(), Endpoint::DetectRemove, {}},
        {"mes_static", Json::object(), Endpoint::MesStatic, {}},
        {"mes_button_mech", Json::object(), Endpoint::MesButtonMech, {}},
        {"buz_err", Json::object(), Endpoint::BuzEr, {}},
        {"buz_ok", Json::object(), Endpoint::BuzOk, {}},
        {"idle", Json::object({{"ignored", "extra key"}}), Endpoint::Idle, {}},
        {"set_config", Json::object({{"sensitivity", 128}, {"buzzer", 0}, {"other", 1}}), Endpoint::Cfg, {128, 0}},
        {"mes_button_cap", Json::object({{"pins", {3, 3, 0}}}), Endpoint::MesButtonCap, {3, 3, 0}},
    };
    std::size_t count = 0;
    for (const auto& c : cases) {
        const auto answer = call(f.backend(), c.command, c.args);
        EXPECT_EQ(answer.text(), "null") << c.command;
        // The record is never cleared between cases, so the expected size grows by one with each
        // command and the newest frame is the last.
        const auto sent = sent_after(++count);
        ASSERT_EQ(sent.size(), count);
        EXPECT_EQ(sent.back(), (kx71r::Frame{c.endpoint, c.data, kx71r::AckKind::AckRequest})) << c.command;
    }
}

TEST_F(Tester, PingAnswersTheVersionAndChangesNothing) {
    const auto stored = f.state->connection_info();
    // The simulator changes its version only after the connect, so 2.5.1 can come from nowhere but
    // the ping's own exchange. The stored information and the device keep the 1.2.0 read at
    // connect.
    sim.modify_behaviour([](tester_sim::Behaviour& b) { b.version = {2, 5, 1}; });
    EXPECT_EQ(call(f.backend(), "ping").text(), R"({"major":2,"minor":5,"patch":1})");
    EXPECT_EQ(f.state->connection_info(), stored);
    EXPECT_EQ(f.state->current_device()->version(), (kx71r::FirmwareVersion{1, 2, 0}));
}

// The request ends at its deadline, not a millisecond before.
TEST_F(Tester, NoAcknowledgeKeepsTheConnection) {
    sim.modify_behaviour([](tester_sim::Behaviour& b) { b.silent = true; });
    const std::size_t wait = f.link.waits() + 1;
    auto pending = test::call_async(f.backend(), "idle");
    ASSERT_TRUE(f.link.observer->started(wait));
    // Time is moved by hand, and only once the wait has begun. At one millisecond below
    // REPLY_TIMEOUT the wait must still be open; the next millisecond ends it. Waits count from 1
    // but the vector from 0, hence wait - 1.
    f.link.clock->advance(kx71r::REPLY_TIMEOUT - 1ms);
    EXPECT_FALSE(f.link.observer->waits().at(wait - 1).ended);
    f.link.clock->advance(1ms);
    EXPECT_TRUE(f.link.ended_at_deadline(wait));
    ASSERT_EQ(pending.wait_for(FAULT_GUARD), std::future_status::ready);
    const auto answer = pending.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "no acknowledge for Idle within timeout (device busy? send IDLE)");
    // A missing acknowledge fails the one command only; the device and its information stay
    // stored, so the user can try again.
    EXPECT_TRUE(f.state->current_device());
    EXPECT_TRUE(f.state->connection_info());
}

TEST_F(Tester, SecondRequestWhileOneIsPendingIsBusy) {
    sim.modify_behaviour([](tester_sim::Behaviour& b) { b.late = 300ms; });
    auto first = test::call_async(f.backend(), "mes_static");
    // The first request is known to be with the tester, and its reply is held back, before the
    // second is sent. Without this wait either of the two could be the one refused.
    ASSERT_TRUE(sim.wait_received(1, FAULT_GUARD));
    const auto second = call(f.backend(), "mes_static");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.value, "another request (MesStatic) is still pending");
    ASSERT_EQ(first.wait_for(FAULT_GUARD), std::future_status::ready);
    // The refused second request must not disturb the first, which still gets its normal answer.
    EXPECT_EQ(first.get().text(), "null");
}

// The window closes during a request: the device is taken and closed at
// once, and the running command still gets its one answer, at the request's
// deadline.
TEST_F(Tester, WindowClosedDuringARequest) {
    sim.modify_behaviour([](tester_sim::Behaviour& b) { b.silent = true; });
    const std::size_t wait = f.link.waits() + 1;
    auto pending = test::call_async(f.backend(), "mes_static");
    ASSERT_TRUE(f.link.observer->started(wait));
    on_window_destroyed(f.backend());
    EXPECT_FALSE(f.state->current_device());
    // The clock moves only after the window is gone, so the request finds its connection closed
    // when it ends. In the other order it would report a missing acknowledge.
    f.link.pass_reply_timeout();
    EXPECT_TRUE(f.link.ended_at_deadline(wait));
    ASSERT_EQ(pending.wait_for(FAULT_GUARD), std::future_status::ready);
    EXPECT_EQ(pending.get().value, "device is not connected");
    // The page is gone with its window, so this close emits no "disconnected", unlike the
    // disconnect command.
    EXPECT_TRUE(f.app->named("connection-state").empty());
}

}  // namespace
}  // namespace vedo
