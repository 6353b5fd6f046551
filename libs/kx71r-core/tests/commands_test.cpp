// The tester commands: argument checks that send nothing, and the frame each
// command puts on the wire.
#include "session_fixture.hpp"

namespace kx71r::testing {
namespace {

using tester_sim::TesterSim;

TEST(TesterCommands, ArgumentChecksSendNothing) {
    TesterSim sim;
    auto device = open_ok(sim.path(), nullptr);
    const Bytes too_many(MAX_FRAME_DATA + 1, 0);
    struct Case {
        std::function<Result<void, DeviceError>()> call;
        const char* text;
    };
    const Case cases[] = {
        {[&] { return device.set_config(200, 150); }, "invalid argument: sensitivity 200 > 128"},
        {[&] { return device.set_config(64, 101); }, "invalid argument: buzzer 101 > 100"},
        {[&] { return device.mes_button_cap(Bytes{3, 30, 40}); }, "invalid argument: pin 30 out of range 0..25"},
        {[&] { return device.mes_button_cap(Bytes{}); }, "invalid argument: pin list is empty"},
        {[&] { return device.mes_button_cap(too_many); },
         "invalid argument: pin list has 1021 entries, at most 1020 fit in one frame"},
    };
    const auto before = sim.received().size();
    for (const auto& c : cases) {
        auto r = c.call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.text);
    }
    EXPECT_EQ(sim.received().size(), before);
    device.close();
}

TEST(TesterCommands, EachCommandSendsItsFrame) {
    TesterSim sim;
    auto device = open_ok(sim.path(), nullptr);
    const Bytes max_pins(MAX_FRAME_DATA, 24);
    struct Case {
        std::function<Result<void, DeviceError>()> call;
        Frame sent;
    };
    const Case cases[] = {
        {[&] { return device.set_config(128, 100); }, {Endpoint::Cfg, {0x80, 0x64}, AckKind::AckRequest}},
        {[&] { return device.set_config(0, 0); }, {Endpoint::Cfg, {0, 0}, AckKind::AckRequest}},
        {[&] { return device.detect_insert(); }, {Endpoint::DetectInsert, {}, AckKind::AckRequest}},
        {[&] { return device.mes_static(); }, {Endpoint::MesStatic, {}, AckKind::AckRequest}},
        {[&] { return device.mes_button_mech(); }, {Endpoint::MesButtonMech, {}, AckKind::AckRequest}},
        {[&] { return device.mes_button_cap(Bytes{24, 0, 24}); }, {Endpoint::MesButtonCap, {24, 0, 24}, AckKind::AckRequest}},
        {[&] { return device.mes_button_cap(max_pins); }, {Endpoint::MesButtonCap, max_pins, AckKind::AckRequest}},
        {[&] { return device.detect_remove(); }, {Endpoint::DetectRemove, {}, AckKind::AckRequest}},
        {[&] { return device.buz_err(); }, {Endpoint::BuzEr, {}, AckKind::AckRequest}},
        {[&] { return device.buz_ok(); }, {Endpoint::BuzOk, {}, AckKind::AckRequest}},
        {[&] { return device.idle(); }, {Endpoint::Idle, {}, AckKind::AckRequest}},
    };
    for (const auto& c : cases) {
        sim.clear_received();
        auto r = c.call();
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(sim.wait_received(1, 1000ms));
        EXPECT_EQ(sim.received().front(), c.sent);
    }
    // The Cfg request with 128 and 100 on the wire.
    EXPECT_EQ(hex_bytes(encode_frame(cases[0].sent)).substr(0, 20), "55 00 06 01 80 64 01");
    device.close();
}

TEST(TesterCommands, ConfirmationDataIsDropped) {
    TesterSim sim;
    auto device = open_ok(sim.path(), nullptr);
    sim.modify_behaviour([](tester_sim::Behaviour& b) { b.double_confirm = true; });
    EXPECT_TRUE(device.set_config(1, 2)) << "a confirmation with data still means success";
    device.close();
    EXPECT_EQ(device.mes_static().error().message(), "device is not connected");
}

}  // namespace
}  // namespace kx71r::testing
