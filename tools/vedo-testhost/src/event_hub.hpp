// The host's application handle: every emitted page event goes, as one
// server-sent-events message, into the queue of every subscriber of /events.
// emit() is called from device reader threads and must never wait for a
// subscriber: it only appends to queues; each stream drains its own queue.
// The hub numbers the messages 1, 2, … in the order every stream writes
// them, so an answer can name the last event published before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx71r/shell/app.hpp"

namespace testhost {

// One message of the stream: "id: N\ndata: {"event":…,"payload":…}\n\n".
using EventText = std::shared_ptr<const std::string>;

// The message's data line, "data: {"event":…,"payload":…}\n\n"; the hub puts
// the id line before it.
std::string sse_message(const std::string& event, kx71r::shell::Json payload);

// The same message around a payload that is already JSON text, kept as it is
// (the fw-update progress keeps the digits the backend wrote); nothing when
// the text is not one JSON value. Line breaks can only stand between its
// tokens; they become blanks, so the message stays one data line.
std::optional<std::string> sse_text_message(const std::string& event, std::string payload_text);

// True when the text is exactly one JSON value in well-formed UTF-8 (and
// holds no NUL, which the JSON reader would take for the end of the text).
bool is_json_text(std::string_view text);

class EventHub final : public kx71r::shell::AppHandle {
public:
    class Subscriber {
    public:
        // Waits up to `wait` for messages and takes every queued one, in
        // emission order (empty after the wait). Nothing once the hub is closed.
        std::optional<std::vector<EventText>> take(std::chrono::milliseconds wait);

        // The number of the last event published before the subscription;
        // the subscriber receives every later one.
        std::uint64_t opened_after() const noexcept { return opened_after_; }

    private:
        friend class EventHub;
        explicit Subscriber(EventHub& hub) : hub_(hub) {}

        EventHub& hub_;
        std::uint64_t opened_after_ = 0;  // set before the subscriber is shared
        std::condition_variable ready_;
        std::deque<EventText> queue_;  // guarded by hub_.mutex_
        // Guarded by hub_.mutex_: messages queued so far, and those whose
        // write has ended (a batch counts once its stream asks for the next).
        std::uint64_t queued_ = 0;
        std::uint64_t written_ = 0;
        std::size_t in_hand_ = 0;
    };

    void emit(std::string event, kx71r::shell::Json payload) noexcept override;
    void emit_text(std::string event, std::string payload) noexcept override;

    // The subscriber receives every event emitted after this call returns.
    std::shared_ptr<Subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

    // The number of the last event published so far (0 before the first).
    std::uint64_t last_event_id();

    // Ends every stream; later subscribers get nothing.
    void close();

    // Waits until every stream open now has written out each message
    // emitted before the call, or has ended; false when `limit` passed first.
    bool flush(std::chrono::milliseconds limit);

private:
    // Numbers one message (its data line) and appends it to every
    // subscriber's queue.
    void publish(std::string_view data);

    // One lock for the list, every queue and the numbering: an emission is
    // numbered and appended to all queues at once, so every subscriber sees
    // the same order, and it is the order of the numbers.
    std::mutex mutex_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
    std::uint64_t last_id_ = 0;
    bool closed_ = false;
    std::condition_variable flushed_;  // a stream finished a batch, or left
};

}  // namespace testhost
