// Fan-out of page events to the /events subscribers.
#include "event_hub.hpp"

#include <algorithm>
#include <utility>

namespace testhost {

std::string sse_message(const std::string& event, vedo::Json payload) {
    vedo::Json envelope = vedo::Json::object();
    envelope["event"] = event;
    envelope["payload"] = std::move(payload);
    // Compact JSON escapes every line break, so one data line always holds
    // the whole message.
    return "data: " + vedo::dump_compact(envelope) + "\n\n";
}

void EventHub::emit(std::string event, vedo::Json payload) noexcept {
    try {
        auto text = std::make_shared<const std::string>(sse_message(event, std::move(payload)));
        std::lock_guard lock(mutex_);
        if (closed_) return;
        for (const auto& subscriber : subscribers_) {
            subscriber->queue_.push_back(text);
            subscriber->ready_.notify_one();
        }
    } catch (...) {
        // Out of memory: the event is dropped, as a failed emission may be.
    }
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
    std::shared_ptr<Subscriber> subscriber(new Subscriber(*this));
    std::lock_guard lock(mutex_);
    if (!closed_) subscribers_.push_back(subscriber);
    return subscriber;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscriber);
}

void EventHub::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& subscriber : subscribers_) subscriber->ready_.notify_all();
    subscribers_.clear();
}

std::optional<std::vector<EventText>> EventHub::Subscriber::take(std::chrono::milliseconds wait) {
    std::unique_lock lock(hub_.mutex_);
    ready_.wait_for(lock, wait, [&] { return hub_.closed_ || !queue_.empty(); });
    if (hub_.closed_) return std::nullopt;
    std::vector<EventText> taken(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
    queue_.clear();
    return taken;
}

}  // namespace testhost
