// What the page is told of the tester's bytes when the line misbehaves: a
// frame cut by a quiet gap, and a flood from a simulated tester whose process
// (this test's) is held up again and again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_process.hpp"
#include "kx71r/frame.hpp"
#include "kx71r/testing/process_pauser.hpp"
#include "tester_sim/tester_sim.hpp"

namespace testhost_test {
namespace {

bool is_event(const Event& e, const std::string& name) { return e.json.value("event", "") == name; }

std::size_t count_kind(const std::vector<Event>& events, const std::string& kind) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
        return is_event(e, "device-event") && e.json["payload"].value("kind", "") == kind;
    }));
}

class TestHostLink : public HostFixture {
protected:
    void connect() {
        start({"--tester", sim_.path()});
        const std::string answer = invoke(port_, "connect", R"({"port":)" + Json(sim_.path()).dump() + "}").body;
        ASSERT_EQ(Json::parse(answer).value("ok", false), true) << answer;
    }

    tester_sim::TesterSim sim_;
};

// A static result whose bytes stop halfway for longer than the quiet gap:
// the page gets a device error that says so and the log a warning, never a
// result, and the tester's later frames come through as before.
TEST_F(TestHostLink, AFrameCutByAQuietGapIsADeviceErrorAndAWarning) {
    start({"--tester", sim_.path()});
    EventStream stream(port_);
    ASSERT_TRUE(stream.subscribed());
    const std::string answer = invoke(port_, "connect", R"({"port":)" + Json(sim_.path()).dump() + "}").body;
    ASSERT_EQ(Json::parse(answer).value("ok", false), true) << answer;
    // The identify's acknowledgement reaches the stream from the link's
    // reader, which a loaded machine can hold until after the connect's
    // answer: everything of the connect is in once it and the connected
    // state are.
    const std::string id_ack = R"({"event":"device-event","payload":{"kind":"ack","payload":{"endpoint":"ID"}}})";
    const auto connected = stream.wait_until([&](const std::vector<Event>& all) {
        const auto is_connected = [](const Event& e) {
            return is_event(e, "connection-state") && e.json["payload"].value("state", "") == "connected";
        };
        return std::any_of(all.begin(), all.end(), [&](const Event& e) { return e.text == id_ack; }) &&
               std::any_of(all.begin(), all.end(), is_connected);
    });
    const auto mark = static_cast<std::ptrdiff_t>(connected.size());
    const kx71r::Bytes result = kx71r::encode_frame(
        {kx71r::Endpoint::OnStaticMes, tester_sim::encode_pairs(tester_sim::static_pairs()), kx71r::AckKind::NoAck});
    const std::string report = fmt::format("incomplete frame (9 of {} bytes) before a quiet gap", result.size());
    const std::string device_error = R"({"event":"device-error","payload":{"message":)" + Json(report).dump() + "}}";

    sim_.send_raw(kx71r::Bytes(result.begin(), result.begin() + 9));
    stream.wait_until([&](const std::vector<Event>& all) {
        return std::any_of(all.begin(), all.end(), [&](const Event& e) { return e.text == device_error; });
    });
    sim_.send_raw(kx71r::Bytes(result.begin() + 9, result.end()));
    sim_.send_insert();
    const auto all = stream.wait_until([](const std::vector<Event>& so_far) { return count_kind(so_far, "insert") == 1; });
    ASSERT_GE(static_cast<std::ptrdiff_t>(all.size()), mark);
    const std::vector<Event> events(all.begin() + mark, all.end());
    ASSERT_FALSE(events.empty());

    std::vector<std::string> seen;
    for (const auto& e : events) seen.push_back(e.json.value("event", "") + " " + e.json["payload"].value("kind", ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"device-error ", "raw-frame ", "device-event insert"}));
    EXPECT_EQ(events.front().text, device_error);

    stop_host(SIGTERM);
    const std::string out = read_text(work_.path() / "stdout.txt");
    EXPECT_NE(out.find(fmt::format("[kx71r_vedo_lib::events][WARN] [{}] {}", sim_.path(), report)), std::string::npos)
        << out;
}

// The simulated tester writes in the test's own process: held up there, it
// must never leave half a frame on the line for the host to give up. Large
// numbered frames, many times what the pseudo-terminal holds, while the test
// is stopped for 150 ms every 200 ms: each arrives once, in order, whole,
// and nothing is reported lost.
TEST_F(TestHostLink, EveryFrameArrivesWhileTheTestsOwnProcessIsHeldUp) {
    connect();
    EventStream stream(port_);
    ASSERT_TRUE(stream.subscribed());
    constexpr int FRAMES = 150;
    {
        const kx71r::testing::ProcessPauser pauser(150ms, 200ms);
        for (int i = 0; i < FRAMES; ++i) {
            kx71r::Bytes data(1000, 0x5A);
            data[0] = static_cast<std::uint8_t>(i >> 8);
            data[1] = static_cast<std::uint8_t>(i & 0xFF);
            sim_.send_frame({0x10, std::move(data), kx71r::AckKind::NoAck});
        }
        stream.wait_until(
            [](const std::vector<Event>& all) {
                return count_kind(all, "unknown") == FRAMES ||
                       std::any_of(all.begin(), all.end(), [](const Event& e) { return is_event(e, "device-error"); });
            },
            180s);
        // A flood that came through without a pause proves nothing here.
        EXPECT_GE(pauser.stops(), 3u);
    }
    std::vector<int> numbers;
    for (const auto& e : stream.events()) {
        EXPECT_FALSE(is_event(e, "device-error")) << e.text;
        if (is_event(e, "device-event") && e.json["payload"].value("kind", "") == "unknown") {
            const Json& data = e.json["payload"]["payload"]["data"];
            ASSERT_EQ(data.size(), 1000u);
            numbers.push_back(data[0].get<int>() * 256 + data[1].get<int>());
        }
    }
    std::vector<int> expected(FRAMES);
    for (int i = 0; i < FRAMES; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(numbers, expected);
}

}  // namespace
}  // namespace testhost_test
