// Process, HTTP and event-stream helpers of the vedo-testhost tests.
#include "host_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace testhost_test {

namespace {

// recv() on a socket with a receive time-out fails with EINTR when the
// process is stopped and continued meanwhile (a loaded machine, a debugger),
// even with no signal handler; that is no end of the stream.
ssize_t receive_some(int fd, char* into, std::size_t size) {
    ssize_t got = 0;
    while ((got = recv(fd, into, size, 0)) < 0 && errno == EINTR) {
    }
    return got;
}

httplib::Client make_client(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_url_encode(false);
    client.set_connection_timeout(10s);
    client.set_read_timeout(60s);
    client.set_write_timeout(60s);
    return client;
}

Reply to_reply(const httplib::Result& result) {
    Reply reply;
    if (!result) return reply;
    reply.status = result->status;
    reply.body = result->body;
    reply.content_type = result->get_header_value("Content-Type");
    reply.csp = result->get_header_value("Content-Security-Policy");
    reply.last_event = result->get_header_value("X-Vedo-Last-Event-Id");
    return reply;
}

}  // namespace

void HostFixture::start(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0"};
    if (std::find(extra.begin(), extra.end(), "--reply-timeout") == extra.end()) {
        args.insert(args.end(), {"--reply-timeout", "3600000"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<HostProcess>(work_.path(), args);
    const auto port = host_->wait_listening(60s);
    ASSERT_TRUE(port) << "no listening line; stderr:\n" << host_->err();
    port_ = *port;
}

void HostFixture::stop_host(int signal_number) {
    if (!host_) return;
    host_->send_signal(signal_number);
    const auto status = host_->wait_exit(60s);
    ASSERT_TRUE(status) << "the host did not end after signal " << signal_number;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe_status(*status) << "; stderr:\n" << host_->err();
    host_.reset();
}

HostProcess::HostProcess(const fs::path& work, const std::vector<std::string>& args)
    : work_(work), child_(launch(args)) {}

kx71r::testing::ChildProcess HostProcess::launch(const std::vector<std::string>& args) const {
    fs::create_directories(data_home());
    fs::create_directories(home());
    std::vector<std::string> argv{VEDO_TESTHOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    kx71r::testing::ChildOptions options;
    options.env = {"XDG_DATA_HOME=" + data_home().string(), "HOME=" + home().string()};
    options.output_file = work_ / "stdout.txt";
    options.error_file = work_ / "stderr.txt";
    return kx71r::testing::ChildProcess::start(argv, options);
}

std::optional<int> HostProcess::wait_listening(std::chrono::seconds limit) {
    static const std::regex LINE(R"(^listening on http://127\.0\.0\.1:(\d+)\n)");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = out();
        std::smatch match;
        if (std::regex_search(text, match, LINE)) return std::stoi(match[1]);
        if (wait_exit(0s)) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::optional<int> HostProcess::wait_exit(std::chrono::seconds limit) { return child_.wait_for(limit); }

void HostProcess::send_signal(int signal_number) const { child_.signal(signal_number); }

std::string HostProcess::out() const { return read_text(work_ / "stdout.txt"); }
std::string HostProcess::err() const { return read_text(work_ / "stderr.txt"); }

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

int connect_loopback(int port, int receive_buffer) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Set before connecting, so that the window offered to the host is small.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(std::string_view bytes) const {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string RawConnection::response() {
    // The host may keep the connection open after the body.
    static const std::regex LENGTH(R"(\r\nContent-Length: (\d+)\r\n)", std::regex::icase);
    char chunk[4096];
    while (true) {
        const auto head_end = received_.find("\r\n\r\n");
        std::smatch match;
        const std::string head = received_.substr(0, head_end + 2);
        if (head_end != std::string::npos && std::regex_search(head, match, LENGTH)) {
            const std::size_t end = head_end + 4 + std::stoul(match[1]);
            if (received_.size() >= end) {
                std::string response = received_.substr(0, end);
                received_.erase(0, end);
                return response;
            }
        }
        const ssize_t got = fd_ >= 0 ? receive_some(fd_, chunk, sizeof chunk) : -1;
        if (got <= 0) return std::exchange(received_, {});
        received_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string RawConnection::head() {
    char chunk[4096];
    std::size_t end = 0;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = fd_ >= 0 ? receive_some(fd_, chunk, sizeof chunk) : -1;
        if (got <= 0) return std::exchange(received_, {});
        received_.append(chunk, static_cast<std::size_t>(got));
    }
    std::string head = received_.substr(0, end + 4);
    received_.erase(0, end + 4);
    return head;
}

std::string RawConnection::rest() {
    char chunk[4096];
    ssize_t got = 0;
    while (fd_ >= 0 && (got = receive_some(fd_, chunk, sizeof chunk)) > 0) {
        received_.append(chunk, static_cast<std::size_t>(got));
    }
    return std::exchange(received_, {});
}

std::string raw_exchange(int port, std::string_view request) {
    RawConnection connection(port);
    if (!connection.send(request)) return {};
    return connection.response();
}

Reply post(int port, const std::string& path, const std::string& body) {
    auto client = make_client(port);
    return to_reply(client.Post(path, body, "application/json"));
}

Reply get(int port, const std::string& path) {
    auto client = make_client(port);
    return to_reply(client.Get(path));
}

Reply invoke(int port, const std::string& command, const std::string& body) {
    return post(port, "/invoke/" + command, body);
}

std::optional<std::uint64_t> event_number(const std::string& header) {
    std::uint64_t n = 0;
    const char* end = header.data() + header.size();
    const auto [ptr, ec] = std::from_chars(header.data(), end, n);
    if (header.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return n;
}

std::optional<std::pair<std::uint64_t, std::string>> split_message(std::string_view message) {
    static constexpr std::string_view ID = "id: ";
    static constexpr std::string_view DATA = "\ndata: ";
    const auto data_at = message.find(DATA);
    if (!message.starts_with(ID) || data_at == std::string_view::npos) return std::nullopt;
    const auto id = event_number(std::string(message.substr(ID.size(), data_at - ID.size())));
    const std::string_view text = message.substr(data_at + DATA.size());
    if (!id || text.find('\n') != std::string_view::npos) return std::nullopt;
    return std::pair{*id, std::string(text)};
}

EventStream::EventStream(int port) : client_(make_client(port)) {
    // A quiet stream must not count as a failed read.
    client_.set_read_timeout(3600s);
    thread_ = std::thread([this] {
        client_.Get(
            "/events",
            [this](const httplib::Response& response) {
                std::lock_guard lock(mutex_);
                subscribed_ = response.status == 200;
                opened_after_ = event_number(response.get_header_value("X-Vedo-Last-Event-Id"));
                changed_.notify_all();
                return subscribed_;
            },
            [this](const char* data, std::size_t size) {
                receive(data, size);
                std::lock_guard lock(mutex_);
                return !stopping_;
            });
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return subscribed_ || ended_; });
}

EventStream::~EventStream() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    client_.stop();
    thread_.join();
}

void EventStream::receive(const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    buffer_.append(data, size);
    std::size_t end = 0;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
        const std::string message = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        if (message.starts_with(":")) continue;  // a comment keeps the stream alive
        auto parts = split_message(message);
        if (!parts) {
            ++malformed_;
            continue;
        }
        Event event{parts->first, std::move(parts->second), {}};
        event.json = Json::parse(event.text, nullptr, false);
        if (!event.json.is_object()) ++malformed_;
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

bool EventStream::subscribed() const {
    std::lock_guard lock(mutex_);
    return subscribed_;
}

std::optional<std::uint64_t> EventStream::opened_after() const {
    std::lock_guard lock(mutex_);
    return opened_after_;
}

std::vector<Event> EventStream::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> EventStream::wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                                           std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return done(events_); });
    return events_;
}

bool EventStream::wait_ended(std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
}

std::size_t EventStream::malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

RawSubscription subscribe_raw(int port, int receive_buffer) {
    RawSubscription s;
    s.fd = connect_loopback(port, receive_buffer);
    if (s.fd < 0) return s;
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return s;
    std::string head;
    char chunk[256];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = receive_some(s.fd, chunk, sizeof chunk);
        if (got <= 0) return s;
        head.append(chunk, static_cast<std::size_t>(got));
    }
    const auto head_end = head.find("\r\n\r\n");
    s.subscribed = head.starts_with("HTTP/1.1 200");
    static const std::regex LAST_EVENT(R"(\r\nX-Vedo-Last-Event-Id: ([^\r]*)\r\n)", std::regex::icase);
    std::smatch match;
    const std::string header_lines = head.substr(0, head_end + 2);
    if (std::regex_search(header_lines, match, LAST_EVENT)) s.opened_after = event_number(match[1]);
    s.rest = head.substr(head_end + 4);
    return s;
}

StalledSubscriber::StalledSubscriber(int port) {
    RawSubscription s = subscribe_raw(port, 4096);
    fd_ = s.fd;
    subscribed_ = s.subscribed;
    received_ = std::move(s.rest);
}

std::vector<std::pair<std::uint64_t, std::string>> StalledSubscriber::drain(std::size_t count,
                                                                            std::chrono::seconds limit) {
    std::vector<std::pair<std::uint64_t, std::string>> texts;
    std::string body;  // de-chunked
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (texts.size() < count && !ended && std::chrono::steady_clock::now() < deadline) {
        std::size_t line_end = 0;
        while (!ended && (line_end = received_.find("\r\n")) != std::string::npos) {
            const std::size_t size = std::stoul(received_.substr(0, line_end), nullptr, 16);
            if (received_.size() < line_end + 2 + size + 2) break;
            body.append(received_, line_end + 2, size);
            received_.erase(0, line_end + 2 + size + 2);
            ended = size == 0;
            ended_ = ended;
        }
        std::size_t end = 0;
        while ((end = body.find("\n\n")) != std::string::npos) {
            const std::string message = body.substr(0, end);
            body.erase(0, end + 2);
            if (auto parts = split_message(message)) texts.push_back(std::move(*parts));
        }
        if (texts.size() >= count || ended) break;
        char chunk[65536];
        const ssize_t got = receive_some(fd_, chunk, sizeof chunk);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) ended_ = true;
        if (got <= 0) break;
        received_.append(chunk, static_cast<std::size_t>(got));
    }
    return texts;
}

StalledSubscriber::~StalledSubscriber() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace testhost_test
