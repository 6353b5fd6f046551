// The device event sink and the connection-state emitter: turns each
// LinkEvent into a page event (and a log record for errors and the end of a
// connection). Runs on reader and requesting threads; holds no lock except
// inside AppState::clear_if_port, and never while emitting.
#include "vedo/events.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "kx71r/describe.hpp"
#include "vedo/log.hpp"

namespace vedo {

namespace {

// Joins several lambdas into one visitor by inheriting each call operator. std::visit needs an
// overload for every alternative, so a new variant alternative without a lambda stops the build
// instead of being dropped at run time.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lambda types cannot be written out, so this guide deduces them from the braces in
// Overloaded{...}.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

Json pair_json(const kx71r::PairRecord& p) {
    Json out = Json::object();
    out["pin_a"] = p.pin_a;
    out["state_a"] = kx71r::PinState::name(p.state_a);
    out["pin_b"] = p.pin_b;
    out["state_b"] = kx71r::PinState::name(p.state_b);
    out["vdrop_ab"] = p.vdrop_ab;
    out["vdrop_ba"] = p.vdrop_ba;
    return out;
}

// An empty measurement still yields a "pairs" key holding an empty array, because the list starts
// as an array and not as null. pins_payload does the same for "pins".
Json pairs_payload(const std::vector<kx71r::PairRecord>& pairs) {
    Json list = Json::array();
    for (const auto& p : pairs) list.push_back(pair_json(p));
    Json out = Json::object();
    out["pairs"] = std::move(list);
    return out;
}

Json pins_payload(const std::vector<kx71r::PinRecord>& pins) {
    Json list = Json::array();
    for (const auto& p : pins) {
        Json pin = Json::object();
        pin["pin"] = p.pin;
        pin["state"] = kx71r::PinState::name(p.state);
        list.push_back(std::move(pin));
    }
    Json out = Json::object();
    out["pins"] = std::move(list);
    return out;
}

// The bare form of a device event: it has no payload key at all, not a null one. kind_with_payload
// builds on it.
Json kind_only(std::string_view kind) {
    Json out = Json::object();
    out["kind"] = kind;
    return out;
}

Json kind_with_payload(std::string_view kind, Json payload) {
    Json out = kind_only(kind);
    out["payload"] = std::move(payload);
    return out;
}

// Covers only the name copy and the emission itself. The payload is built by the caller before
// this try block is entered, so a noexcept caller needs its own handler for a failure there.
void emit(AppHandle& app, std::string_view event, Json payload) noexcept {
    try {
        app.emit(std::string(event), std::move(payload));
    } catch (...) {
        // A failed emission is dropped, as the shell's own failures are.
    }
}

}  // namespace

// The optional fields are left out when unset: a disconnect without a reason gives just the state
// key, as after a failed update, while a link that ended by itself carries its reason.
Json connection_state_json(const ConnectionState& state) {
    Json out = Json::object();
    std::visit(Overloaded{
                   [&](const ConnectionState::Disconnected& s) {
                       out["state"] = "disconnected";
                       if (s.reason) out["reason"] = *s.reason;
                   },
                   [&](const ConnectionState::Connecting& s) {
                       out["state"] = "connecting";
                       if (s.port) out["port"] = *s.port;
                   },
                   [&](const ConnectionState::Connected& s) {
                       out["state"] = "connected";
                       out["info"] = serialize_connection_info(s.info);
                   },
               },
               state.v);
    return out;
}

void emit_connection_state(AppHandle& app, ConnectionState state) noexcept {
    // Building the JSON can throw before emit is entered, and an exception leaving a noexcept
    // function would end the program.
    try {
        emit(app, CONNECTION_STATE_EVENT, connection_state_json(state));
    } catch (...) {
    }
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) noexcept {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast would wrap: -5 would become
    // 18446744073709551611. Such times become 0 instead.
    return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

Json raw_frame_record(const kx71r::Frame& frame, bool rx, std::uint64_t ts) {
    // The bytes are made by encoding the decoded frame again, and both "bytes" and "hex" come from
    // this one result, so the two cannot disagree.
    const kx71r::Bytes bytes = kx71r::encode_frame(frame);
    Json out = Json::object();
    out["dir"] = rx ? "rx" : "tx";
    out["ts"] = ts;
    out["bytes"] = bytes;
    out["hex"] = kx71r::hex_bytes(bytes);
    out["decoded"] = kx71r::describe_frame(frame);
    return out;
}

// Touches neither the app nor the state, so it only shapes data; on_device_event does the sending.
// An acknowledged endpoint is sent by its wire name, an unknown event's endpoint as the value it
// arrived with.
Json device_event_json(const kx71r::DeviceEvent& event) {
    using E = kx71r::DeviceEvent;
    return std::visit(Overloaded{
                          [](const E::Insert&) { return kind_only("insert"); },
                          [](const E::Remove&) { return kind_only("remove"); },
                          [](const E::CalibDone&) { return kind_only("calib_done"); },
                          [](const E::StaticMeasure& e) { return kind_with_payload("static_measure", pairs_payload(e.pairs)); },
                          [](const E::ButtonMech& e) { return kind_with_payload("button_mech", pairs_payload(e.pairs)); },
                          [](const E::ButtonCap& e) { return kind_with_payload("button_cap", pins_payload(e.pins)); },
                          [](const E::Ack& e) {
                              Json payload = Json::object();
                              payload["endpoint"] = kx71r::endpoint_wire_name(e.endpoint);
                              return kind_with_payload("ack", std::move(payload));
                          },
                          [](const E::Unknown& e) {
                              Json payload = Json::object();
                              payload["endpoint"] = e.endpoint;
                              payload["data"] = Json(e.data);
                              return kind_with_payload("unknown", std::move(payload));
                          },
                      },
                      event.v);
}

// Takes the event by value and visits it as an lvalue, so the handlers may move its strings out.
// Being noexcept, it catches whatever building a payload, formatting or logging throws.
void on_device_event(AppHandle& app, const std::weak_ptr<AppState>& state, const std::string& port,
                     kx71r::LinkEvent event) noexcept {
    using L = kx71r::LinkEvent;
    try {
        std::visit(Overloaded{
                       [&](L::RawFrame& e) {
                           // The time is when the event is handled here, not a time carried by the
                           // frame.
                           const std::uint64_t ts = unix_millis(std::chrono::system_clock::now());
                           emit(app, RAW_FRAME_EVENT, raw_frame_record(e.frame, e.rx, ts));
                       },
                       [&](L::Device& e) { emit(app, DEVICE_EVENT_EVENT, device_event_json(e.event)); },
                       [&](L::Error& e) {
                           // Logged first because the text is moved into the payload below. The
                           // port appears only in the log record; the page gets the bare message.
                           log_record(LogLevel::Warn, EVENTS_TARGET, fmt::format("[{}] {}", port, e.text));
                           Json payload = Json::object();
                           payload["message"] = std::move(e.text);
                           emit(app, DEVICE_ERROR_EVENT, std::move(payload));
                       },
                       [&](L::Disconnected& e) {
                           log_record(LogLevel::Warn, EVENTS_TARGET,
                                      fmt::format("[{}] disconnected: {}", port, e.reason));
                           // The state is cleared before the page is told, so that a page which
                           // reacts by calling get_connection does not read back the connection
                           // that just ended. If the state is already gone, the page is still
                           // told.
                           if (auto s = state.lock()) s->clear_if_port(port);
                           emit_connection_state(app, ConnectionState{ConnectionState::Disconnected{std::move(e.reason)}});
                       },
                   },
                   event.v);
    } catch (...) {
        // Nothing the page is sent may stop the reader or a request.
    }
}

// The sink copies what it needs out of the backend, so it may outlive the reference passed in. It
// shares ownership of the app but holds the state weakly, so a sink that is still in use does not
// keep the state alive.
kx71r::EventSink make_event_sink(const Backend& backend, std::string port) {
    std::weak_ptr<AppState> state = backend.state;
    return std::make_shared<const std::function<void(kx71r::LinkEvent)>>(
        [app = backend.app, state = std::move(state), port = std::move(port)](kx71r::LinkEvent event) {
            // Without an app the whole event is skipped, its log record and the clearing of the
            // state included.
            if (app) on_device_event(*app, state, port, std::move(event));
        });
}

}  // namespace vedo
