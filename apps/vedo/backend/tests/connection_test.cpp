// The connection commands against simulated testers and a scripted port
// listing: every outcome of connect with its page events and answer,
// disconnect, the end of a connection, and overlapping connection commands.
#include <algorithm>
#include <mutex>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "kx71r/ports.hpp"
#include "support.hpp"
#include "tester_sim/tester_sim.hpp"
#include "vedo/commands.hpp"
#include "vedo/events.hpp"

namespace vedo {
namespace {

using namespace std::chrono_literals;
using kx71r::testing::FAULT_GUARD;
using test::call;
using test::Emitted;
using test::Fixture;
using test::tester_port;

// The two names differ only in a and b, so their order is known: a listing that gives B before A
// and still expects the attempts A, B shows that candidates are tried in path order, not in
// listing order.
constexpr const char* MISSING_A = "/dev/a-vedo-test-missing";
constexpr const char* MISSING_B = "/dev/b-vedo-test-missing";
const std::string PERMISSION_TAIL = " (Linux: install the KX71R udev rule or add your user to the dialout group)";

// The machine's listing and the test's opener replaced for one test: a
// scripted listing, ports that refuse for lack of permission, and a record of
// every open (device copies share the connection, so the test can see
// whether a connection was closed).
class Scripted : public ::testing::Test {
protected:
    // Both hooks capture this fixture, so they may stay installed only as long as it lives;
    // TearDown replaces them. They can run on the thread of an asynchronous command, which is why
    // what they share with the test body is read and written under mu.
    void SetUp() override {
        kx71r::set_port_lister([this]() -> kx71r::Result<std::vector<kx71r::RawPort>, kx71r::DeviceError> {
            std::lock_guard lock(mu);
            // A scripted error wins over the listing, so a test can switch to a failing listing
            // without emptying the other one first.
            if (listing_error) return kx71r::Err(kx71r::DeviceError(*listing_error));
            return listing;
        });
        set_device_opener([this](const std::string& port, kx71r::EventSink sink)
                              -> kx71r::Result<kx71r::Device, kx71r::DeviceError> {
            {
                std::lock_guard lock(mu);
                // The attempt is recorded before the refusal is decided, so a refused port also
                // counts as tried. With MISSING_A and MISSING_B both refused, the record reads A,
                // B.
                tried.push_back(port);
                if (refused.count(port)) return kx71r::Err(kx71r::DeviceError(kx71r::DeviceError::PermissionDenied{port}));
            }
            // The real open runs with mu released, so overlapping commands and tried_ports() are
            // not held up by it. A failed open leaves its name in tried but adds nothing to
            // opened_devices.
            auto opened = f.link.open(port, std::move(sink));
            if (opened) {
                std::lock_guard lock(mu);
                opened_devices.push_back(opened.value());
            }
            return opened;
        });
    }
    // The backend gives up its device first, then the recorded copies are closed, including those
    // of connections a test displaced. The hooks go last, but still before the members they
    // capture are destroyed.
    void TearDown() override {
        on_window_destroyed(f.backend());
        for (const auto& d : opened_devices) d.close();
        set_device_opener(f.opener());
        kx71r::set_port_lister({});
    }

    void list(std::vector<kx71r::RawPort> ports) {
        std::lock_guard lock(mu);
        listing = std::move(ports);
    }
    std::vector<std::string> tried_ports() {
        std::lock_guard lock(mu);
        return tried;
    }
    // Connection-state payloads in order.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& e : f.app->named("connection-state")) out.push_back(e.payload);
        return out;
    }
    // Asks the connection itself by trying an identify exchange. Only NotConnected counts as
    // closed; a reply or another error, such as a timeout, reads as still open. On an open
    // connection this is real traffic, so a check of what the tester received or what the page saw
    // belongs before it.
    static bool is_closed(const kx71r::Device& d) {
        auto reply = d.identify();
        return !reply && reply.error().is<kx71r::DeviceError::NotConnected>();
    }

    std::mutex mu;
    std::vector<kx71r::RawPort> listing;
    std::optional<kx71r::DeviceError> listing_error;
    std::set<std::string> refused;
    std::vector<std::string> tried;
    // Copies of the devices, not of the backend's handles. They do not hold up a disconnect that
    // waits for the handle's release, but they do keep the underlying port open until they are
    // dropped.
    std::vector<kx71r::Device> opened_devices;
    // Declared last, so it is destroyed first, while the mutex, the script and the records used by
    // the hooks still exist.
    Fixture f;
};

// Spells out the expected JSON as text, so key order and the explicit null are checked too. For
// "/dev/x" without a serial number it gives
// {"port":"/dev/x","firmware":{"major":1,"minor":2,"patch":0},"serial_number":null}. The version
// is fixed at 1.2.0, so it fits only a simulator whose version was left alone.
std::string info_json(const std::string& port, const char* serial = nullptr) {
    return R"({"port":)" + dump_compact(Json(port)) + R"(,"firmware":{"major":1,"minor":2,"patch":0},"serial_number":)" +
           (serial ? dump_compact(Json(serial)) : std::string("null")) + "}";
}

TEST_F(Scripted, ExplicitPortConnectsWithTheIdentifyExchangeShown) {
    tester_sim::TesterSim sim;
    // The serial number reaches the answer through this listing entry, matched by path; the caller
    // of connect passes only the port.
    list({tester_port(sim.path(), "SN-0042")});
    const auto answer = call(f.backend(), "connect", Json::object({{"port", sim.path()}}));
    ASSERT_TRUE(answer.ok) << answer.text();
    EXPECT_EQ(answer.text(), info_json(sim.path(), "SN-0042"));

    // Five events are due: connecting, the sent frame, the received frame, the acknowledge and
    // connected. The answer can arrive before the last of them, so the test waits before it takes
    // its snapshot.
    ASSERT_TRUE(f.app->wait_until([](const auto& all) { return all.size() >= 5; }));
    f.app->wait_for_identify_ack();
    const auto events = f.app->events();
    const std::string connecting = R"({"state":"connecting","port":)" + dump_compact(Json(sim.path())) + "}";
    const std::string connected = R"({"state":"connected","info":)" + info_json(sim.path(), "SN-0042") + "}";
    EXPECT_EQ(f.app->named("connection-state"),
              (std::vector<Emitted>{{"connection-state", connecting}, {"connection-state", connected}}));
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.front().payload, connecting);
    // Then the identify request and its reply, before "connected"; the
    // reply's "ack" may come before or after it.
    std::vector<std::string> exchange;
    // Collects directions only up to "connected", so a frame emitted after it would be absent from
    // the list and fail the comparison below.
    for (const auto& e : events) {
        if (e.event == "raw-frame") exchange.push_back(Json::parse(e.payload)["dir"]);
        if (e.payload == connected) break;
    }
    // The sent and the received frame may be recorded in either order; sorting makes the check
    // depend on their presence alone.
    std::sort(exchange.begin(), exchange.end());
    EXPECT_EQ(exchange, (std::vector<std::string>{"rx", "tx"}));
    EXPECT_EQ(std::count(events.begin(), events.end(), Emitted{"device-event", std::string(test::IDENTIFY_ACK)}), 1);
    EXPECT_EQ(call(f.backend(), "get_connection").text(), answer.text());
}

TEST_F(Scripted, ExplicitPortInOtherLetterCaseHasNoSerialNumber) {
    tester_sim::TesterSim sim;
    std::string upper = sim.path();
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Only the upper-case spelling is listed. The explicit port is still opened as given, but the
    // lookup of its serial number compares exactly, so the answer carries null.
    list({tester_port(upper, "SN-1")});
    const auto answer = call(f.backend(), "connect", Json::object({{"port", sim.path()}}));
    EXPECT_EQ(answer.text(), info_json(sim.path()));
}

// Every failing outcome: "connecting", then "disconnected" with the message
// as the reason, then the error object; nothing is stored.
TEST_F(Scripted, FailedConnectOutcomes) {
    const std::string permission_a = "permission denied opening " + std::string(MISSING_A) + PERMISSION_TAIL;
    struct Case {
        const char* name;
        // No value means auto-detection: the "port" key is then left out of the arguments, and the
        // "connecting" event is expected without it as well.
        std::optional<std::string> port;
        std::vector<kx71r::RawPort> listing;
        std::optional<kx71r::DeviceError> listing_error;
        std::set<std::string> refused;
        std::string kind;
        std::string message;  // a regular expression
        // Set for the permission outcomes alone. Without a value the answer must lack the "path"
        // key altogether, not carry a null.
        std::optional<std::string> path;
        std::vector<std::string> tried;
    };
    // The pattern must match the whole message, so literal parentheses are escaped here and in the
    // cases below.
    const std::string enoent = R"(serial port error: No such file or directory \(os error 2\))";
    // The cases fix how auto-detection sums up its failures. Ports that are not testers are
    // skipped: B, ttyS0, A leads to the attempts A, B, and their errors are joined in that order
    // with "; ". A permission error outranks other errors even when it comes later, and of two
    // permission errors the first is reported. A failing listing ends the command before any open.
    const Case cases[] = {
        {"auto-detection with no tester port", std::nullopt,
         {kx71r::RawPort{"/dev/ttyS0", std::nullopt}}, std::nullopt, {},
         "not_found", R"(no KX71R device found \(no serial port with USB id 1FC9:82A3\))", std::nullopt, {}},
        {"auto-detection with an empty listing", std::nullopt, {}, std::nullopt, {},
         "not_found", R"(no KX71R device found \(no serial port with USB id 1FC9:82A3\))", std::nullopt, {}},
        {"auto-detection, two failing candidates", std::nullopt,
         {tester_port(MISSING_B), kx71r::RawPort{"/dev/ttyS0", std::nullopt}, tester_port(MISSING_A)}, std::nullopt, {},
         "not_found",
         "no KX71R device found \\(" + std::string(MISSING_A) + ": " + enoent + "; " + MISSING_B + ": " + enoent + "\\)",
         std::nullopt, {MISSING_A, MISSING_B}},
        {"auto-detection, other then permission", std::nullopt, {tester_port(MISSING_A), tester_port(MISSING_B)},
         std::nullopt, {MISSING_B}, "permission",
         "permission denied opening " + std::string(MISSING_B) + " \\(Linux: install the KX71R udev rule or add your user to the dialout group\\)",
         MISSING_B, {MISSING_A, MISSING_B}},
        {"auto-detection, two permission errors: the first wins", std::nullopt,
         {tester_port(MISSING_A), tester_port(MISSING_B)}, std::nullopt, {MISSING_A, MISSING_B}, "permission",
         "permission denied opening " + std::string(MISSING_A) + " .*", MISSING_A, {MISSING_A, MISSING_B}},
        {"auto-detection, the listing fails", std::nullopt, {},
         kx71r::DeviceError(kx71r::DeviceError::Serial{kx71r::DeviceError::SerialKind::Other, "sysfs unreadable"}), {},
         "other", "serial port error: sysfs unreadable", std::nullopt, {}},
        {"explicit port that does not exist", std::string(MISSING_A), {}, std::nullopt, {}, "other", enoent,
         std::nullopt, {MISSING_A}},
        {"explicit port refused", std::string(MISSING_A), {}, std::nullopt, {MISSING_A}, "permission",
         "permission denied opening " + std::string(MISSING_A) + " .*", MISSING_A, {MISSING_A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the events, the script and the record of attempts are
        // reset each time; otherwise a later case would see the attempts of an earlier one.
        f.app->clear();
        {
            std::lock_guard lock(mu);
            listing = c.listing;
            listing_error = c.listing_error;
            refused = c.refused;
            tried.clear();
        }
        Json args = Json::object();
        if (c.port) args["port"] = *c.port;
        const auto answer = call(f.backend(), "connect", args);
        ASSERT_FALSE(answer.ok);
        ASSERT_TRUE(answer.value.is_object()) << answer.text();

        // The message is matched against the pattern first and then reused as it came, so the
        // whole answer and the "disconnected" reason can be compared as exact text. This also
        // proves that both carry the same wording.
        const std::string message = answer.value.value("message", "");
        EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << message;
        Json expected = Json::object();
        expected["can_fix"] = false;
        expected["kind"] = c.kind;
        expected["message"] = message;
        if (c.path) expected["path"] = *c.path;
        EXPECT_EQ(answer.text(), dump_compact(expected));

        Json connecting = Json::object({{"state", "connecting"}});
        if (c.port) connecting["port"] = *c.port;
        EXPECT_EQ(states(), (std::vector<std::string>{
                                dump_compact(connecting),
                                dump_compact(Json::object({{"state", "disconnected"}, {"reason", message}}))}));
        EXPECT_EQ(tried_ports(), c.tried);
        // Each case starts from an empty state, so this shows that a failure stores nothing; it
        // says nothing about a connection that existed before.
        EXPECT_FALSE(f.state->connection_info());
    }
}

TEST_F(Scripted, PermissionOnTheFirstCandidateThenSuccessOnTheSecond) {
    tester_sim::TesterSim sim;
    // The missing name is expected to sort before the simulator's path, so the refused candidate
    // comes first. Its permission error must not end the search, and once a later candidate works
    // it appears in neither the answer nor the events.
    list({tester_port(MISSING_A), tester_port(sim.path())});
    refused = {MISSING_A};
    // An explicit null port is treated like a missing one: auto-detection runs, and the
    // "connecting" event below has no "port" key.
    const auto answer = call(f.backend(), "connect", Json::object({{"port", nullptr}}));
    ASSERT_TRUE(answer.ok) << answer.text();
    EXPECT_EQ(answer.text(), info_json(sim.path()));
    EXPECT_EQ(tried_ports(), (std::vector<std::string>{MISSING_A, sim.path()}));
    const auto s = states();
    EXPECT_EQ(s, (std::vector<std::string>{R"({"state":"connecting"})",
                                           R"({"state":"connected","info":)" + info_json(sim.path()) + "}"}));
}

TEST_F(Scripted, TheFirstWorkingCandidateWinsAndTheRestAreNeverOpened) {
    tester_sim::TesterSim first;
    tester_sim::TesterSim second;
    list({tester_port(first.path()), tester_port(second.path())});
    const auto answer = call(f.backend(), "connect");
    ASSERT_TRUE(answer.ok) << answer.text();
    EXPECT_EQ(tried_ports().size(), 1u);
    // The simulators' paths may sort either way, so the test does not say which one wins. The !=
    // acts as an exclusive or: exactly one of the two testers has received something.
    EXPECT_TRUE(first.received().empty() != second.received().empty());
}

TEST_F(Scripted, ConnectWhileConnectedClosesTheOldConnectionSilently) {
    tester_sim::TesterSim a;
    tester_sim::TesterSim b;
    ASSERT_TRUE(call(f.backend(), "connect", Json::object({{"port", a.path()}})).ok);
    // A copy of the connection, not of the handle: connect waits until every
    // copy of the old handle is gone.
    const kx71r::Device old = *f.state->current_device();
    f.app->settle_and_clear();
    ASSERT_TRUE(call(f.backend(), "connect", Json::object({{"port", b.path()}})).ok);
    EXPECT_TRUE(is_closed(old));
    // Two events and no more: the displaced connection gets no "disconnected" of its own, since
    // the page would otherwise take the new connection for lost.
    const auto s = states();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(Json::parse(s[0])["state"], "connecting");
    EXPECT_EQ(Json::parse(s[1])["state"], "connected");
    EXPECT_EQ(f.state->connection_info()->port, b.path());
}

TEST_F(Scripted, DisconnectWithAndWithoutADevice) {
    tester_sim::TesterSim sim;
    ASSERT_TRUE(call(f.backend(), "connect", Json::object({{"port", sim.path()}})).ok);
    // A copy of the connection, not of the handle, as above.
    const kx71r::Device device = *f.state->current_device();
    f.app->settle_and_clear();
    EXPECT_EQ(call(f.backend(), "disconnect").text(), "null");
    EXPECT_TRUE(is_closed(device));
    EXPECT_FALSE(f.state->connection_info());
    EXPECT_EQ(f.state->current_device(), nullptr);
    EXPECT_EQ(f.app->events(), (std::vector<Emitted>{{"connection-state", R"({"state":"disconnected"})"}}));

    f.app->clear();
    // With nothing connected the command still succeeds and still emits "disconnected", so the
    // page can rely on the event whatever the state was.
    EXPECT_EQ(call(f.backend(), "disconnect").text(), "null");
    EXPECT_EQ(f.app->events(), (std::vector<Emitted>{{"connection-state", R"({"state":"disconnected"})"}}));
}

// The tester goes away: the page hears it once, the state forgets it, and
// the device commands then find no device.
TEST_F(Scripted, EndOfTheConnectionFoundByTheReader) {
    tester_sim::TesterSim sim;
    ASSERT_TRUE(call(f.backend(), "connect", Json::object({{"port", sim.path()}})).ok);
    f.app->settle_and_clear();
    sim.hang_up();
    // The loss is noticed by the reader on its own time, not by a command, so the test has to wait
    // for the event before it looks at the state.
    ASSERT_TRUE(f.app->wait_for_count("connection-state", 1));
    const Json state = Json::parse(states().at(0));
    EXPECT_EQ(state["state"], "disconnected");
    // Unlike a disconnect the user asked for, a lost connection carries a reason. Its wording is
    // left open here.
    EXPECT_TRUE(state.contains("reason"));
    EXPECT_EQ(call(f.backend(), "get_connection").text(), "null");
    EXPECT_EQ(call(f.backend(), "mes_static").value, "device is not connected");
}

// Overlapping connection commands run one after the other, in whatever
// order they arrive: whatever a later one displaces is closed, so no
// connection is left open but the one stored, and each command's events
// stay together.
TEST_F(Scripted, OverlappingConnectionCommandsLeaveNoStrayConnection) {
    tester_sim::TesterSim a;
    tester_sim::TesterSim b;
    // The order in which the three commands get their turn is not fixed, so several rounds give
    // different orders a chance to occur. The checks below must therefore hold for each possible
    // order.
    for (int round = 0; round < 5; ++round) {
        f.app->clear();
        auto first = test::call_async(f.backend(), "connect", Json::object({{"port", a.path()}}));
        auto second = test::call_async(f.backend(), "connect", Json::object({{"port", b.path()}}));
        auto third = test::call_async(f.backend(), "disconnect");
        // The waits are bounded, so a command that never gets its turn fails the test instead of
        // blocking it in get().
        ASSERT_EQ(first.wait_for(FAULT_GUARD), std::future_status::ready);
        ASSERT_EQ(second.wait_for(FAULT_GUARD), std::future_status::ready);
        ASSERT_EQ(third.wait_for(FAULT_GUARD), std::future_status::ready);
        const auto first_answer = first.get();
        const auto second_answer = second.get();
        EXPECT_TRUE(first_answer.ok) << first_answer.text();
        EXPECT_TRUE(second_answer.ok) << second_answer.text();
        EXPECT_EQ(third.get().text(), "null");

        const DeviceHandle stored = f.state->current_device();
        {
            std::lock_guard lock(mu);
            std::size_t still_open = 0;
            for (const auto& d : opened_devices) {
                if (!is_closed(d)) ++still_open;
            }
            // With the order a, b, disconnect nothing is stored and both connections must be
            // closed; with a, disconnect, b only b is stored and open. Counting over all devices
            // opened in the round finds a displaced connection that was forgotten.
            EXPECT_EQ(still_open, stored ? 1u : 0u);
        }
        if (stored) {
            EXPECT_FALSE(is_closed(*stored));
        }
        std::vector<std::string> kinds;
        for (const auto& s : states()) kinds.push_back(Json::parse(s)["state"]);
        // Two events for each of the two connects and one for the disconnect, 2 + 2 + 1 = 5. A
        // displaced connection adds none.
        ASSERT_EQ(kinds.size(), 5u);
        // The inner ++i consumes the partner of "connecting", so the two must be neighbours. For
        // connecting, connected, disconnected, connecting, connected the loop visits 0, 2 and 3.
        // Should "connecting" come last, at() throws instead of reading past the end.
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            if (kinds[i] == "connecting") {
                EXPECT_EQ(kinds.at(++i), "connected");
            } else {
                EXPECT_EQ(kinds[i], "disconnected");
            }
        }
        // The last event the page heard must agree with what is stored, or the page would show a
        // state the backend is not in.
        EXPECT_EQ(stored != nullptr, kinds.back() == "connected");
        on_window_destroyed(f.backend());
        // Our copies keep the ports open (and locked) until released.
        std::lock_guard lock(mu);
        opened_devices.clear();
    }
}

// A port name with a NUL in it is refused before anything is opened or
// closed: the system would open the name up to the NUL (here another
// tester), and the rest would follow into the events, the state and the log.
TEST_F(Scripted, PortNameWithANulIsRefusedBeforeAnythingIsTouched) {
    tester_sim::TesterSim sim;
    tester_sim::TesterSim other;
    ASSERT_TRUE(call(f.backend(), "connect", Json::object({{"port", sim.path()}})).ok);
    f.app->settle_and_clear();
    const auto connected = f.state->connection_info();
    // Built with a length, because a string made from the literal "\0" would end at the NUL and be
    // empty.
    const std::string nul(1, '\0');
    // The NUL stands in the middle, at the end, at the start and alone, so a check that looks at
    // one position only would not pass.
    const std::string names[] = {other.path() + nul + "junk", other.path() + nul, nul + other.path(), nul};
    for (const std::string& name : names) {
        const auto answer = call(f.backend(), "connect", Json::object({{"port", name}}));
        EXPECT_FALSE(answer.ok) << answer.text();
        EXPECT_EQ(answer.value, "invalid argument: port name contains a NUL character") << answer.text();
    }
    // The single entry comes from the first connect; none of the refused names reached the opener.
    EXPECT_EQ(tried_ports(), std::vector<std::string>{sim.path()});
    EXPECT_TRUE(other.received().empty());
    EXPECT_TRUE(f.app->events().empty());
    EXPECT_EQ(f.state->connection_info(), connected);
    // The ping shows that the old connection is not just still stored but still works after the
    // refusals.
    EXPECT_EQ(call(f.backend(), "ping").text(), R"({"major":1,"minor":2,"patch":0})");
}

TEST_F(Scripted, ListPortsWritesEveryKeyWithNullForAbsentValues) {
    // The quote inside the serial number checks that device text is escaped on its way into the
    // JSON.
    kx71r::RawPort usb = tester_port("/dev/ttyACM0", "SN\"1");
    usb.usb->manufacturer = "Tessolux";
    usb.usb->product = "KX71R";
    // The plain port is listed first but comes second in the answer, so the listing order is not
    // what decides. The ids are written in decimal: 1FC9 is 8137 and 82A3 is 33443.
    list({kx71r::RawPort{"/dev/ttyS0", std::nullopt}, usb});
    EXPECT_EQ(call(f.backend(), "list_ports").text(),
              R"([{"path":"/dev/ttyACM0","vid":8137,"pid":33443,"serial_number":"SN\"1","manufacturer":"Tessolux","product":"KX71R","interface":2,"is_kx71r":true},)"
              R"({"path":"/dev/ttyS0","vid":null,"pid":null,"serial_number":null,"manufacturer":null,"product":null,"interface":null,"is_kx71r":false}])");
    {
        std::lock_guard lock(mu);
        listing_error = kx71r::DeviceError(kx71r::DeviceError::Serial{kx71r::DeviceError::SerialKind::Other, "boom"});
    }
    // The error is a plain string here, unlike the object with "kind" and "message" that a failing
    // connect answers.
    const auto failed = call(f.backend(), "list_ports");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "serial port error: boom");
    EXPECT_TRUE(tried_ports().empty());
}

TEST_F(Scripted, InstallUdevRuleAlwaysFails) {
    const auto answer = call(f.backend(), "install_udev_rule");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "installing a udev rule only makes sense on Linux");
}

// ------------------------------------------------------------ the port let go

// disconnect, and connect that displaces a connection, answer only once the
// old port is closed and unlocked, also while a request still waits for the
// tester's reply on it: the close leaves the request to its deadline, where
// it ends as not connected and lets the connection go. The rounds without a
// request are the page's disconnect-then-connect loop.
TEST(PortLetGo, TheAnswerComesOnceThePortIsFree) {
    struct Case {
        const char* what;
        bool displace;  // connect to another port instead of disconnect
        bool request_in_flight;
        int rounds;
    };
    const Case cases[] = {
        {"disconnect", false, false, 20},
        {"disconnect while a request waits", false, true, 3},
        {"connect elsewhere", true, false, 20},
        {"connect elsewhere while a request waits", true, true, 3},
    };
    tester_sim::TesterSim sim;
    tester_sim::TesterSim elsewhere;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh backend while the two simulators are shared, so a case must leave
        // them answering and their ports free.
        Fixture f;
        for (int round = 0; round < c.rounds; ++round) {
            // In the cases that connect elsewhere, the previous round left the backend connected
            // to the other tester, so from the second round on this connect displaces a connection
            // too.
            const auto connected = call(f.backend(), "connect", Json::object({{"port", sim.path()}}));
            ASSERT_TRUE(connected.ok) << "round " << round << ": " << connected.text();
            std::future<test::Answer> request;
            std::optional<kx71r::Device> watched;  // a copy, to see the close
            std::size_t ping_wait = 0;
            if (c.request_in_flight) {
                sim.clear_received();
                sim.modify_behaviour([](tester_sim::Behaviour& b) { b.silent = true; });
                // Waits are numbered from 1, and the number is taken before the ping is sent: with
                // four waits so far, the ping's is the fifth.
                ping_wait = f.link.waits() + 1;
                watched = *f.state->current_device();
                request = test::call_async(f.backend(), "ping");
                // The ping must be waiting before the clock is moved later on; a wait that began
                // after that would get a fresh deadline and not end.
                ASSERT_TRUE(f.link.observer->started(ping_wait));
                // Taken in by the silent tester (it decides as it records),
                // the ping stays unanswered; the next connect is answered.
                ASSERT_TRUE(sim.wait_received(1, FAULT_GUARD));
                sim.modify_behaviour([](tester_sim::Behaviour& b) { b.silent = false; });
            }
            // The helper tries to open the old port as soon as the answer is there, so a port let
            // go slightly too late shows up as a refusal.
            auto ended = c.displace ? test::call_then_open(f.backend(), "connect",
                                                           Json::object({{"port", elsewhere.path()}}), sim.path())
                                    : test::call_then_open(f.backend(), "disconnect", Json::object(), sim.path());
            if (request.valid()) {
                // The close must come before the deadline. If the clock moved first, the ping
                // would end as unacknowledged instead of not connected. The watched copy is
                // dropped right after, because it would itself keep the port open and the
                // command's answer waits for the port to be free.
                ASSERT_TRUE(test::wait_until_closed(*watched));
                watched.reset();
                f.link.pass_reply_timeout();
                EXPECT_TRUE(f.link.ended_at_deadline(ping_wait));
            }
            ASSERT_EQ(ended.wait_for(FAULT_GUARD), std::future_status::ready);
            const test::OpenedOnAnswer outcome = ended.get();
            ASSERT_TRUE(outcome.answer.ok) << outcome.answer.text();
            // An empty refusal means that the open succeeded. This is an assertion because the
            // following rounds need the same port.
            ASSERT_EQ(outcome.refusal, "") << "round " << round;
            if (request.valid()) {
                ASSERT_EQ(request.wait_for(FAULT_GUARD), std::future_status::ready);
                EXPECT_EQ(request.get().value, "device is not connected");
            }
        }
        on_window_destroyed(f.backend());
    }
}

}  // namespace
}  // namespace vedo
