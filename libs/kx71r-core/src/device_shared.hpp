// What one open device shares with its reader thread: the writer, the
// single pending-request slot with its condition variables, the reader's
// join handle and the closed flag; and the reader loop itself. Inside the
// device link only (and its tests): callers see Device alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kx71r/device.hpp"

namespace kx71r {

struct PendingRequest {
    Endpoint endpoint;
    std::optional<Bytes> reply;
};

struct DeviceShared {
    DeviceShared(std::string port_, EventSink sink_, std::unique_ptr<SerialTransport> writer_,
                 LinkSettings settings_ = {});
    ~DeviceShared();
    DeviceShared(const DeviceShared&) = delete;
    DeviceShared& operator=(const DeviceShared&) = delete;

    const std::string port;
    const EventSink sink;
    const LinkSettings settings;
    const LinkClock& clock;

    std::mutex writer_lock;
    std::unique_ptr<SerialTransport> writer;

    std::mutex state_lock;
    std::optional<PendingRequest> pending;
    // Of the _any kind so that a test's clock can wait on it together with
    // a lock of its own.
    std::condition_variable_any reply_ready;
    // From a request's write until its sent frame is handed to the sink: the
    // reader holds back what it received meanwhile, so a reply never reaches
    // the sink before its request.
    bool sending = false;
    std::condition_variable sent;

    std::mutex reader_handle_lock;
    std::optional<std::thread> reader_handle;

    std::atomic<bool> closed{false};

    void emit(LinkEvent event) const;
    // The observer's calls, when there is one.
    void wait_started(Endpoint endpoint, LinkClock::TimePoint at) const;
    void wait_ended(Endpoint endpoint, LinkClock::TimePoint at) const;
};

void reader_loop(std::shared_ptr<DeviceShared> shared, std::unique_ptr<ByteReader> reader);

}  // namespace kx71r
