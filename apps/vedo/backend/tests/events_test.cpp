// The page payloads of the event sink (raw frames, device events, connection
// states) as known-answer tables, and the sink's paths for errors and the end
// of a connection, against the log file and the state.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "kx71r/describe.hpp"
#include "kx71r/testing/temp_dir.hpp"
#include "support.hpp"
#include "tester_sim/tester_sim.hpp"
#include "vedo/events.hpp"
#include "vedo/identity.hpp"
#include "vedo/log.hpp"

namespace vedo {
namespace {

using namespace std::chrono_literals;
using kx71r::DeviceEvent;
using kx71r::Endpoint;
using kx71r::LinkEvent;
using test::Emitted;

// The process's log, from the first call on; its folder goes when the test
// program ends.
std::filesystem::path log_dir() {
    static const kx71r::testing::TempDir root("vedo-events-test");
    // The lambda runs on the first call alone, so tests can call log_dir() freely without starting
    // the log twice. root has to be declared first because the lambda builds on its path.
    static const std::filesystem::path dir = [] {
        auto d = root.path() / "logs";
        init_logging(d);
        return d;
    }();
    return dir;
}

// Reads the file anew at each call, so lines written since the last look are included. A file that
// can't be opened gives an empty text.
std::string log_text() {
    std::ifstream in(log_dir() / (std::string(PRODUCT_NAME) + ".log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Date and time vary, so they are matched by shape, while the target and level are fixed. The
// captured rest of the line must equal the message completely: for
// "[2025-03-07][14:05:09][kx71r_vedo_lib::events][WARN] gone" that is "gone". A message spread
// over several lines would not be found.
bool log_has_warn(const std::string& message) {
    const std::regex line("\\[\\d{4}-\\d{2}-\\d{2}\\]\\[\\d{2}:\\d{2}:\\d{2}\\]\\[kx71r_vedo_lib::events\\]\\[WARN\\] (.*)");
    std::istringstream in(log_text());
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line) && m[1] == message) return true;
    }
    return false;
}

// Fractions are cut off, not rounded: 999 µs gives 0, and 123 ms plus 900 µs stays at 123. The
// result is unsigned, so a time before the epoch is clamped to 0 instead of wrapping to a huge
// number.
TEST(UnixMillis, WholeMillisecondsAndNothingBeforeTheEpoch) {
    using std::chrono::system_clock;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_millis(epoch - 1h), 0u);
    EXPECT_EQ(unix_millis(epoch), 0u);
    EXPECT_EQ(unix_millis(epoch + 999us), 0u);
    EXPECT_EQ(unix_millis(epoch + 1ms), 1u);
    // 2025-03-07 14:05:09.123 UTC
    EXPECT_EQ(unix_millis(epoch + 1741356309s + 123ms + 900us), 1741356309123u);
}

TEST(RawFrameRecord, IdleRequestAsSentAndAReceivedConfirmation) {
    // The bytes are written out here, which pins the encoding itself: the same seven bytes appear
    // in decimal and in hex, 255 as FF and 209 as D1. The decoded text is taken from
    // describe_frame, so a change of its wording does not break this test.
    const kx71r::Frame idle{Endpoint::Idle, {}, kx71r::AckKind::AckRequest};
    EXPECT_EQ(dump_compact(raw_frame_record(idle, false, 1741356309123)),
              R"({"dir":"tx","ts":1741356309123,"bytes":[85,0,4,255,1,14,209],"hex":"55 00 04 FF 01 0E D1","decoded":)" +
                  dump_compact(Json(kx71r::describe_frame(idle))) + "}");

    // The flag true marks a received frame, "rx". The bytes are compared with encode_frame, so
    // this half checks the record and not the encoding.
    const kx71r::Frame confirm{Endpoint::Cfg, {0x80, 0x05}, kx71r::AckKind::AckConfirmation};
    const Json record = raw_frame_record(confirm, true, 0);
    EXPECT_EQ(record["dir"], "rx");
    EXPECT_EQ(record["bytes"].get<std::vector<std::uint8_t>>(), kx71r::encode_frame(confirm));
    EXPECT_EQ(record["hex"], kx71r::hex_bytes(kx71r::encode_frame(confirm)));
}

TEST(DeviceEventJson, EveryKind) {
    using kx71r::PairRecord;
    using kx71r::PinRecord;
    using kx71r::PinState;
    struct Case {
        DeviceEvent event;
        std::string json;
    };
    // Voltage drops and pins are signed 8-bit numbers, so 150 is shown as 150 - 256 = -106 and 200
    // as -56. Kinds without data have no payload key, but an empty list of pairs keeps its
    // payload. Acknowledged endpoints go out by name, unknown ones as a decimal number (0x10 as
    // 16).
    const Case cases[] = {
        {{DeviceEvent::Insert{}}, R"({"kind":"insert"})"},
        {{DeviceEvent::Remove{}}, R"({"kind":"remove"})"},
        {{DeviceEvent::CalibDone{}}, R"({"kind":"calib_done"})"},
        {{DeviceEvent::StaticMeasure{{}}}, R"({"kind":"static_measure","payload":{"pairs":[]}})"},
        {{DeviceEvent::StaticMeasure{{PairRecord{0, PinState::LED_A, 5, PinState::LED_C, static_cast<std::int8_t>(150), -56}}}},
         R"({"kind":"static_measure","payload":{"pairs":[{"pin_a":0,"state_a":"LED_A","pin_b":5,"state_b":"LED_C","vdrop_ab":-106,"vdrop_ba":-56}]}})"},
        {{DeviceEvent::ButtonMech{{PairRecord{3, PinState::COM, 4, PinState::BUT1, 1, -1}}}},
         R"({"kind":"button_mech","payload":{"pairs":[{"pin_a":3,"state_a":"COM","pin_b":4,"state_b":"BUT1","vdrop_ab":1,"vdrop_ba":-1}]}})"},
        {{DeviceEvent::ButtonCap{{PinRecord{static_cast<std::int8_t>(200), PinState::TCH0}, PinRecord{3, PinState::TCH1}}}},
         R"({"kind":"button_cap","payload":{"pins":[{"pin":-56,"state":"TCH0"},{"pin":3,"state":"TCH1"}]}})"},
        {{DeviceEvent::Ack{Endpoint::Idle}}, R"({"kind":"ack","payload":{"endpoint":"IDLE"}})"},
        {{DeviceEvent::Ack{Endpoint::BuzEr}}, R"({"kind":"ack","payload":{"endpoint":"BUZ_ER"}})"},
        {{DeviceEvent::Ack{Endpoint::BuzOk}}, R"({"kind":"ack","payload":{"endpoint":"BUZ_OK"}})"},
        {{DeviceEvent::Ack{Endpoint::Id}}, R"({"kind":"ack","payload":{"endpoint":"ID"}})"},
        {{DeviceEvent::Unknown{0x10, {}}}, R"({"kind":"unknown","payload":{"endpoint":16,"data":[]}})"},
        {{DeviceEvent::Unknown{0xFE, {0, 255}}}, R"({"kind":"unknown","payload":{"endpoint":254,"data":[0,255]}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_compact(device_event_json(c.event)), c.json);
}

TEST(ConnectionStateJson, AbsentValuesOmitTheirKeys) {
    using S = ConnectionState;
    struct Case {
        S state;
        std::string json;
    };
    // Reason and port disappear when absent, but the serial number inside info stays as null. Page
    // code that reads these payloads has to cope with both forms.
    const Case cases[] = {
        {{S::Disconnected{}}, R"({"state":"disconnected"})"},
        {{S::Disconnected{"the device was disconnected (hang-up)"}},
         R"J({"state":"disconnected","reason":"the device was disconnected (hang-up)"})J"},
        {{S::Connecting{}}, R"({"state":"connecting"})"},
        {{S::Connecting{"/dev/ttyACM0"}}, R"({"state":"connecting","port":"/dev/ttyACM0"})"},
        {{S::Connected{ConnectionInfo{"COM5", {1, 2, 0}, std::nullopt}}},
         R"({"state":"connected","info":{"port":"COM5","firmware":{"major":1,"minor":2,"patch":0},"serial_number":null}})"},
    };
    test::RecordingApp app;
    for (const auto& c : cases) {
        EXPECT_EQ(dump_compact(connection_state_json(c.state)), c.json);
        emit_connection_state(app, c.state);
        // The recorder is shared by the rows, so the last event is the one just emitted. It must
        // carry the same text that connection_state_json gives.
        EXPECT_EQ(app.events().back(), (Emitted{"connection-state", c.json}));
    }
}

// A port path is arbitrary bytes, but JSON text must be UTF-8, and a strict dump would throw and
// lose the event. Each bad byte becomes one U+FFFD (EF BF BD), so FF FE gives two of them.
TEST(Payloads, InvalidUtf8IsReplacedNotThrown) {
    const ConnectionState state{ConnectionState::Connecting{std::string("/dev/tty\xFF\xFE")}};
    EXPECT_EQ(dump_compact(connection_state_json(state)), "{\"state\":\"connecting\",\"port\":\"/dev/tty\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(EventSink, ErrorsAreLoggedAndReported) {
    // Logging has to be running before the sink writes its warning, or the line would be missing
    // from the file.
    log_dir();
    test::Fixture f;
    auto sink = make_event_sink(f.backend(), "/dev/ttyTEST1");
    (*sink)(LinkEvent{LinkEvent::Error{"frame error: CRC mismatch"}});
    EXPECT_EQ(f.app->events(), (std::vector<Emitted>{{"device-error", R"({"message":"frame error: CRC mismatch"})"}}));
    // The log line is prefixed with the port in brackets; the page gets the bare message.
    EXPECT_TRUE(log_has_warn("[/dev/ttyTEST1] frame error: CRC mismatch")) << log_text();
}

TEST(EventSink, FramesAndDeviceEventsBecomePageEvents) {
    test::Fixture f;
    auto sink = make_event_sink(f.backend(), "/dev/ttyTEST2");
    // The sink stamps the frame with the current time, which can't be known in advance. Taking the
    // clock before and after gives the bounds for ts, and the raw frame is therefore checked field
    // by field while the device event is compared whole.
    const auto before = unix_millis(std::chrono::system_clock::now());
    (*sink)(LinkEvent{LinkEvent::RawFrame{kx71r::Frame{Endpoint::Idle, {}, kx71r::AckKind::AckRequest}, false}});
    (*sink)(LinkEvent{LinkEvent::Device{DeviceEvent{DeviceEvent::Insert{}}}});
    const auto after = unix_millis(std::chrono::system_clock::now());

    const auto events = f.app->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "raw-frame");
    const Json record = Json::parse(events[0].payload);
    EXPECT_EQ(record["dir"], "tx");
    EXPECT_GE(record["ts"].get<std::uint64_t>(), before);
    EXPECT_LE(record["ts"].get<std::uint64_t>(), after);
    EXPECT_EQ(events[1], (Emitted{"device-event", R"({"kind":"insert"})"}));
}

// The end of a stored connection found by its reader: logged, the state
// cleared, "disconnected" with the reason. A later end of a connection that
// is no longer stored changes nothing but is still reported.
TEST(EventSink, EndOfConnectionClearsOnlyItsOwnDevice) {
    log_dir();
    test::Fixture f;
    tester_sim::TesterSim sim;
    // The sink is handed over at opening, before the device is stored. The test then stores it by
    // hand, without going through the connect command.
    auto opened = f.link.open(sim.path(), make_event_sink(f.backend(), sim.path()));
    ASSERT_TRUE(opened) << opened.error().message();
    auto device = std::make_shared<const kx71r::Device>(std::move(opened).value());
    (void)f.state->set_connected(device, ConnectionInfo{sim.path(), device->version(), std::nullopt});
    f.app->clear();

    sim.hang_up();
    // The reader notices the hang-up on its own thread, hence the wait. After it the state and the
    // log are checked without waiting again, so the sink must log and clear the state before it
    // emits the event.
    ASSERT_TRUE(f.app->wait_for_count("connection-state", 1));
    const auto states = f.app->named("connection-state");
    const Json payload = Json::parse(states[0].payload);
    ASSERT_EQ(payload.size(), 2u);
    EXPECT_EQ(payload["state"], "disconnected");
    // The wording of the reason is left open; it just has to be non-empty and the same in the
    // event and in the log.
    const std::string reason = payload["reason"];
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(f.state->current_device(), nullptr);
    EXPECT_FALSE(f.state->connection_info());
    EXPECT_TRUE(log_has_warn("[" + sim.path() + "] disconnected: " + reason)) << log_text();
    device->close();

    // Another connection is stored now; the old port's late end leaves it.
    tester_sim::TesterSim other;
    auto second = f.link.open(other.path(), make_event_sink(f.backend(), other.path()));
    ASSERT_TRUE(second);
    auto second_device = std::make_shared<const kx71r::Device>(std::move(second).value());
    (void)f.state->set_connected(second_device, ConnectionInfo{other.path(), second_device->version(), std::nullopt});
    f.app->clear();
    // This sink is made for the first port while the second one is stored. Calling it by hand
    // makes the late end happen at a known moment instead of depending on a reader thread.
    auto late = make_event_sink(f.backend(), sim.path());
    (*late)(LinkEvent{LinkEvent::Disconnected{"late"}});
    EXPECT_EQ(f.state->current_device(), second_device);
    EXPECT_EQ(f.app->named("connection-state").back().payload, R"({"state":"disconnected","reason":"late"})");
    second_device->close();
}

// The state holds the device, and the device's reader holds the sink. An owning pointer from the
// sink back to the state would close that circle and keep all three alive, so the state must
// expire here while the sink still exists.
TEST(EventSink, DoesNotKeepTheStateAlive) {
    test::Fixture f;
    auto sink = make_event_sink(f.backend(), "/dev/ttyTEST3");
    std::weak_ptr<AppState> weak = f.state;
    f.state.reset();
    EXPECT_TRUE(weak.expired());
    (*sink)(LinkEvent{LinkEvent::Disconnected{"gone"}});
    // With the state gone there is nothing to clear, but the end is still reported to the page.
    EXPECT_EQ(f.app->events().back().payload, R"({"state":"disconnected","reason":"gone"})");
}

}  // namespace
}  // namespace vedo
