// Routes of the loopback host and the waiting for the backend's answers.
#include "host_server.hpp"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "page_files.hpp"
#include "simulated_bootloader.hpp"
#include "vedo/log.hpp"

namespace testhost {

namespace {

using namespace std::chrono_literals;

// How often a stream without events sends a comment line: an idle stream
// whose client has gone away is only noticed when a write fails.
constexpr auto HEARTBEAT_INTERVAL = 15s;
// How long a waiting stream or call sleeps before it looks at the shut-down flag.
constexpr auto POLL_INTERVAL = 100ms;

constexpr const char* JSON_TYPE = "application/json";

void name_last_event(httplib::Response& response, std::uint64_t id) {
    response.set_header(LAST_EVENT_HEADER, std::to_string(id));
}

void answer_json(httplib::Response& response, int status, bool ok, vedo::Json value) {
    vedo::Json body = vedo::Json::object();
    body["ok"] = ok;
    body[ok ? "value" : "error"] = std::move(value);
    response.status = status;
    response.set_content(vedo::dump_compact(body), JSON_TYPE);
}

// Where the backend's one answer to a call lands, with the last event
// published before it. If the resolver is destroyed unanswered (the backend
// dropped the call), the slot says so instead of leaving the HTTP request
// waiting for ever.
struct AnswerSlot {
    struct Answer {
        bool ok = false;
        vedo::Json value;
        std::uint64_t last_event = 0;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Answer> answer;
    bool abandoned = false;

    void deliver(bool ok, vedo::Json value, std::uint64_t last_event) {
        std::lock_guard lock(mutex);
        answer.emplace(Answer{ok, std::move(value), last_event});
        ready.notify_all();
    }
    void abandon() {
        std::lock_guard lock(mutex);
        abandoned = true;
        ready.notify_all();
    }
};

struct AbandonOnRelease {
    std::shared_ptr<AnswerSlot> slot;
    explicit AbandonOnRelease(std::shared_ptr<AnswerSlot> s) : slot(std::move(s)) {}
    AbandonOnRelease(const AbandonOnRelease&) = delete;
    AbandonOnRelease& operator=(const AbandonOnRelease&) = delete;
    ~AbandonOnRelease() { slot->abandon(); }  // after a delivery this changes nothing
};

// The number is taken as the backend answers, not when the HTTP answer is
// written: an event the backend emits after answering comes after the
// answer in the window too.
std::shared_ptr<vedo::Resolver> make_resolver(const std::shared_ptr<AnswerSlot>& slot,
                                              const std::shared_ptr<EventHub>& hub) {
    auto guard = std::make_shared<AbandonOnRelease>(slot);
    return std::make_shared<vedo::Resolver>([guard, hub](bool ok, vedo::Json value) {
        guard->slot->deliver(ok, std::move(value), hub->last_event_id());
    });
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

}  // namespace

HostServer::HostServer(vedo::Backend backend, std::shared_ptr<EventHub> hub,
                       std::optional<std::filesystem::path> page_dir, std::shared_ptr<UpdateCommands> updates,
                       bool simulated_bootloader, std::chrono::milliseconds event_delay,
                       std::chrono::milliseconds drop_stalled_after)
    : backend_(std::move(backend)),
      hub_(std::move(hub)),
      page_dir_(std::move(page_dir)),
      updates_(std::move(updates)),
      event_delay_(event_delay),
      drop_stalled_after_(drop_stalled_after) {
    // Every open event stream and every call waiting for the backend holds
    // one worker for as long as it lasts.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A client that reads nothing for this long is dropped. Until then its
    // backlog waits in its queue of the hub, never in an emitter.
    server_.set_write_timeout(static_cast<time_t>(drop_stalled_after.count() / 1000),
                              static_cast<time_t>(drop_stalled_after.count() % 1000 * 1000));
    // The HTTP library's default sets SO_REUSEPORT, which lets a second host
    // bind the same port and take a share of its connections; SO_REUSEADDR
    // alone still lets a restarted host take the port over at once.
    // A fixed send buffer instead of the kernel's growth to megabytes: what a
    // stalled /events client holds stays small, its backlog waits in the hub.
    // Accepted connections take the listening socket's buffer size.
    server_.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const int send_buffer = 256 * 1024;
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    });

    server_.Post(R"(/invoke/(.*))", guarded([this](const httplib::Request& request, httplib::Response& response) {
        handle_invoke(request, response);
        // An answer the backend did not give names what was published before it was written.
        if (!response.has_header(LAST_EVENT_HEADER)) name_last_event(response, hub_->last_event_id());
    }));
    server_.Get("/events", guarded([this](const httplib::Request&, httplib::Response& response) {
        handle_events(response);
    }));
    // Test-only: the body, JSON text, goes to the event streams as the named
    // event exactly as written, for events the backend cannot produce here
    // (the progress of a real bootloader). Names as the shell accepts them.
    server_.Post(R"(/test/emit/([A-Za-z0-9/:_-]+))", guarded([this](const httplib::Request& request,
                                                                  httplib::Response& response) {
        if (!is_json_text(request.body)) {
            answer_json(response, 400, false, "the body of /test/emit must be one JSON value");
            return;
        }
        hub_->emit_text(request.matches[1], request.body);
        name_last_event(response, hub_->last_event_id());
        answer_json(response, 200, true, nullptr);
    }));
    if (simulated_bootloader) {
        // Test-only: a tester in update mode appears on USB HID at the path given.
        server_.Post("/test/bootloader", guarded([](const httplib::Request& request, httplib::Response& response) {
            vedo::Json body;
            try {
                body = vedo::Json::parse(request.body);
            } catch (const vedo::Json::exception&) {
            }
            if (!body.is_object() || !body.contains("path") || !body["path"].is_string() ||
                body["path"].get<std::string>().empty()) {
                answer_json(response, 400, false, R"(the body of /test/bootloader must be {"path": a non-empty string})");
                return;
            }
            attach_simulated_bootloader(body["path"].get<std::string>());
            answer_json(response, 200, true, nullptr);
        }));
    }
    server_.Get("/test/restarts", guarded([this](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::to_string(updates_->restarts()), JSON_TYPE);
    }));
    server_.Get(".*", guarded([this](const httplib::Request& request, httplib::Response& response) {
        handle_page(request, response);
    }));
    // The server's own refusals (such as a POST without Content-Length)
    // come without a body; say what went wrong, in the answer format of a call.
    server_.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& request, httplib::Response& response) {
            if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            std::string text =
                "HTTP " + std::to_string(response.status) + " for " + request.method + " " + request.path;
            if (response.status == 400 && request.method == "POST") {
                text += ": the request body could not be read; send the JSON argument object as the body, "
                        "with a Content-Length header";
            }
            answer_json(response, response.status, false, text);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            std::string text = "vedo-testhost: internal error";
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text += std::string(": ") + e.what();
            } catch (...) {
            }
            answer_json(response, 500, false, text);
        });
}

std::optional<int> HostServer::bind(const ListenAddress& address) {
    int port = address.port;
    if (port == 0) {
        port = server_.bind_to_any_port(address.host);
        if (port <= 0) return std::nullopt;
    } else if (!server_.bind_to_port(address.host, port)) {
        return std::nullopt;
    }
    guard_.emplace(address, port);
    return port;
}

// The check runs in the route, after the HTTP layer has read the body: a
// refusal that left the body unread would have the connection's next request
// parsed from inside it, and a refused page could carry a whole call there.
httplib::Server::Handler HostServer::guarded(httplib::Server::Handler handler) const {
    return [this, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
        auto refused = guard_ ? guard_->refusal(request) : std::optional<std::string>("refused: not listening yet");
        if (!refused) {
            handler(request, response);
            return;
        }
        response.status = 403;
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_content(*refused + "\n", "text/plain; charset=utf-8");
    };
}

bool HostServer::run() { return server_.listen_after_bind() || stopping_; }

void HostServer::stop() {
    stopping_ = true;
    hub_->close();
    server_.stop();
}

void HostServer::close_backend() {
    std::lock_guard lock(shell_thread_);
    vedo::on_window_destroyed(backend_);
}

void HostServer::handle_invoke(const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.matches[1];

    vedo::Json args = vedo::Json::object();
    if (!request.body.empty()) {
        try {
            args = vedo::Json::parse(request.body);
        } catch (const vedo::Json::exception& e) {
            answer_json(response, 400, false,
                        "invalid args for command " + name + ": the request body is not JSON (" +
                            e.what() + ")");
            return;
        }
    }

    // The shell's update commands block on the network on this request's
    // own worker, as they would on the window's worker thread.
    if (UpdateCommands::handles(name)) {
        auto [ok, value] = updates_->handle(name, args);
        answer_json(response, 200, ok, std::move(value));
        return;
    }

    auto slot = std::make_shared<AnswerSlot>();
    vedo::Invocation invocation{name, std::move(args), make_resolver(slot, hub_)};
    bool handled = false;
    {
        std::lock_guard lock(shell_thread_);
        handled = vedo::dispatch_command(backend_, std::move(invocation));
    }
    if (!handled) {
        answer_json(response, 200, false, vedo::command_not_found_text(name));
        return;
    }

    std::unique_lock lock(slot->mutex);
    while (!slot->ready.wait_for(lock, POLL_INTERVAL, [&] { return slot->answer || slot->abandoned; })) {
        if (stopping_) {
            answer_json(response, 503, false, "vedo-testhost is shutting down");
            return;
        }
    }
    if (slot->answer) {
        name_last_event(response, slot->answer->last_event);
        answer_json(response, 200, slot->answer->ok, std::move(slot->answer->value));
    } else {
        answer_json(response, 500, false, "the backend dropped the call to " + name + " without answering");
    }
}

void HostServer::handle_events(httplib::Response& response) {
    // Subscribing before the headers go out: a client that has the headers
    // gets every event emitted from then on.
    auto subscriber = hub_->subscribe();
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());

    response.set_header("Cache-Control", "no-store");
    name_last_event(response, subscriber->opened_after());
    response.set_chunked_content_provider(
        "text/event-stream",
        [subscriber, last_write, delay = event_delay_, drop_after = drop_stalled_after_](std::size_t,
                                                                                         httplib::DataSink& sink) {
            auto messages = subscriber->take(std::chrono::duration_cast<std::chrono::milliseconds>(POLL_INTERVAL));
            if (!messages) {
                sink.done();
                return true;
            }
            // Everything taken was published before now: held from now, it
            // goes out at least `delay` late.
            if (delay > 0ms && !messages->empty()) std::this_thread::sleep_for(delay);
            const auto now = std::chrono::steady_clock::now();
            if (messages->empty()) {
                if (now - *last_write < HEARTBEAT_INTERVAL) return true;
                static constexpr std::string_view HEARTBEAT = ":\n\n";
                *last_write = now;
                return sink.write(HEARTBEAT.data(), HEARTBEAT.size());
            }
            for (const auto& text : *messages) {
                const auto started = std::chrono::steady_clock::now();
                if (!sink.write(text->data(), text->size())) {
                    // A write fails at once when the client has gone; only one
                    // that waited out the drop time was given up on here.
                    if (std::chrono::steady_clock::now() - started >= drop_after) {
                        vedo::log_record(vedo::LogLevel::Warn, "vedo_testhost",
                                         fmt::format("dropped an event stream whose client took nothing for {} ms",
                                                     drop_after.count()));
                    }
                    return false;
                }
            }
            *last_write = now;
            return true;
        },
        [hub = hub_, subscriber](bool) { hub->unsubscribe(subscriber); });
}

void HostServer::handle_page(const httplib::Request& request, httplib::Response& response) const {
    if (!page_dir_) {
        response.status = 404;
        response.set_content("no page here: start vedo-testhost with --page DIR\n", "text/plain; charset=utf-8");
        return;
    }
    const auto file = resolve_page_file(*page_dir_, request.path);
    const auto content = file ? read_file(*file) : std::nullopt;
    if (!content) {
        response.status = 404;
        response.set_content("not found\n", "text/plain; charset=utf-8");
        return;
    }
    response.status = 200;
    response.set_header("Content-Security-Policy", std::string(PAGE_CONTENT_SECURITY_POLICY));
    response.set_content(*content, media_type(*file));
}

}  // namespace testhost
