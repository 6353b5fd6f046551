// Fan-out of page events to the /events subscribers.
#include "event_hub.hpp"

#include <algorithm>
#include <utility>

namespace testhost {

std::string sse_message(const std::string& event, kx71r::shell::Json payload) {
    kx71r::shell::Json envelope = kx71r::shell::Json::object();
    envelope["event"] = event;
    envelope["payload"] = std::move(payload);
    // Compact JSON escapes every line break, so one data line always holds
    // the whole message.
    return "data: " + kx71r::shell::dump_compact(envelope) + "\n\n";
}

bool is_json_text(std::string_view text) {
    return text.find('\0') == std::string_view::npos && kx71r::shell::Json::accept(text);
}

std::optional<std::string> sse_text_message(const std::string& event, std::string payload_text) {
    // A valid text holds no raw control character inside its strings, so a
    // line break can only be a blank between tokens.
    if (!is_json_text(payload_text)) return std::nullopt;
    std::replace_if(payload_text.begin(), payload_text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return "data: {\"event\":" + kx71r::shell::dump_compact(kx71r::shell::Json(event)) + ",\"payload\":" + payload_text +
           "}\n\n";
}

void EventHub::emit(std::string event, kx71r::shell::Json payload) noexcept {
    try {
        publish(sse_message(event, std::move(payload)));
    } catch (...) {
        // Out of memory: the event is dropped, as a failed emission may be.
    }
}

void EventHub::emit_text(std::string event, std::string payload) noexcept {
    try {
        auto text = sse_text_message(event, std::move(payload));
        if (text) publish(*text);
    } catch (...) {
        // Dropped, as a failed emission may be.
    }
}

void EventHub::publish(std::string_view data) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const std::string id = std::to_string(++last_id_);
    std::string message;
    message.reserve(4 + id.size() + 1 + data.size());
    message.append("id: ").append(id).append("\n").append(data);
    const auto text = std::make_shared<const std::string>(std::move(message));
    for (const auto& subscriber : subscribers_) {
        subscriber->queue_.push_back(text);
        ++subscriber->queued_;
        subscriber->ready_.notify_one();
    }
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
    std::shared_ptr<Subscriber> subscriber(new Subscriber(*this));
    std::lock_guard lock(mutex_);
    subscriber->opened_after_ = last_id_;
    if (!closed_) subscribers_.push_back(subscriber);
    return subscriber;
}

std::uint64_t EventHub::last_event_id() {
    std::lock_guard lock(mutex_);
    return last_id_;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscriber);
    flushed_.notify_all();
}

void EventHub::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& subscriber : subscribers_) subscriber->ready_.notify_all();
    subscribers_.clear();
    flushed_.notify_all();
}

bool EventHub::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::vector<std::pair<std::weak_ptr<Subscriber>, std::uint64_t>> targets;
    for (const auto& subscriber : subscribers_) targets.emplace_back(subscriber, subscriber->queued_);
    return flushed_.wait_for(lock, limit, [&] {
        for (const auto& [weak, target] : targets) {
            const auto subscriber = weak.lock();
            if (subscriber && !closed_ && std::find(subscribers_.begin(), subscribers_.end(), subscriber) !=
                                                subscribers_.end() &&
                subscriber->written_ < target) {
                return false;
            }
        }
        return true;
    });
}

std::optional<std::vector<EventText>> EventHub::Subscriber::take(std::chrono::milliseconds wait) {
    std::unique_lock lock(hub_.mutex_);
    // The stream asks again only once it has written what it took last.
    if (in_hand_ != 0) {
        written_ += in_hand_;
        in_hand_ = 0;
        hub_.flushed_.notify_all();
    }
    ready_.wait_for(lock, wait, [&] { return hub_.closed_ || !queue_.empty(); });
    if (hub_.closed_) return std::nullopt;
    std::vector<EventText> taken(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
    queue_.clear();
    in_hand_ = taken.size();
    return taken;
}

}  // namespace testhost
