// End-to-end tests of vedo-testhost: the real binary with the real backend,
// a simulated tester on a pseudo-terminal as its only port, driven over
// HTTP and watched through /events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host_process.hpp"
#include "kx71r/events.hpp"
#include "kx71r/frame.hpp"
#include "tester_sim/tester_sim.hpp"

namespace testhost_test {
namespace {

using ::testing::HasSubstr;

std::string quoted(const std::string& text) { return Json(text).dump(); }

std::string info_json(const std::string& port) {
    return R"({"port":)" + quoted(port) + R"(,"firmware":{"major":1,"minor":2,"patch":0},"serial_number":null})";
}

constexpr const char* OK_NULL = R"({"ok":true,"value":null})";

bool is_event(const Event& e, const std::string& name) { return e.json.value("event", "") == name; }

std::vector<std::string> texts_of(const std::vector<Event>& events, const std::string& name) {
    std::vector<std::string> texts;
    for (const auto& e : events) {
        if (is_event(e, name)) texts.push_back(e.text);
    }
    return texts;
}

// Index of the first event at or after `from` that satisfies `match`; -1 if none.
long find_event(const std::vector<Event>& events, std::size_t from, const std::function<bool(const Event&)>& match) {
    for (std::size_t i = from; i < events.size(); ++i) {
        if (match(events[i])) return static_cast<long>(i);
    }
    return -1;
}

auto has_text(std::string text) {
    return [text = std::move(text)](const std::vector<Event>& events) {
        return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.text == text; });
    };
}

bool is_ack(const Event& e, const std::string& wire_name) {
    return e.text == R"({"event":"device-event","payload":{"kind":"ack","payload":{"endpoint":")" + wire_name + R"("}}})";
}

bool is_raw_frame(const Event& e, const std::string& dir, const std::string& decoded) {
    if (!is_event(e, "raw-frame")) return false;
    const Json& p = e.json["payload"];
    return p.value("dir", "") == dir && p.value("decoded", "") == decoded;
}

// The raw-frame record with its keys in their order and its values.
void expect_raw_frame(const Event& e, const std::string& dir, const kx71r::Bytes& bytes, const std::string& hex,
                      const std::string& decoded) {
    const Json& p = e.json["payload"];
    std::vector<std::string> keys;
    for (const auto& item : p.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("dir", "ts", "bytes", "hex", "decoded")) << e.text;
    EXPECT_EQ(p["dir"], dir);
    EXPECT_TRUE(p["ts"].is_number_unsigned()) << e.text;
    // Milliseconds since 1970: somewhere after 2020 is all that is checked.
    EXPECT_GT(p["ts"].get<std::uint64_t>(), 1'577'836'800'000u) << e.text;
    EXPECT_EQ(p["bytes"].get<kx71r::Bytes>(), bytes) << e.text;
    EXPECT_EQ(p["hex"], hex);
    EXPECT_EQ(p["decoded"], decoded);
}

std::string pair_json(const kx71r::PairRecord& p) {
    return fmt::format(R"({{"pin_a":{},"state_a":"{}","pin_b":{},"state_b":"{}","vdrop_ab":{},"vdrop_ba":{}}})",
                       p.pin_a, kx71r::PinState::name(p.state_a), p.pin_b, kx71r::PinState::name(p.state_b),
                       p.vdrop_ab, p.vdrop_ba);
}

class TestHost : public HostFixture {
protected:
    void start_with_sim() { start({"--tester", sim_.path()}); }

    Reply call(const std::string& command, const std::string& body = "") const {
        return invoke(port_, command, body);
    }

    tester_sim::TesterSim sim_;
};

TEST_F(TestHost, ConnectMeasureDisconnectRoad) {
    start_with_sim();
    const std::string port = sim_.path();
    const std::string connected_event =
        R"({"event":"connection-state","payload":{"state":"connected","info":)" + info_json(port) + "}}";

    EventStream stream(port_);
    ASSERT_TRUE(stream.subscribed());
    const Reply connected = call("connect", R"({"port":)" + quoted(port) + "}");
    EXPECT_EQ(connected.status, 200);
    EXPECT_EQ(connected.body, R"({"ok":true,"value":)" + info_json(port) + "}");
    EXPECT_EQ(connected.content_type, "application/json");

    auto events = stream.wait_until(has_text(connected_event));
    EXPECT_THAT(texts_of(events, "connection-state"),
                ::testing::ElementsAre(
                    R"({"event":"connection-state","payload":{"state":"connecting","port":)" + quoted(port) + "}}",
                    connected_event));
    // The identify exchange reached the page between the two states.
    const long connecting_at = find_event(events, 0, [](const Event& e) { return is_event(e, "connection-state"); });
    const long connected_at = find_event(events, 0, [&](const Event& e) { return e.text == connected_event; });
    const long id_tx = find_event(events, 0, [](const Event& e) { return is_raw_frame(e, "tx", "ID (ACK_REQUEST) ping"); });
    const long id_rx = find_event(events, 0, [](const Event& e) {
        return is_raw_frame(e, "rx", "ID (ACK_CONFIRMATION) KX71R V1.2.0");
    });
    EXPECT_LT(connecting_at, id_tx);
    EXPECT_LT(id_tx, connected_at);
    EXPECT_LT(connecting_at, id_rx);
    EXPECT_LT(id_rx, connected_at);
    stream.wait_until([](const std::vector<Event>& all) {
        return std::any_of(all.begin(), all.end(), [](const Event& e) { return is_ack(e, "ID"); });
    });

    struct Request {
        const char* command;
        kx71r::Endpoint endpoint;
        const char* wire_name;
        kx71r::Bytes tx;
        const char* tx_hex;
    };
    const Request requests[] = {
        {"idle", kx71r::Endpoint::Idle, "IDLE", {85, 0, 4, 255, 1, 14, 209}, "55 00 04 FF 01 0E D1"},
        {"mes_static", kx71r::Endpoint::MesStatic, "MES_STATIC", {85, 0, 4, 4, 1, 193, 234}, "55 00 04 04 01 C1 EA"},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.command);
        const std::size_t mark = stream.events().size();
        const Reply reply = call(r.command);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, OK_NULL);

        events = stream.wait_until([&](const std::vector<Event>& all) {
            return find_event(all, mark, [&](const Event& e) { return is_ack(e, r.wire_name); }) >= 0;
        });
        const std::string name = r.wire_name;
        const long tx = find_event(events, mark, [&](const Event& e) { return is_raw_frame(e, "tx", name + " (ACK_REQUEST)"); });
        const long rx = find_event(events, mark, [&](const Event& e) {
            return is_raw_frame(e, "rx", name + " (ACK_CONFIRMATION) ack");
        });
        const long ack = find_event(events, mark, [&](const Event& e) { return is_ack(e, name); });
        ASSERT_GE(tx, 0);
        ASSERT_GE(rx, 0);
        expect_raw_frame(events[static_cast<std::size_t>(tx)], "tx", r.tx, r.tx_hex, name + " (ACK_REQUEST)");
        const kx71r::Bytes confirmation = kx71r::encode_frame({r.endpoint, {}, kx71r::AckKind::AckConfirmation});
        expect_raw_frame(events[static_cast<std::size_t>(rx)], "rx", confirmation, kx71r::hex_bytes(confirmation),
                         name + " (ACK_CONFIRMATION) ack");
        // The reader hands over the frame before the event decoded from it.
        EXPECT_LT(rx, ack);
    }
    // The confirmation of MesStatic as the tester sends it.
    EXPECT_EQ(kx71r::hex_bytes(kx71r::encode_frame({kx71r::Endpoint::MesStatic, {}, kx71r::AckKind::AckConfirmation})),
              "55 00 04 04 02 F1 89");

    // The measurement result arrives later as its own event.
    std::string pairs;
    for (const auto& p : tester_sim::static_pairs()) pairs += (pairs.empty() ? "" : ",") + pair_json(p);
    const std::string measured =
        R"({"event":"device-event","payload":{"kind":"static_measure","payload":{"pairs":[)" + pairs + "]}}}";
    events = stream.wait_until(has_text(measured));
    const long ack = find_event(events, 0, [](const Event& e) { return is_ack(e, "MES_STATIC"); });
    const long result = find_event(events, 0, [&](const Event& e) { return e.text == measured; });
    ASSERT_GE(result, 0) << "no static_measure event";
    EXPECT_LT(ack, result);

    EXPECT_EQ(call("disconnect").body, OK_NULL);
    stream.wait_until(has_text(R"({"event":"connection-state","payload":{"state":"disconnected"}})"));
    EXPECT_EQ(call("mes_static").body, R"({"ok":false,"error":"device is not connected"})");
    EXPECT_EQ(call("get_connection").body, OK_NULL);
    EXPECT_EQ(stream.malformed(), 0u);
}

TEST_F(TestHost, FailedConnectAnswersTheConnectErrorObject) {
    start_with_sim();
    EventStream stream(port_);
    const std::string missing = (work_.path() / "no-such-port").string();

    const Reply reply = call("connect", R"({"port":)" + quoted(missing) + "}");
    EXPECT_EQ(reply.status, 200);
    const Json body = Json::parse(reply.body);
    EXPECT_EQ(body["ok"], false);
    const Json& error = body["error"];
    ASSERT_TRUE(error.is_object()) << reply.body;
    std::vector<std::string> keys;
    for (const auto& item : error.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("can_fix", "kind", "message"));
    EXPECT_EQ(error["can_fix"], false);

    const std::string message = error.value("message", "");
    EXPECT_FALSE(message.empty());
    stream.wait_until(has_text(R"({"event":"connection-state","payload":{"state":"disconnected","reason":)" +
                               quoted(message) + "}}"));
    EXPECT_THAT(texts_of(stream.events(), "connection-state"),
                ::testing::ElementsAre(
                    R"({"event":"connection-state","payload":{"state":"connecting","port":)" + quoted(missing) + "}}",
                    R"({"event":"connection-state","payload":{"state":"disconnected","reason":)" + quoted(message) +
                        "}}"));
}

// The identify's own time-out, on its own: a tester that never answers
// costs the connect three waits of the reply time-out the host was given
// (the lower bound is all that a shared machine allows), then the error.
TEST_F(TestHost, ASilentTesterFailsTheConnectAfterThreeIdentifyTimeOuts) {
    start({"--tester", sim_.path(), "--reply-timeout", "1000"});
    sim_.modify_behaviour([](tester_sim::Behaviour& b) { b.silent = true; });
    const auto before = std::chrono::steady_clock::now();
    const Reply reply = call("connect", R"({"port":)" + quoted(sim_.path()) + "}");
    const auto took = std::chrono::steady_clock::now() - before;
    const Json body = Json::parse(reply.body);
    EXPECT_EQ(body["ok"], false) << reply.body;
    EXPECT_EQ(body["error"].value("message", ""), "no acknowledge for Id within timeout (device busy? send IDLE)");
    EXPECT_EQ(sim_.received().size(), 3u);
    EXPECT_GE(took, 3s) << "the host's devices did not take the reply time-out it was given";
    EXPECT_EQ(call("get_connection").body, OK_NULL);
}

TEST_F(TestHost, TesterPathsAreThePortListingInTheirOrder) {
    // A path that does not exist and that port discovery, which orders tester
    // ports by path, puts before the simulated tester's /dev/pts/N.
    const std::string ghost = "/dev/kx71r-ghost-port";
    ASSERT_FALSE(fs::exists(ghost));
    start({"--tester", ghost, "--tester", sim_.path()});

    auto record = [](const std::string& path) {
        return R"({"path":)" + quoted(path) +
               R"(,"vid":8137,"pid":33443,"serial_number":null,"manufacturer":null,"product":null,"interface":2,"is_kx71r":true})";
    };
    EXPECT_EQ(call("list_ports").body, R"({"ok":true,"value":[)" + record(ghost) + "," + record(sim_.path()) + "]}");

    // Automatic detection tries the listed testers in order: the first one
    // cannot be opened, the second is the simulated tester.
    EventStream stream(port_);
    ASSERT_TRUE(stream.subscribed());
    EXPECT_EQ(call("connect").body, R"({"ok":true,"value":)" + info_json(sim_.path()) + "}");
    EXPECT_EQ(call("get_connection", "{}").body, R"({"ok":true,"value":)" + info_json(sim_.path()) + "}");
    const auto states = texts_of(stream.wait_until([](const std::vector<Event>& all) {
        return texts_of(all, "connection-state").size() == 2;
    }), "connection-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states.front(), R"({"event":"connection-state","payload":{"state":"connecting"}})");
}

TEST_F(TestHost, InvokeAnswersForUnknownCommandsAndBadBodies) {
    start();
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string exact;                  // the whole answer, when set
        std::vector<std::string> contains;  // else: an error string holding these
    };
    const Case cases[] = {
        {"/invoke/Ping", "", 200, R"({"ok":false,"error":"Command Ping not found"})", {}},
        {"/invoke/mes-static", "{}", 200, R"({"ok":false,"error":"Command mes-static not found"})", {}},
        {"/invoke/ping%20", "{}", 200, R"({"ok":false,"error":"Command ping  not found"})", {}},
        {"/invoke/", "{}", 200, R"({"ok":false,"error":"Command  not found"})", {}},
        // An empty body is the empty argument object; unknown keys are ignored.
        {"/invoke/get_connection", "", 200, OK_NULL, {}},
        {"/invoke/get_connection", R"({"unused":[1,2]})", 200, OK_NULL, {}},
        {"/invoke/mes_static", "", 200, R"({"ok":false,"error":"device is not connected"})", {}},
        // A body that is not JSON never reaches the backend.
        {"/invoke/get_connection", "{oops", 400, "", {"get_connection", "not JSON"}},
        {"/invoke/set_config", "\"\xff\"", 400, "", {"set_config", "not JSON"}},
        // JSON that is not an object is the backend's to refuse, as a string.
        {"/invoke/set_config", "[64,100]", 200, "", {"set_config"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const Reply reply = post(port_, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.content_type, "application/json");
        if (!c.exact.empty()) {
            EXPECT_EQ(reply.body, c.exact);
            continue;
        }
        const Json body = Json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply.body;
        EXPECT_EQ(body["ok"], false);
        ASSERT_TRUE(body["error"].is_string()) << reply.body;
        for (const auto& part : c.contains) EXPECT_THAT(body["error"].get<std::string>(), HasSubstr(part));
    }
    // A POST without Content-Length is refused by the HTTP layer; the answer
    // still says what to send.
    const std::string raw = raw_exchange(port_, "POST /invoke/get_connection HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                    std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(raw, HasSubstr(R"({"ok":false,"error":")"));
    EXPECT_THAT(raw, HasSubstr("Content-Length header"));

    // Without --page there is no page.
    EXPECT_EQ(get(port_, "/").status, 404);
    EXPECT_EQ(get(port_, "/index.html").status, 404);
}

// A request with exactly these header lines, and Content-Length.
std::string request_text(const std::string& head_line, const std::vector<std::string>& headers,
                         const std::string& body) {
    std::string text = head_line + "\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string save_args(const fs::path& file) {
    return R"({"path":)" + quoted(file.string()) + R"(,"contents":"saved"})";
}

// Any page the developer opens may send requests to the host, and a page
// behind a name that now resolves to 127.0.0.1 even reads the answers. The
// host's own name is the numeric address it listens on, with its port:
// "localhost" may resolve to another address where another server answers.
TEST_F(TestHost, RefusesCallsFromOtherPagesAndByOtherHostNames) {
    start();
    EventStream stream(port_);
    ASSERT_TRUE(stream.subscribed());
    const std::string port = std::to_string(port_);
    const std::string own = "127.0.0.1:" + port;
    const std::string other_port = "127.0.0.1:" + std::to_string(port_ == 65535 ? 1024 : port_ + 1);
    const std::string HOST = "Host: " + own;
    const std::string ORIGIN = "Origin: http://" + own;
    const std::string JSON_TYPE = "Content-Type: application/json";

    struct Case {
        std::vector<std::string> headers;  // the page's own call with one thing changed
        std::string says;
    };
    const Case refused[] = {
        // The types a page may send to any origin without the browser asking first.
        {{HOST, ORIGIN, "Content-Type: text/plain;charset=UTF-8"}, "Content-Type text/plain;charset=UTF-8"},
        {{HOST, ORIGIN, "Content-Type: application/x-www-form-urlencoded"}, "is not application/json"},
        {{HOST, ORIGIN, "Content-Type: application/jsonp"}, "is not application/json"},
        {{HOST, ORIGIN}, "no Content-Type"},
        {{HOST, "Origin: http://evil.example", JSON_TYPE}, "Origin http://evil.example"},
        {{HOST, "Origin: null", JSON_TYPE}, "Origin null"},
        {{HOST, "Origin: http://localhost:" + port, JSON_TYPE}, "Origin http://localhost:"},
        {{HOST, "Origin: http://" + other_port, JSON_TYPE}, "Origin http://" + other_port},
        {{HOST, "Origin: https://" + own, JSON_TYPE}, "Origin https://"},
        // Without an Origin, as curl sends it: only the Host is wrong.
        {{"Host: evil.example:" + port, JSON_TYPE}, "Host evil.example:" + port},
        {{"Host: localhost:" + port, JSON_TYPE}, "Host localhost:" + port},
        {{"Host: 127.0.0.1", JSON_TYPE}, "Host 127.0.0.1 is"},
        {{"Host: " + other_port, JSON_TYPE}, "Host " + other_port},
        {{JSON_TYPE}, "no Host header"},
        {{HOST, "Host: evil.example:" + port, JSON_TYPE}, "2 Host headers"},
    };
    int n = 0;
    for (const auto& c : refused) {
        SCOPED_TRACE(::testing::PrintToString(c.headers));
        const fs::path file = work_.path() / ("refused-" + std::to_string(++n) + ".txt");
        for (const auto& [route, body] : {std::pair{std::string("/invoke/save_text_file"), save_args(file)},
                                          std::pair{std::string("/test/emit/refused"), std::string("{}")}}) {
            const std::string answer =
                raw_exchange(port_, request_text("POST " + route + " HTTP/1.1", c.headers, body));
            EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 403")) << route;
            EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; charset=utf-8")) << route;
            EXPECT_THAT(answer, HasSubstr("\r\n\r\nrefused: ")) << route;
            EXPECT_THAT(answer, HasSubstr(c.says)) << route;
        }
        // The answer comes once the call is done: a refused one wrote nothing.
        EXPECT_FALSE(fs::exists(file));
    }
    // The reading routes check the Host, so a foreign name cannot read them.
    for (const std::string path : {"/events", "/test/restarts", "/", "/index.html"}) {
        SCOPED_TRACE(path);
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(request_text("GET " + path + " HTTP/1.1", {"Host: evil.example:" + port}, "")));
        EXPECT_THAT(connection.head(), ::testing::StartsWith("HTTP/1.1 403"));
    }
    EXPECT_EQ(raw_exchange(port_, request_text("GET /test/restarts HTTP/1.1", {HOST}, "")).substr(0, 12),
              "HTTP/1.1 200");

    // The page's own calls, and a caller that sends no Origin, go through.
    const std::vector<std::string> accepted[] = {
        {HOST, ORIGIN, JSON_TYPE},
        {HOST, JSON_TYPE},
        {HOST, "Origin: HTTP://127.0.0.1:" + port, "content-type:Application/JSON ; charset=utf-8"},
    };
    for (const auto& headers : accepted) {
        SCOPED_TRACE(::testing::PrintToString(headers));
        const fs::path file = work_.path() / ("accepted-" + std::to_string(++n) + ".txt");
        const std::string answer =
            raw_exchange(port_, request_text("POST /invoke/save_text_file HTTP/1.1", headers, save_args(file)));
        EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
        EXPECT_THAT(answer, ::testing::EndsWith(OK_NULL));
        EXPECT_EQ(read_text(file), "saved");
        EXPECT_THAT(raw_exchange(port_, request_text("POST /test/emit/accepted HTTP/1.1", headers, "{}")),
                    ::testing::StartsWith("HTTP/1.1 200"));
    }
    // Only the accepted emits reached the stream.
    ASSERT_EQ(post(port_, "/test/emit/end", "0").status, 200);
    const auto events =
        stream.wait_until([](const std::vector<Event>& e) { return !e.empty() && is_event(e.back(), "end"); });
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.json.value("event", ""));
    EXPECT_THAT(names, ::testing::ElementsAre("accepted", "accepted", "accepted", "end"));
}

// The HTTP layer reads the socket in blocks of 4096 bytes and drops what is
// left of the block it took a request's head from; a refusal that did not
// read the body would have the next request parsed from the body's second
// block. A page can put a whole call with the right headers there.
TEST_F(TestHost, ARefusedRequestsBodyIsNeverTakenForAnotherRequest) {
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_);
    const fs::path file = work_.path() / "smuggled.txt";
    const std::string inner =
        request_text("POST /invoke/save_text_file HTTP/1.1", {host, "Content-Type: application/json"}, save_args(file));
    // The head's size does not depend on the body's: five digits of length.
    auto outer_head = [&](std::size_t body_size) {
        return "POST /invoke/get_connection HTTP/1.1\r\n" + host +
               "\r\nContent-Type: text/plain\r\nContent-Length: " + fmt::format("{:05}", body_size) + "\r\n\r\n";
    };
    const std::size_t filler = 4096 - outer_head(0).size();
    const std::string outer = outer_head(filler + inner.size()) + std::string(filler, 'x') + inner;

    // The host closes an idle connection after a few seconds; whatever it
    // did on this one has been answered by then.
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send(outer));
    const std::string answers = connection.rest();
    std::vector<std::string> statuses;
    for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
        statuses.push_back(answers.substr(at, 12));
    }
    EXPECT_THAT(statuses, ::testing::ElementsAre("HTTP/1.1 403")) << answers;
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(TestHost, ServesThePageWithItsPolicyAndNothingOutsideItsFolder) {
    const fs::path page = work_.path() / "page";
    fs::create_directories(page / "assets");
    auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
    write(page / "index.html", "<!doctype html><title>vedo</title>");
    write(page / "assets" / "index-C7Ll.js", "console.log('vedo');");
    write(page / "assets" / "index.css", "body{margin:0}");
    write(page / "assets" / "logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    write(page / "assets" / "font.woff2", std::string("wOF2\0\x01", 6));
    write(work_.path() / "secret.txt", "top secret");
    fs::create_directory_symlink(work_.path(), page / "leak");
    fs::create_symlink(work_.path() / "secret.txt", page / "leak.txt");
    start({"--page", page.string()});

    struct Served {
        std::string path;
        std::string body;
        std::string type;
    };
    const Served served[] = {
        {"/", "<!doctype html><title>vedo</title>", "text/html; charset=utf-8"},
        {"/index.html", "<!doctype html><title>vedo</title>", "text/html; charset=utf-8"},
        {"/assets/index-C7Ll.js", "console.log('vedo');", "text/javascript; charset=utf-8"},
        {"/assets/index.css?v=1", "body{margin:0}", "text/css; charset=utf-8"},
        {"/assets/logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
        {"/assets/font.woff2", std::string("wOF2\0\x01", 6), "font/woff2"},
    };
    for (const auto& s : served) {
        SCOPED_TRACE(s.path);
        const Reply reply = get(port_, s.path);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, s.body);
        EXPECT_EQ(reply.content_type, s.type);
        EXPECT_EQ(reply.csp,
                  "default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                  "img-src 'self' data: blob:; font-src 'self' data:");
    }

    const std::string refused[] = {
        "/assets/missing.js", "/assets/", "/../secret.txt", "/assets/../../secret.txt", "/%2e%2e/secret.txt",
        "/assets/%2E%2E/%2E%2E/secret.txt", "/..%2fsecret.txt", "/%2F..%2Fsecret.txt", "/leak/secret.txt",
        "/leak.txt", "//etc/passwd", "/%2Fetc%2Fpasswd", "/assets/index.css%00.html",
    };
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        const Reply reply = get(port_, path);
        EXPECT_NE(reply.status, 200);
        EXPECT_EQ(reply.body.find("top secret"), std::string::npos);
        EXPECT_EQ(reply.body.find("root:"), std::string::npos);
    }
    // The page does not hide the commands.
    EXPECT_EQ(call("get_connection").body, OK_NULL);
}

// Large frames on an unnamed endpoint, numbered in their first two data
// bytes: several megabytes of events, more than a stalled subscriber's
// connection can buffer.
constexpr int FLOOD_FRAMES = 150;

void flood(tester_sim::TesterSim& sim) {
    for (int i = 0; i < FLOOD_FRAMES; ++i) {
        kx71r::Bytes data(1000);
        for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>(j * 7 + 100);
        data[0] = static_cast<std::uint8_t>(i >> 8);
        data[1] = static_cast<std::uint8_t>(i & 0xFF);
        sim.send_frame({0x10, std::move(data), kx71r::AckKind::NoAck});
    }
}

constexpr const char* DROPPED = "dropped an event stream whose client took nothing for ";

TEST_F(TestHost, EverySubscriberGetsEveryEventInOrderWhileAnotherStalls) {
    // The stalled subscriber is never dropped here, however long a loaded
    // machine takes to deliver the flood to the others: an hour is beyond
    // every wait below.
    start({"--tester", sim_.path(), "--drop-stalled-after", "3600000"});
    EventStream first(port_);
    EventStream second(port_);
    StalledSubscriber stalled(port_);
    ASSERT_TRUE(first.subscribed() && second.subscribed() && stalled.subscribed());
    ASSERT_EQ(call("connect", R"({"port":)" + quoted(sim_.path()) + "}").body,
              R"({"ok":true,"value":)" + info_json(sim_.path()) + "}");

    constexpr int FRAMES = FLOOD_FRAMES;
    flood(sim_);
    auto unknown_count = [](const std::vector<Event>& events) {
        return std::count_if(events.begin(), events.end(), [](const Event& e) {
            return is_event(e, "device-event") && e.json["payload"].value("kind", "") == "unknown";
        });
    };
    const auto all = [&](const std::vector<Event>& events) { return unknown_count(events) == FRAMES; };
    const auto seen = first.wait_until(all, 180s);
    ASSERT_EQ(unknown_count(seen), FRAMES);
    // Calls are answered while a subscriber stalls.
    EXPECT_EQ(call("get_connection").body, R"({"ok":true,"value":)" + info_json(sim_.path()) + "}");

    std::vector<int> frame_numbers;
    std::vector<int> event_numbers;
    for (const auto& e : seen) {
        const Json& p = e.json["payload"];
        if (is_event(e, "raw-frame") && p["dir"] == "rx" && p["bytes"].size() == 1007) {
            // Start byte, two length bytes and the endpoint come before the data.
            frame_numbers.push_back(p["bytes"][4].get<int>() * 256 + p["bytes"][5].get<int>());
        } else if (is_event(e, "device-event") && p.value("kind", "") == "unknown") {
            EXPECT_EQ(p["payload"]["endpoint"], 16);
            event_numbers.push_back(p["payload"]["data"][0].get<int>() * 256 + p["payload"]["data"][1].get<int>());
        }
    }
    std::vector<int> expected(FRAMES);
    for (int i = 0; i < FRAMES; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(frame_numbers, expected);
    EXPECT_EQ(event_numbers, expected);

    // Both readers subscribed before anything was emitted: the same
    // messages in the same order.
    const auto other = second.wait_until([&](const std::vector<Event>& events) { return events.size() >= seen.size(); }, 180s);
    ASSERT_EQ(other.size(), seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(other[i].text, seen[i].text) << "message " << i;
        ASSERT_EQ(other[i].id, seen[i].id) << "message " << i;
    }
    EXPECT_EQ(first.malformed(), 0u);

    // The stalled subscriber lost nothing either: once it reads, it gets the
    // very same messages.
    const auto late = stalled.drain(seen.size(), 180s);
    ASSERT_EQ(late.size(), seen.size())
        << (stalled.ended() ? "the host ended the stalled subscriber's stream" : "the stalled subscriber's drain ran out of time")
        << "; the host's log:\n" << host_->out();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(late[i].second, seen[i].text) << "message " << i;
        ASSERT_EQ(late[i].first, seen[i].id) << "message " << i;
    }
}

// The other side of the subscriber that stalls: one that takes nothing for
// the drop time is dropped, the host logs that, and the others go on. The
// drop time is the kernel's (a blocked write's), short here, and this
// process may be held up longer: so no other stream ever has a backlog for
// a write to block on, and none ends meanwhile (a host held up in a write to
// a client that has gone takes it for a drop). The stream after the drop
// opens once the flood is out, but for the identify's acknowledgement,
// which may come after the connect's answer: an event or two waiting for a
// fresh client never block a write.
TEST_F(TestHost, AStalledSubscriberIsDroppedAfterTheDropTimeAndTheLogSaysSo) {
    start({"--tester", sim_.path(), "--drop-stalled-after", "200"});
    StalledSubscriber stalled(port_);
    ASSERT_TRUE(stalled.subscribed());
    const Reply connected = call("connect", R"({"port":)" + quoted(sim_.path()) + "}");
    ASSERT_EQ(connected.body, R"({"ok":true,"value":)" + info_json(sim_.path()) + "}");
    const std::uint64_t connected_at = std::stoull(connected.last_event);
    flood(sim_);

    const std::string logged = std::string(DROPPED) + "200 ms";
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (host_->out().find(logged) == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_THAT(host_->out(), HasSubstr("[vedo_testhost][WARN] " + logged));
    // What was on its way before the drop still comes, then the end.
    const auto late = stalled.drain(std::numeric_limits<std::size_t>::max(), 180s);
    EXPECT_TRUE(stalled.ended()) << late.size() << " messages and no end";
    EXPECT_LT(late.size(), 2u * FLOOD_FRAMES);

    // Nothing else was dropped with it. A frame of the flood is two events,
    // the raw frame and the device event.
    const std::uint64_t flooded = connected_at + 2u * FLOOD_FRAMES;
    const auto flood_until = std::chrono::steady_clock::now() + 180s;
    std::uint64_t published = 0;
    while ((published = std::stoull(call("get_connection").last_event)) < flooded &&
           std::chrono::steady_clock::now() < flood_until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(published, flooded) << "the flood never came out";
    EventStream fresh(port_);
    ASSERT_TRUE(fresh.subscribed());
    EXPECT_EQ(post(port_, "/test/emit/after-the-drop", "1").body, OK_NULL);
    const auto after_the_drop = has_text(R"({"event":"after-the-drop","payload":1})");
    EXPECT_TRUE(after_the_drop(fresh.wait_until(after_the_drop, 60s)));
    EXPECT_EQ(call("get_connection").body, R"({"ok":true,"value":)" + info_json(sim_.path()) + "}");
    const std::string out = host_->out();
    EXPECT_EQ(out.find(logged), out.rfind(logged)) << "dropped more than one stream:\n" << out;
}

std::vector<std::uint64_t> ids_of(const std::vector<Event>& events) {
    std::vector<std::uint64_t> ids;
    for (const auto& e : events) ids.push_back(e.id);
    return ids;
}

// The page holds an answer until its stream has delivered the event the
// answer names: that must be the last event published before the answer,
// by the numbers the streams carry, and a stream opened later must say
// which events it will never carry.
TEST_F(TestHost, EventsAreNumberedAndEachAnswerNamesTheLastOneBeforeIt) {
    start_with_sim();
    EventStream early(port_);
    ASSERT_TRUE(early.subscribed());
    EXPECT_EQ(early.opened_after(), 0u);
    EXPECT_EQ(call("get_connection").last_event, "0");

    // A failed connect: "connecting", then "disconnected" with the reason,
    // then the answer.
    const std::string missing = (work_.path() / "no-such-port").string();
    const Reply failed = call("connect", R"({"port":)" + quoted(missing) + "}");
    EXPECT_THAT(failed.body, HasSubstr(R"("ok":false)"));
    EXPECT_EQ(failed.last_event, "2");
    auto events = early.wait_until([](const std::vector<Event>& all) { return all.size() == 2; });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(ids_of(events), ::testing::ElementsAre(1u, 2u));
    EXPECT_TRUE(events[1].json["payload"].contains("reason")) << events[1].text;

    EXPECT_EQ(post(port_, "/test/emit/first", "1").last_event, "3");
    EventStream late(port_);
    ASSERT_TRUE(late.subscribed());
    EXPECT_EQ(late.opened_after(), 3u);
    EXPECT_EQ(post(port_, "/test/emit/second", "2").last_event, "4");

    // Every answer of /invoke names one, the host's own refusals too.
    const Reply answers[] = {
        call("get_connection"),
        call("no_such_command"),
        post(port_, "/invoke/get_connection", "{oops"),
    };
    for (const auto& reply : answers) EXPECT_EQ(reply.last_event, "4") << reply.body;

    events = early.wait_until([](const std::vector<Event>& all) { return all.size() == 4; });
    EXPECT_THAT(ids_of(events), ::testing::ElementsAre(1u, 2u, 3u, 4u));
    const auto later = late.wait_until([](const std::vector<Event>& all) { return !all.empty(); });
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].id, 4u);
    EXPECT_EQ(later[0].text, events[3].text);
    EXPECT_EQ(early.malformed() + late.malformed(), 0u);
}

// Emissions from several connections at once, and calls among them: the
// numbers still run 1, 2, … in the order every stream writes the messages,
// and an answer never names an event before one published ahead of its call.
TEST_F(TestHost, NumbersFollowTheStreamOrderWhileEventsAreEmittedConcurrently) {
    start();
    EventStream first(port_);
    EventStream second(port_);
    ASSERT_TRUE(first.subscribed() && second.subscribed());

    constexpr int EMITTERS = 4;
    constexpr int PER_EMITTER = 100;
    // What each emitter sent and the number its answer named.
    std::vector<std::vector<std::pair<std::string, std::uint64_t>>> sent(EMITTERS);
    std::vector<std::thread> emitters;
    for (int t = 0; t < EMITTERS; ++t) {
        emitters.emplace_back([&, t] {
            for (int i = 0; i < PER_EMITTER; ++i) {
                const std::string body = '[' + std::to_string(t) + ',' + std::to_string(i) + ']';
                const Reply reply = post(port_, "/test/emit/n", body);
                sent[static_cast<std::size_t>(t)].emplace_back(body, event_number(reply.last_event).value_or(0));
            }
        });
    }
    // Meanwhile this thread emits and then calls, again and again.
    std::vector<std::pair<std::string, std::uint64_t>> calls;  // the emitted body, the call's number
    for (int i = 0; i < PER_EMITTER; ++i) {
        const std::string body = R"("call )" + std::to_string(i) + R"(")";
        ASSERT_EQ(post(port_, "/test/emit/n", body).status, 200);
        calls.emplace_back(body, event_number(call("get_connection").last_event).value_or(0));
    }
    for (auto& emitter : emitters) emitter.join();

    constexpr std::size_t TOTAL = EMITTERS * PER_EMITTER + PER_EMITTER;
    const auto full = [&](const std::vector<Event>& all) { return all.size() == TOTAL; };
    const auto events = first.wait_until(full, 120s);
    ASSERT_EQ(events.size(), TOTAL);
    const auto others = second.wait_until(full, 120s);
    ASSERT_EQ(others.size(), TOTAL);
    std::map<std::string, std::uint64_t> id_of;
    for (std::size_t i = 0; i < TOTAL; ++i) {
        ASSERT_EQ(events[i].id, i + 1) << events[i].text;
        ASSERT_EQ(others[i].id, events[i].id);
        ASSERT_EQ(others[i].text, events[i].text);
        id_of[events[i].json["payload"].dump()] = events[i].id;
    }
    for (const auto& emitted : sent) {
        for (const auto& [body, named] : emitted) {
            ASSERT_TRUE(id_of.contains(body)) << body;
            EXPECT_GE(named, id_of[body]) << body;
            EXPECT_LE(named, TOTAL) << body;
        }
    }
    for (const auto& [body, named] : calls) EXPECT_GE(named, id_of[body]) << body;
    EXPECT_EQ(first.malformed() + second.malformed(), 0u);
}

TEST_F(TestHost, TestEmitHandsJsonTextToTheStreamsAsWritten) {
    start();
    EventStream stream(port_);
    ASSERT_TRUE(stream.subscribed());
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string event;  // the message's text, when one is sent
    };
    const Case cases[] = {
        // Digits a parse and re-write would change stay as they came.
        {"/test/emit/fw-update", R"({"phase":"flashing","progress":0.004999999888241291})", 200,
         R"({"event":"fw-update","payload":{"phase":"flashing","progress":0.004999999888241291}})"},
        {"/test/emit/fw-update", R"({"phase":"flashing","progress":1e-7})", 200,
         R"({"event":"fw-update","payload":{"phase":"flashing","progress":1e-7}})"},
        // Line breaks between tokens become blanks: one data line per message.
        {"/test/emit/fw-update", "{\n \"phase\" : \"done\",\r\n\"message\":\"Updated to firmware V1.2.0.\"}", 200,
         R"({"event":"fw-update","payload":{  "phase" : "done",  "message":"Updated to firmware V1.2.0."}})"},
        {"/test/emit/a/b:c_D-9", "[1.50,null]", 200, R"({"event":"a/b:c_D-9","payload":[1.50,null]})"},
        // Not one JSON value, or not a name the shell takes: nothing is sent.
        {"/test/emit/fw-update", "", 400, ""},
        {"/test/emit/fw-update", "{", 400, ""},
        {"/test/emit/fw-update", "{} {}", 400, ""},
        {"/test/emit/fw-update", "\"\xff\"", 400, ""},
        {"/test/emit/fw-update", std::string("{}\0{", 4), 400, ""},
        {"/test/emit/fw.update", "{}", 404, ""},
        {"/test/emit/fw%20update", "{}", 404, ""},
        {"/test/emit/", "{}", 404, ""},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const Reply reply = post(port_, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, OK_NULL);
            expected.push_back(c.event);
        } else {
            const Json body = Json::parse(reply.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << reply.body;
            EXPECT_EQ(body["ok"], false);
        }
    }
    // A last message marks the end: everything refused before it is missing.
    ASSERT_EQ(post(port_, "/test/emit/end", "0").status, 200);
    expected.push_back(R"({"event":"end","payload":0})");
    const auto events = stream.wait_until([](const std::vector<Event>& e) { return !e.empty() && is_event(e.back(), "end"); });
    std::vector<std::string> texts;
    for (const auto& e : events) texts.push_back(e.text);
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(stream.malformed(), 0u);
}

// The backend's own firmware update through the host: the simulated tester
// confirms the reboot request, the test makes its bootloader appear, the
// image is written and the tester is connected again.
TEST_F(TestHost, SimulatedBootloaderTakesAWholeFirmwareUpdate) {
    start({"--tester", sim_.path(), "--simulated-bootloader"});
    EventStream stream(port_);
    ASSERT_TRUE(stream.subscribed());
    ASSERT_EQ(call("connect", R"({"port":)" + quoted(sim_.path()) + "}").body,
              R"({"ok":true,"value":)" + info_json(sim_.path()) + "}");
    EXPECT_EQ(post(port_, "/test/bootloader", R"({"path":""})").status, 400);

    auto updating = std::async(std::launch::async, [this] { return call("update_firmware"); });
    // The backend waits for the bootloader once it has said so.
    stream.wait_until(
        has_text("{\"event\":\"fw-update\",\"payload\":{\"phase\":\"flashing\",\"progress\":0.0,\"message\":\"Writing "
                 "firmware\xE2\x80\xA6\"}}"),
        120s);
    EXPECT_EQ(post(port_, "/test/bootloader", R"({"path":"/dev/hidraw-simulated"})").body, OK_NULL);
    EXPECT_EQ(updating.get().body, R"({"ok":true,"value":{"major":1,"minor":2,"patch":0}})");

    const std::string done = R"({"event":"fw-update","payload":{"phase":"done","message":"Updated to firmware V1.2.0."}})";
    const auto events = stream.wait_until(has_text(done), 120s);
    const auto progress = texts_of(events, "fw-update");
    // "entering", "flashing" at 0, one per 32-byte packet, "verifying", "done".
    ASSERT_EQ(progress.size(), 4u + 2378u);
    EXPECT_EQ(progress[progress.size() - 3], R"({"event":"fw-update","payload":{"phase":"flashing","progress":1.0}})");
    EXPECT_EQ(progress.back(), done);
    EXPECT_EQ(call("get_connection").body, R"({"ok":true,"value":)" + info_json(sim_.path()) + "}");
}

TEST_F(TestHost, SignalClosesTheTesterAndExitsWithZero) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        start_with_sim();
        EventStream stream(port_);
        ASSERT_EQ(call("connect", R"({"port":)" + quoted(sim_.path()) + "}").body,
                  R"({"ok":true,"value":)" + info_json(sim_.path()) + "}");
        // Everything the connect emits has arrived: "connecting", "connected"
        // and the identify exchange.
        const std::string connected =
            R"({"event":"connection-state","payload":{"state":"connected","info":)" + info_json(sim_.path()) + "}}";
        const auto before = stream.wait_until([&](const std::vector<Event>& all) {
            const auto states = texts_of(all, "connection-state");
            return std::any_of(all.begin(), all.end(), [](const Event& e) { return is_ack(e, "ID"); }) &&
                   !states.empty() && states.back() == connected;
        });
        const auto states = texts_of(before, "connection-state");
        ASSERT_FALSE(states.empty());
        ASSERT_EQ(states.back(), connected);

        stop_host(signal_number);
        // The stream ends with the host; closing the tester emits nothing.
        EXPECT_TRUE(stream.wait_ended(30s));
        EXPECT_EQ(texts_of(stream.events(), "connection-state"), states);
    }
}

// The host logs beside the program, under a name of its own: trying the page
// by hand never writes into the program's log.
TEST_F(TestHost, EndOfConnectionIsLoggedUnderXdgDataHomeInTheHostsOwnFile) {
    const fs::path logs = host_data_home() / "com.tessolux.kx71r-vedo" / "logs";
    const fs::path program_log = logs / "KX71R Vedo.log";
    const std::string program_text = "[2025-03-07][14:05:09][kx71r_vedo_lib][INFO] the program's own record\n";
    fs::create_directories(logs);
    std::ofstream(program_log, std::ios::binary) << program_text;

    start_with_sim();
    EventStream stream(port_);
    ASSERT_EQ(call("connect", R"({"port":)" + quoted(sim_.path()) + "}").body,
              R"({"ok":true,"value":)" + info_json(sim_.path()) + "}");

    sim_.hang_up();
    const auto events = stream.wait_until([](const std::vector<Event>& all) {
        return std::any_of(all.begin(), all.end(), [](const Event& e) {
            return is_event(e, "connection-state") && e.json["payload"].contains("reason");
        });
    });
    const long ended = find_event(events, 0, [](const Event& e) {
        return is_event(e, "connection-state") && e.json["payload"].contains("reason");
    });
    ASSERT_GE(ended, 0);
    const std::string reason = events[static_cast<std::size_t>(ended)].json["payload"]["reason"];
    EXPECT_EQ(call("get_connection").body, OK_NULL);

    const std::string expected = "[kx71r_vedo_lib::events][WARN] [" + sim_.path() + "] disconnected: " + reason;
    // Once the host has ended, everything it logs is in the file.
    stop_host(SIGTERM);
    const fs::path host_log = logs / "vedo-testhost.log";
    EXPECT_THAT(read_text(host_log), HasSubstr(expected));
    EXPECT_EQ(read_text(program_log), program_text);
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(host_data_home())) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{program_log, host_log}));
    EXPECT_TRUE(fs::is_empty(host_home())) << "the log went to HOME";
}

// The browser tests make the page's stream run late with --event-delay, to
// show that the page keeps the window's order when the answer comes first.
TEST_F(TestHost, EventDelayMakesTheStreamsLate) {
    constexpr auto DELAY = 300ms;
    start({"--event-delay", std::to_string(DELAY.count())});
    EventStream stream(port_);
    ASSERT_TRUE(stream.subscribed());
    const auto sent = std::chrono::steady_clock::now();
    const Reply reply = post(port_, "/test/emit/late", "1");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.last_event, "1");
    const auto events = stream.wait_until([](const std::vector<Event>& e) { return !e.empty(); });
    // Only the lower bound: a busy machine makes the event later still.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, DELAY);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, R"({"event":"late","payload":1})");
}

TEST_F(TestHost, ASecondHostOnTheSamePortFailsAndTheFirstKeepsServing) {
    start();
    EventStream stream(port_);
    ASSERT_TRUE(stream.subscribed());

    HostProcess second(work_.path() / "second", {"--listen", "127.0.0.1:" + std::to_string(port_)});
    ASSERT_FALSE(second.wait_listening(60s)) << "a second host listens on the same port";
    const auto status = second.wait_exit(60s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    EXPECT_THAT(second.err(), HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port_)));

    // The port is still the first host's: its stream gets what is sent there.
    EXPECT_EQ(call("get_connection").body, OK_NULL);
    ASSERT_EQ(post(port_, "/test/emit/still-here", "1").status, 200);
    const auto events = stream.wait_until([](const std::vector<Event>& e) { return !e.empty(); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().text, R"({"event":"still-here","payload":1})");
}

// The command lines the host refuses, before it listens.
TEST(TestHostCommandLine, RefusesWhatItCannotServeSafely) {
    TempDir work("vedo-testhost");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    const std::string missing_dir = (work.path() / "missing").string();
    const Case cases[] = {
        {{"--listen", "0.0.0.0:0"}, 2, "not a loopback address"},
        {{"--listen", "192.168.1.10:8080"}, 2, "not a loopback address"},
        {{"--listen", "[::]:0"}, 2, "not a loopback address"},
        {{"--listen", "[::ffff:127.0.0.1]:0"}, 2, "not a loopback address"},
        {{"--listen", "localhost:0"}, 2, "not a loopback address"},
        {{"--listen", "127.0.0.1"}, 2, "ADDRESS:PORT"},
        {{"--listen", "127.0.0.1:65536"}, 2, "0 to 65535"},
        {{"--listen", "127.0.0.1:-1"}, 2, "0 to 65535"},
        {{}, 2, "--listen is required"},
        {{"--listen", "127.0.0.1:0", "--page", missing_dir}, 2, "not a directory"},
        {{"--listen", "127.0.0.1:0", "--tester"}, 2, "needs a value"},
        {{"--listen", "127.0.0.1:0", "--verbose"}, 2, "unknown argument"},
        {{"--listen", "127.0.0.1:0", "--event-delay", "-1"}, 2, "milliseconds from 0 to 60000"},
        {{"--listen", "127.0.0.1:0", "--event-delay", "60001"}, 2, "milliseconds from 0 to 60000"},
        {{"--listen", "127.0.0.1:0", "--event-delay", "1s"}, 2, "milliseconds from 0 to 60000"},
        {{"--listen", "127.0.0.1:0", "--drop-stalled-after", "0"}, 2, "milliseconds from 1 to 86400000"},
        {{"--listen", "127.0.0.1:0", "--drop-stalled-after", "86400001"}, 2, "milliseconds from 1 to 86400000"},
        {{"--listen", "127.0.0.1:0", "--drop-stalled-after", ""}, 2, "milliseconds from 1 to 86400000"},
        {{"--listen", "127.0.0.1:0", "--reply-timeout", "0"}, 2, "milliseconds from 1 to 86400000"},
        {{"--listen", "127.0.0.1:0", "--reply-timeout", "86400001"}, 2, "milliseconds from 1 to 86400000"},
        {{"--listen", "127.0.0.1:0", "--reply-timeout", "0.5s"}, 2, "milliseconds from 1 to 86400000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        HostProcess host(work.path(), c.args);
        const auto status = host.wait_exit(30s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_code) << describe_status(*status);
        EXPECT_THAT(host.err(), HasSubstr(c.says));
        EXPECT_THAT(host.out(), ::testing::Not(HasSubstr("listening")));
    }
}

TEST(TestHostCommandLine, APortInUseIsAnErrorNotASilentSuccess) {
    TempDir work("vedo-testhost");
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&addr), size), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &size), 0);

    HostProcess host(work.path(), {"--listen", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
    const auto status = host.wait_exit(30s);
    close(taken);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    EXPECT_THAT(host.err(), HasSubstr("cannot listen"));
    EXPECT_THAT(host.out(), ::testing::Not(HasSubstr("listening")));
}

}  // namespace
}  // namespace testhost_test
