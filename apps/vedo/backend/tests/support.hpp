// Test fixtures of the backend: an application handle that records every
// emitted event, calls of page commands that wait for their answer, the
// tester's port as the machine's listing shows it, and the link time every
// device of a test runs on. Nothing here waits for a time: each wait is for
// something the backend must do, bounded by FAULT_GUARD, which only a fault
// reaches.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kx71r/device.hpp"
#include "kx71r/ports.hpp"
#include "kx71r/testing/link_time.hpp"
#include "vedo/commands.hpp"
#include "vedo/entry_points.hpp"
#include "vedo/shell_api.hpp"
#include "vedo/state.hpp"

namespace vedo::test {

using namespace std::chrono_literals;
using kx71r::testing::FAULT_GUARD;

struct Emitted {
    std::string event;
    std::string payload;  // compact JSON text, as the shell would send it
    bool operator==(const Emitted&) const = default;
};

inline void PrintTo(const Emitted& e, std::ostream* os) { *os << e.event << " " << e.payload; }

// The identify reply's "ack" is handed to the page after the reply itself,
// so it may arrive after connect has answered.
inline constexpr std::string_view IDENTIFY_ACK = R"({"kind":"ack","payload":{"endpoint":"ID"}})";

class RecordingApp final : public AppHandle {
public:
    void emit(std::string event, Json payload) noexcept override {
        try {
            std::lock_guard lock(lock_);
            events_.push_back({std::move(event), dump_compact(payload)});
        } catch (...) {
        }
        changed_.notify_all();
    }
    // Texts are recorded as the shell would pass them on: unchanged.
    void emit_text(std::string event, std::string payload) noexcept override {
        try {
            std::lock_guard lock(lock_);
            events_.push_back({std::move(event), std::move(payload)});
        } catch (...) {
        }
        changed_.notify_all();
    }

    std::vector<Emitted> events() const {
        std::lock_guard lock(lock_);
        return events_;
    }

    std::vector<Emitted> named(std::string_view event) const {
        std::vector<Emitted> out;
        for (auto& e : events()) {
            if (e.event == event) out.push_back(e);
        }
        return out;
    }

    // Waits until `done` holds for the events so far; true when it did.
    bool wait_until(const std::function<bool(const std::vector<Emitted>&)>& done,
                    std::chrono::milliseconds timeout = FAULT_GUARD) const {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, timeout, [&] { return done(events_); });
    }

    bool wait_for_count(std::string_view event, std::size_t n, std::chrono::milliseconds timeout = FAULT_GUARD) const {
        return wait_until(
            [&](const std::vector<Emitted>& all) {
                std::size_t seen = 0;
                for (const auto& e : all) {
                    if (e.event == event) ++seen;
                }
                return seen >= n;
            },
            timeout);
    }

    // Waits for the identify exchange's "ack", then forgets everything.
    void settle_and_clear() {
        wait_for_identify_ack();
        clear();
    }

    void wait_for_identify_ack() {
        wait_until([](const std::vector<Emitted>& all) {
            return std::any_of(all.begin(), all.end(), [](const Emitted& e) { return e.payload == IDENTIFY_ACK; });
        });
    }

    void clear() {
        std::lock_guard lock(lock_);
        events_.clear();
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Emitted> events_;
};

struct Answer {
    bool handled = true;
    bool ok = false;
    Json value;
    std::string text() const { return dump_compact(value); }
};

inline std::future<Answer> call_async(const Backend& backend, std::string name,
                                      std::variant<Json, std::vector<std::uint8_t>> body = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    auto resolver = std::make_shared<Resolver>([promise](bool ok, Json value) {
        promise->set_value(Answer{true, ok, std::move(value)});
    });
    const bool handled = dispatch_command(backend, Invocation{std::move(name), std::move(body), resolver});
    if (!handled) promise->set_value(Answer{false, false, Json()});
    return answered;
}

// The answer, or a failed Answer with "no answer" after the timeout.
inline Answer call(const Backend& backend, std::string name,
                   std::variant<Json, std::vector<std::uint8_t>> body = Json::object(),
                   std::chrono::milliseconds timeout = FAULT_GUARD) {
    auto answered = call_async(backend, std::move(name), std::move(body));
    if (answered.wait_for(timeout) != std::future_status::ready) return Answer{true, false, Json("no answer")};
    return answered.get();
}

// What the page would find if it opened a port at once: the answer of a
// command and the outcome of an exclusive open of `port` made right where
// the answer is delivered, before the command's task can do anything more.
struct OpenedOnAnswer {
    Answer answer;
    std::string refusal;  // empty when the port could be opened
};

inline std::future<OpenedOnAnswer> call_then_open(const Backend& backend, std::string name, Json args,
                                                  std::string port) {
    auto promise = std::make_shared<std::promise<OpenedOnAnswer>>();
    auto delivered = promise->get_future();
    auto resolver = std::make_shared<Resolver>([promise, port](bool ok, Json value) {
        std::string refusal;
        {
            // Closed again before the test goes on to its next open.
            auto opened = kx71r::open_serial_port(port);
            if (!opened) refusal = opened.error().message();
        }
        promise->set_value(OpenedOnAnswer{Answer{true, ok, std::move(value)}, std::move(refusal)});
    });
    if (!dispatch_command(backend, Invocation{std::move(name), std::move(args), resolver})) {
        promise->set_value(OpenedOnAnswer{Answer{false, false, Json()}, {}});
    }
    return delivered;
}

// A port of the machine's listing with the tester's USB id, on the interface
// of the tester's serial port.
inline kx71r::RawPort tester_port(std::string path, std::optional<std::string> serial_number = std::nullopt) {
    kx71r::RawPort::Usb usb;
    usb.vid = kx71r::USB_VENDOR_ID;
    usb.pid = kx71r::USB_PRODUCT_ID;
    usb.serial_number = std::move(serial_number);
    usb.interface = 2;
    return kx71r::RawPort{std::move(path), usb};
}

using kx71r::testing::LinkTime;

// Ends every reply wait of `link` when it goes. Declared after a future of
// std::async whose task may wait for a reply, it goes first: an assertion
// that returns early does not leave that future's end waiting for a
// deadline that nobody moves the clock to.
class EndWaitsOnExit {
public:
    explicit EndWaitsOnExit(const LinkTime& link) : link_(link) {}
    ~EndWaitsOnExit() { link_.end_every_wait(); }
    EndWaitsOnExit(const EndWaitsOnExit&) = delete;
    EndWaitsOnExit& operator=(const EndWaitsOnExit&) = delete;

private:
    const LinkTime& link_;
};

// Waits until `device`, on which a request waits for its reply, is closed:
// a request made meanwhile fails at once, busy while the link is open and
// not connected once it is closed, so the probe never waits for a reply
// itself. False if the request ended first or FAULT_GUARD passes. The copy
// holds the port: drop it before the port must be free.
inline bool wait_until_closed(const kx71r::Device& device) {
    const auto until = std::chrono::steady_clock::now() + FAULT_GUARD;
    for (;;) {
        auto probe = device.identify();
        if (!probe && probe.error().is<kx71r::DeviceError::NotConnected>()) return true;
        if (probe || !probe.error().is<kx71r::DeviceError::Busy>()) {
            ADD_FAILURE() << "the pending request ended before the close: "
                          << (probe ? std::string("a reply") : probe.error().message());
            return false;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
}

// One test's backend: every device the backend opens while this lives runs
// on `link` (the test's opener, which a test that replaces it restores with
// `opener()`); at its end the clock passes every deadline and Device::open
// is the backend's opener again.
struct Fixture {
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    LinkTime link;

    Fixture() { set_device_opener(opener()); }
    ~Fixture() {
        link.end_every_wait();
        set_device_opener({});
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    Backend backend() const { return Backend{app, state}; }
    DeviceOpener opener() const {
        return [link = link](const std::string& port, kx71r::EventSink sink) {
            return link.open(port, std::move(sink));
        };
    }
};

}  // namespace vedo::test
