// The loopback HTTP face of the backend: POST /invoke/<command>, the
// server-sent-events stream GET /events, the test routes under /test/, and
// with a page folder the built page at /. It plays the window's part: it calls the backend's entry points
// one at a time, as the window's event loop would. Every route first asks the
// request guard (request_guard.hpp) whether the request may go on.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include "event_hub.hpp"
#include "options.hpp"
#include "request_guard.hpp"
#include "update_commands.hpp"
#include "vedo/entry_points.hpp"

namespace testhost {

// The response header that names the last event published before the
// response (0: none yet): on /events, the last one before the stream
// opened, which the stream therefore never carries; on an answer of
// /invoke, the last one before the backend answered (on /test/emit, the
// emitted one or a later one). In the window a
// command's events reach the page before its answer on one channel; the
// page's test transport holds an answer until its stream has delivered the
// event named here.
inline constexpr const char* LAST_EVENT_HEADER = "X-Vedo-Last-Event-Id";

class HostServer {
public:
    // With `simulated_bootloader`, POST /test/bootloader attaches one
    // (simulated_bootloader.hpp). Each event stream holds what it takes for
    // `event_delay` before writing it, and is dropped once a write of it has
    // waited `drop_stalled_after` for its client to take anything.
    HostServer(vedo::Backend backend, std::shared_ptr<EventHub> hub,
               std::optional<std::filesystem::path> page_dir, std::shared_ptr<UpdateCommands> updates,
               bool simulated_bootloader = false, std::chrono::milliseconds event_delay = {},
               std::chrono::milliseconds drop_stalled_after = std::chrono::seconds(30));
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Binds and listens; returns the port (the chosen one for port 0).
    // Nothing when the address cannot be bound.
    std::optional<int> bind(const ListenAddress& address);
    // Serves until stop(); false when serving failed.
    bool run();
    // Ends the event streams, answers waiting calls with a shut-down error
    // and stops the server; run() then returns. Callable from any thread.
    void stop();
    // The window-destroyed path: closes the tester connection.
    void close_backend();

private:
    void handle_invoke(const httplib::Request& request, httplib::Response& response);
    void handle_events(httplib::Response& response);
    void handle_page(const httplib::Request& request, httplib::Response& response) const;
    // The handler, run only for a request that the guard lets through.
    httplib::Server::Handler guarded(httplib::Server::Handler handler) const;

    vedo::Backend backend_;
    std::shared_ptr<EventHub> hub_;
    std::optional<std::filesystem::path> page_dir_;
    std::shared_ptr<UpdateCommands> updates_;
    std::chrono::milliseconds event_delay_;
    std::chrono::milliseconds drop_stalled_after_;
    std::mutex shell_thread_;  // the backend's entry points run one at a time
    std::atomic<bool> stopping_{false};
    std::optional<RequestGuard> guard_;  // set by bind(), before any request is served
    httplib::Server server_;
};

}  // namespace testhost
