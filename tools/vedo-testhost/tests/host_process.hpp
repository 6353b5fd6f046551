// Test helpers: a vedo-testhost process with its own folders, calls over
// HTTP, and /events subscribers (a reading one and one that never reads).
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kx71r/testing/child_process.hpp"
#include "kx71r/testing/temp_dir.hpp"

namespace testhost_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using kx71r::testing::TempDir;

// One vedo-testhost process, killed when it still runs at the end. Its
// standard output and error go to files in `work`; XDG_DATA_HOME and HOME
// point at the folders data/ and home/ there.
class HostProcess {
public:
    HostProcess(const fs::path& work, const std::vector<std::string>& args);
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The port of the "listening on" line; nothing when the process ended
    // first or the line did not come within `limit`.
    std::optional<int> wait_listening(std::chrono::seconds limit);
    // The wait status; nothing while it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::seconds limit);
    void send_signal(int signal_number) const;

    std::string out() const;
    std::string err() const;
    fs::path data_home() const { return data_home_in(work_); }
    fs::path home() const { return home_in(work_); }
    // The folders of a host whose work folder is `work`, also before it starts.
    static fs::path data_home_in(const fs::path& work) { return work / "data"; }
    static fs::path home_in(const fs::path& work) { return work / "home"; }

private:
    kx71r::testing::ChildProcess launch(const std::vector<std::string>& args) const;

    fs::path work_;
    kx71r::testing::ChildProcess child_;
};

// A test with one host process. Every test ends it the way a script does and
// expects a clean exit (which also catches sanitizer reports at exit).
struct Reply;

class HostFixture : public ::testing::Test {
protected:
    // Runs the host on a free loopback port with `extra` arguments and waits
    // for its "listening on" line. The simulated testers answer from this
    // process, which a busy machine holds up: unless `extra` says otherwise,
    // the host's devices wait an hour for a confirmation, beyond every wait
    // of a test.
    void start(const std::vector<std::string>& extra = {});
    void stop_host(int signal_number);
    void TearDown() override { stop_host(SIGTERM); }
    // The host's XDG_DATA_HOME and HOME, also before it starts and after it ended.
    fs::path host_data_home() const { return HostProcess::data_home_in(work_.path()); }
    fs::path host_home() const { return HostProcess::home_in(work_.path()); }

    TempDir work_{"vedo-testhost"};
    std::unique_ptr<HostProcess> host_;
    int port_ = 0;
};

// The whole file; empty when it cannot be read.
std::string read_text(const fs::path& file);

// "exited with 0", "killed by signal 9", … for failure messages.
std::string describe_status(int status);

struct Reply {
    int status = 0;  // 0 when the request itself failed
    std::string body;
    std::string content_type;
    std::string csp;         // the Content-Security-Policy header
    std::string last_event;  // the X-Vedo-Last-Event-Id header
};

// Sends the path exactly as written (no re-encoding).
Reply post(int port, const std::string& path, const std::string& body);
Reply get(int port, const std::string& path);
// POST /invoke/<command>.
Reply invoke(int port, const std::string& command, const std::string& body = "");

// A TCP connection to the host (receive buffer set when above 0); -1 on failure.
int connect_loopback(int port, int receive_buffer);

// A connection for requests written by hand, sent as they are.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(connect_loopback(port, 0)) {}
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(std::string_view bytes) const;
    // The next response: up to the end of its Content-Length body, or
    // whatever came until the host closed.
    std::string response();
    // The next response's status line and headers, for a response whose
    // body may never end (an event stream).
    std::string head();
    // Everything that comes until the host closes the connection.
    std::string rest();

private:
    int fd_ = -1;
    std::string received_;  // what came after the responses returned so far
};

// Sends `request` on a connection of its own and returns the response.
std::string raw_exchange(int port, std::string_view request);

// One message of the stream: its number, its data line and that line parsed.
struct Event {
    std::uint64_t id = 0;
    std::string text;
    Json json;
};

// A message as the host writes it, "id: N\ndata: TEXT" (without the blank
// line that ends it): its number and TEXT; nothing for any other shape.
std::optional<std::pair<std::uint64_t, std::string>> split_message(std::string_view message);

// The X-Vedo-Last-Event-Id header's number; nothing when it is not one.
std::optional<std::uint64_t> event_number(const std::string& header);

// A subscriber of /events that reads everything. The constructor returns
// once the response headers are in, i.e. once the host has subscribed it.
class EventStream {
public:
    explicit EventStream(int port);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    bool subscribed() const;
    // The number the stream opened after (its X-Vedo-Last-Event-Id header).
    std::optional<std::uint64_t> opened_after() const;
    std::vector<Event> events() const;
    // Waits until `done` holds for the events so far (at most `limit`) and
    // returns them as they are then.
    std::vector<Event> wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                                  std::chrono::seconds limit = 20s) const;
    // True when the host ended the stream within `limit`.
    bool wait_ended(std::chrono::seconds limit) const;
    // Messages whose data line was not one JSON object, or that were not an
    // id line and a data line, or a comment.
    std::size_t malformed() const;

private:
    void receive(const char* data, std::size_t size);

    httplib::Client client_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string buffer_;
    std::vector<Event> events_;
    std::size_t malformed_ = 0;
    std::optional<std::uint64_t> opened_after_;
    bool subscribed_ = false;
    bool ended_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// A raw /events subscription: the socket (-1 when the connection failed),
// whether the host answered 200, the number it opened after, and what came
// after the response headers.
// `receive_buffer` sets the socket's receive buffer in bytes, 0 leaves the
// system's.
struct RawSubscription {
    int fd = -1;
    bool subscribed = false;
    std::optional<std::uint64_t> opened_after;
    std::string rest;
};
RawSubscription subscribe_raw(int port, int receive_buffer);

// A subscriber of /events that reads its response headers and then nothing
// until drain(), with a small receive buffer: the host's writes to it soon
// stall.
class StalledSubscriber {
public:
    explicit StalledSubscriber(int port);
    ~StalledSubscriber();
    StalledSubscriber(const StalledSubscriber&) = delete;
    StalledSubscriber& operator=(const StalledSubscriber&) = delete;
    bool subscribed() const { return subscribed_; }

    // Starts reading: the first `count` messages (the number and the data
    // line of each), or as many as came before the stream ended or `limit`
    // passed.
    std::vector<std::pair<std::uint64_t, std::string>> drain(std::size_t count, std::chrono::seconds limit);
    // Whether drain() found the stream ended by the host (its last chunk, or
    // the connection closed).
    bool ended() const { return ended_; }

private:
    int fd_ = -1;
    bool subscribed_ = false;
    bool ended_ = false;
    std::string received_;  // what came after the response headers, still chunked
};

}  // namespace testhost_test
