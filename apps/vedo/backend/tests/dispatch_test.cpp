// The dispatcher's name matching, the inline commands, the shell's argument
// texts, and the checks that come before any frame is sent.
#include <cstdlib>

#include <gtest/gtest.h>

#include "kx71r/ports.hpp"
#include "support.hpp"
#include "tester_sim/tester_sim.hpp"
#include "vedo/commands.hpp"
#include "vedo/firmware_update.hpp"
#include "vedo/events.hpp"

namespace vedo {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::Fixture;

// No serial port at all, whatever the machine has.
struct NoPorts {
    // The lister succeeds with an empty vector instead of failing, so list_ports can answer "[]"
    // and connect without a port ends in not_found, not in a listing error.
    NoPorts() {
        kx71r::set_port_lister([] { return kx71r::Result<std::vector<kx71r::RawPort>, kx71r::DeviceError>(std::vector<kx71r::RawPort>{}); });
    }
    // The lister is shared by the whole process, so an empty function takes it back out when the
    // object goes. Hold NoPorts in a named variable: a temporary would be destroyed, and the
    // override lifted, before the first call.
    ~NoPorts() { kx71r::set_port_lister({}); }
};

// Stores a connection without a device: all the inline commands read.
void store_info(AppState& state, kx71r::FirmwareVersion firmware) {
    (void)state.set_connected(nullptr, ConnectionInfo{"/dev/ttyACM0", firmware, "SN"});
}

// Each name is a near miss of a real command or plain nonsense: other case, padding with a space,
// a hyphen for an underscore, one character too many ("mes_static2") or one too few
// ("get_connectio"). Trimming, case folding or prefix matching in the dispatcher would turn one of
// them into a hit.
TEST(Dispatch, NamesMatchExactly) {
    Fixture f;
    for (const char* name : {"Ping", "ping ", " ping", "list-ports", "LIST_PORTS", "", "pin", "abcde", "mes_static2",
                             "update_check_policy_", "get_connectio", "set-config"}) {
        const auto answer = call(f.backend(), name);
        EXPECT_FALSE(answer.handled) << name;
    }
    // The loop checks just the handled flag, so the text is checked separately. It repeats the
    // name exactly as given, capital letter included.
    EXPECT_EQ(command_not_found_text("Ping"), "Command Ping not found");
    EXPECT_TRUE(f.app->events().empty());
}

// Every one of the 19 commands is recognised and answered once, here with no
// tester and no serial port.
TEST(Dispatch, EveryCommandAnswersWithoutATester) {
    // Must come before the first call, or connect would open a tester that happens to be plugged
    // into the machine. As it is declared before the fixture, it is also destroyed after it.
    NoPorts no_ports;
    ::unsetenv("KX71R_UPDATE_CHECK");
    Fixture f;
    const std::string not_connected = R"("device is not connected")";
    // The expected values are JSON texts, which is why plain messages, not_connected among them,
    // carry their own quotes. The commands are called without arguments, so set_config,
    // mes_button_cap and save_text_file stop at their first required key, and the first two do so
    // before they look for a device. The connect row uses the delimiter J because its message ends
    // in a parenthesis followed by a quote, which would close an ordinary raw string early.
    const std::pair<const char*, std::string> table[] = {
        {"list_ports", "[]"},
        {"connect",
         R"J({"can_fix":false,"kind":"not_found","message":"no KX71R device found (no serial port with USB id 1FC9:82A3)"})J"},
        {"install_udev_rule", R"("installing a udev rule only makes sense on Linux")"},
        {"disconnect", "null"},
        {"get_connection", "null"},
        {"ping", not_connected},
        {"set_config", R"("command set_config missing required key sensitivity")"},
        {"detect_insert", not_connected},
        {"detect_remove", not_connected},
        {"mes_static", not_connected},
        {"mes_button_mech", not_connected},
        {"mes_button_cap", R"("command mes_button_cap missing required key pins")"},
        {"buz_err", not_connected},
        {"buz_ok", not_connected},
        {"idle", not_connected},
        {"save_text_file", R"("command save_text_file missing required key path")"},
        {"firmware_info", R"({"bundled":{"major":1,"minor":2,"patch":0},"update_available":false,"can_self_update":false})"},
        {"update_firmware", not_connected},
        {"update_check_policy", R"("boot")"},
    };
    // The rows share one fixture and run in order. The connect row fails and stores nothing, so
    // the rows after it still find no connection.
    for (const auto& [name, expected] : table) {
        const auto answer = call(f.backend(), name);
        EXPECT_TRUE(answer.handled) << name;
        EXPECT_EQ(answer.text(), expected) << name;
    }
}

// The backend is built with a null state. The 15 names in the loop are the commands that need the
// state; list_ports and update_check_policy, called afterwards, stand for those that work without
// it.
TEST(Dispatch, UnmanagedStateIsNamedForEveryStateCommand) {
    NoPorts no_ports;
    auto app = std::make_shared<test::RecordingApp>();
    const Backend unmanaged{app, nullptr};
    for (const char* name : {"connect", "disconnect", "get_connection", "ping", "set_config", "detect_insert",
                             "detect_remove", "mes_static", "mes_button_mech", "mes_button_cap", "buz_err", "buz_ok",
                             "idle", "firmware_info", "update_firmware"}) {
        // The arguments hold sensitivity but neither buzzer nor pins. set_config and
        // mes_button_cap still answer with the state text, so a missing state is reported ahead of
        // those keys.
        const auto answer = call(unmanaged, name, Json::object({{"sensitivity", 1}}));
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value, "state not managed for field `state` on command `" + std::string(name) + "`");
    }
    EXPECT_TRUE(app->events().empty());
    // The commands without state do not need it.
    EXPECT_EQ(call(unmanaged, "list_ports").text(), "[]");
    EXPECT_EQ(call(unmanaged, "update_check_policy").text(), R"("boot")");
}

// The refusal names the first key the command reads, so sensitivity is reported for set_config and
// buzzer is not mentioned.
TEST(Dispatch, RawBytesAreRefusedByCommandsWithKeysOnly) {
    Fixture f;
    const std::vector<std::uint8_t> raw{1, 2, 3};
    EXPECT_EQ(call(f.backend(), "set_config", raw).value,
              "command set_config expected a value for key sensitivity but the call carried raw bytes");
    EXPECT_EQ(call(f.backend(), "save_text_file", raw).value,
              "command save_text_file expected a value for key path but the call carried raw bytes");
    // An absent port is no error for connect, which then searches for a tester itself, yet raw
    // bytes are refused even for this optional key.
    EXPECT_EQ(call(f.backend(), "connect", raw).value,
              "command connect expected a value for key port but the call carried raw bytes");
    // Commands without arguments ignore the payload altogether.
    EXPECT_EQ(call(f.backend(), "idle", raw).value, "device is not connected");
    // Arguments that are not an object miss every key.
    EXPECT_EQ(call(f.backend(), "set_config", Json::array({1, 2})).value,
              "command set_config missing required key sensitivity");
}

// With 1.2.0 bundled, an older tester is offered an update but can't install it itself, and from
// 1.2.0 on it is the other way round, so the two flags are opposite in each row. Versions compare
// by major number first: 0.9.0 counts as older than 1.2.0 although its minor number is higher.
TEST(FirmwareInfo, FlagsByConnectedVersion) {
    struct Case {
        kx71r::FirmwareVersion current;
        bool update_available;
        bool can_self_update;
    };
    const Case cases[] = {
        {{1, 1, 9}, true, false}, {{1, 2, 0}, false, true}, {{1, 2, 7}, false, true},
        {{2, 0, 0}, false, true}, {{0, 9, 0}, true, false}, {{1, 0, 0}, true, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        // No device is stored, so the answer has to come from the connection information alone.
        store_info(*f.state, c.current);
        // The comparison is on the text, so the order of the keys counts: current belongs between
        // bundled and update_available. It is present here because a connection is stored; without
        // one the key is left out.
        Json expected = Json::object();
        expected["bundled"] = serialize_firmware_version({1, 2, 0});
        expected["current"] = serialize_firmware_version(c.current);
        expected["update_available"] = c.update_available;
        expected["can_self_update"] = c.can_self_update;
        EXPECT_EQ(call(f.backend(), "firmware_info").text(), dump_compact(expected)) << c.current.to_string();
    }
}

// Just the exact texts "0", "off" and "none" switch the check off. Other case, a leading space, an
// empty value or a byte that is not valid UTF-8 all fall back to "boot".
TEST(UpdateCheckPolicy, ReadsTheEnvironmentAtEveryCall) {
    Fixture f;
    const std::pair<const char*, const char*> table[] = {
        {"0", "none"}, {"off", "none"}, {"none", "none"}, {"OFF", "boot"}, {"no", "boot"},
        {"false", "boot"}, {"1", "boot"}, {"", "boot"}, {" off", "boot"}, {"\xFF", "boot"},
    };
    // The third argument of setenv makes each row overwrite the previous value. One fixture serves
    // the whole table, so a policy remembered from the first row would still be "none" at "OFF"
    // and fail there.
    for (const auto& [value, policy] : table) {
        ::setenv("KX71R_UPDATE_CHECK", value, 1);
        EXPECT_EQ(call(f.backend(), "update_check_policy").value, policy) << value;
    }
    ::unsetenv("KX71R_UPDATE_CHECK");
    // Removing the variable restores the default, and tests that run later in this process do not
    // inherit the last row's value.
    EXPECT_EQ(call(f.backend(), "update_check_policy").value, "boot");
}

TEST(GetConnection, AnswersTheStoredInformation) {
    Fixture f;
    EXPECT_EQ(call(f.backend(), "get_connection").text(), "null");
    (void)f.state->set_connected(nullptr, ConnectionInfo{"/dev/ttyACM0", {1, 2, 3}, std::nullopt});
    // A missing serial number is written as null and its key stays, unlike the reason and port of
    // a connection state, which are left out when absent.
    EXPECT_EQ(call(f.backend(), "get_connection").text(),
              R"({"port":"/dev/ttyACM0","firmware":{"major":1,"minor":2,"patch":3},"serial_number":null})");
}

// The rows fix the order of the checks: stored information, then version, then device. 1.1.9 is
// stored without a device and still gets the "too old" text, while 1.2.0 passes the version check
// and stops at the missing device.
TEST(UpdateFirmware, RefusesBeforeTouchingTheDevice) {
    struct Case {
        std::optional<kx71r::FirmwareVersion> stored;
        std::string answer;
    };
    const Case cases[] = {
        {std::nullopt, "device is not connected"},
        {kx71r::FirmwareVersion{1, 1, 9},
         "This device (firmware V1.1.9) is too old to update over USB. Contact Tessolux for a free update."},
        {kx71r::FirmwareVersion{0, 9, 0},
         "This device (firmware V0.9.0) is too old to update over USB. Contact Tessolux for a free update."},
        // New enough, but no device stored (the information alone).
        {kx71r::FirmwareVersion{1, 2, 0}, "device is not connected"},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.stored) store_info(*f.state, *c.stored);
        const auto answer = call(f.backend(), "update_firmware");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.answer);
        // A refusal at this stage is told by the answer alone; the page does not even see the
        // "entering" phase.
        EXPECT_TRUE(f.app->events().empty());
    }
}

// A connected simulated tester that records what it is sent.
class Connected : public ::testing::Test {
protected:
    // Connects through the real command, so the state holds a live device. The frames of the
    // connect itself are then dropped, which lets the tests count from zero. A failed ASSERT here
    // makes GoogleTest skip the test body.
    void SetUp() override {
        auto answer = call(f.backend(), "connect", Json::object({{"port", sim.path()}}));
        ASSERT_TRUE(answer.ok) << answer.text();
        sim.clear_received();
    }
    // Runs before the members are destroyed, so the handler still finds the backend and the
    // simulated tester in place.
    void TearDown() override { on_window_destroyed(f.backend()); }

    // Declared before the fixture so that it is destroyed after it: the port outlives whatever the
    // fixture still holds open on it.
    tester_sim::TesterSim sim;
    Fixture f;
};

// The shell's checks come first and the device link's bounds last; none of
// these calls sends a frame.
TEST_F(Connected, ArgumentErrorsSendNothing) {
    struct Case {
        const char* command;
        Json args;
        std::string answer;
    };
    // Keys are checked one after the other, each completely: sensitivity 300 is reported although
    // buzzer is "x", and -1 although buzzer is missing. A float is a wrong type even when whole
    // (3.0), while an integer outside 0 to 255 is a wrong value. 129 fits a u8 and fails at the
    // link's limit of 128. The upper end of "0..25" is excluded, so pin 24 is the last valid one,
    // and a single bad pin refuses the whole list.
    const Case cases[] = {
        {"set_config", {{"sensitivity", 2.5}, {"buzzer", 1}},
         "invalid args `sensitivity` for command `set_config`: invalid type: floating point `2.5`, expected u8"},
        {"set_config", {{"sensitivity", 3.0}, {"buzzer", 1}},
         "invalid args `sensitivity` for command `set_config`: invalid type: floating point `3.0`, expected u8"},
        {"set_config", {{"sensitivity", 300}, {"buzzer", "x"}},
         "invalid args `sensitivity` for command `set_config`: invalid value: integer `300`, expected u8"},
        {"set_config", {{"sensitivity", -1}},
         "invalid args `sensitivity` for command `set_config`: invalid value: integer `-1`, expected u8"},
        {"set_config", {{"sensitivity", 256}, {"buzzer", 1}},
         "invalid args `sensitivity` for command `set_config`: invalid value: integer `256`, expected u8"},
        {"set_config", {{"sensitivity", "10"}, {"buzzer", 1}},
         "invalid args `sensitivity` for command `set_config`: invalid type: string \"10\", expected u8"},
        {"set_config", {{"sensitivity", nullptr}, {"buzzer", 1}},
         "invalid args `sensitivity` for command `set_config`: invalid type: null, expected u8"},
        {"set_config", {{"sensitivity", true}, {"buzzer", 1}},
         "invalid args `sensitivity` for command `set_config`: invalid type: boolean `true`, expected u8"},
        {"set_config", {{"sensitivity", 10}}, "command set_config missing required key buzzer"},
        {"set_config", {{"sensitivity", 10}, {"buzzer", Json::array()}},
         "invalid args `buzzer` for command `set_config`: invalid type: sequence, expected u8"},
        {"set_config", {{"sensitivity", 129}, {"buzzer", 1}}, "invalid argument: sensitivity 129 > 128"},
        {"set_config", {{"sensitivity", 10}, {"buzzer", 101}}, "invalid argument: buzzer 101 > 100"},
        {"mes_button_cap", {{"pins", "x"}},
         "invalid args `pins` for command `mes_button_cap`: invalid type: string \"x\", expected a sequence"},
        {"mes_button_cap", {{"pins", Json::object()}},
         "invalid args `pins` for command `mes_button_cap`: invalid type: map, expected a sequence"},
        {"mes_button_cap", {{"pins", {1, 300}}},
         "invalid args `pins` for command `mes_button_cap`: invalid value: integer `300`, expected u8"},
        {"mes_button_cap", {{"pins", {1, 1.5}}},
         "invalid args `pins` for command `mes_button_cap`: invalid type: floating point `1.5`, expected u8"},
        {"mes_button_cap", {{"pin", {1}}}, "command mes_button_cap missing required key pins"},
        {"mes_button_cap", {{"pins", {3, 25}}}, "invalid argument: pin 25 out of range 0..25"},
        {"mes_button_cap", {{"pins", Json::array()}}, "invalid argument: pin list is empty"},
    };
    for (const auto& c : cases) {
        const auto answer = call(f.backend(), c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
        EXPECT_EQ(answer.value, c.answer) << c.args;
    }
    // One good request proves the link was listening all along.
    EXPECT_EQ(call(f.backend(), "idle").text(), "null");
    // The frame reaches the simulator asynchronously, hence the wait. Frames keep their order on
    // the port, so one sent by an earlier row would have arrived before this one and made the
    // count larger than 1.
    ASSERT_TRUE(sim.wait_received(1, test::FAULT_GUARD));
    const auto sent = sim.received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].endpoint, kx71r::Endpoint::Idle);
}

// Writing the placeholder would leave a real tester without firmware: a build
// without the image refuses after the checks, before it touches the tester.
TEST_F(Connected, UpdateFirmwareRefusesThePlaceholderImage) {
    if (!carried_firmware_image().placeholder) GTEST_SKIP() << "this build carries a real firmware image";
    // Drops the events of the connect in SetUp, so that the check for no events at the end covers
    // the update alone.
    f.app->settle_and_clear();
    const auto answer = call(f.backend(), "update_firmware");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string(FIRMWARE_IMAGE_MISSING_TEXT));
    EXPECT_TRUE(sim.received().empty());
    // The refusal must leave the connection stored and usable, unlike an update that fails later
    // and ends disconnected.
    EXPECT_TRUE(f.state->current_device());
    EXPECT_TRUE(f.state->connection_info());
    EXPECT_TRUE(f.app->events().empty());
}

}  // namespace
}  // namespace vedo
