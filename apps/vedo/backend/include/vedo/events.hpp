// The device event sink (what the page sees of every frame, device event,
// error and connection end) and the emitter of the connection state. The
// sink is called on reader and requesting threads at once; it holds no lock
// of its own and never lets an exception reach the device link.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kx71r/device.hpp"
#include "kx71r/events.hpp"
#include "kx71r/frame.hpp"
#include "vedo/entry_points.hpp"
#include "vedo/shell_api.hpp"
#include "vedo/state.hpp"

namespace vedo {

// Target of the sink's log records.
inline constexpr std::string_view EVENTS_TARGET = "kx71r_vedo_lib::events";

inline constexpr std::string_view CONNECTION_STATE_EVENT = "connection-state";
inline constexpr std::string_view RAW_FRAME_EVENT = "raw-frame";
inline constexpr std::string_view DEVICE_EVENT_EVENT = "device-event";
inline constexpr std::string_view DEVICE_ERROR_EVENT = "device-error";

struct ConnectionState {
    struct Disconnected { std::optional<std::string> reason; };
    struct Connecting { std::optional<std::string> port; };
    struct Connected { ConnectionInfo info; };
    std::variant<Disconnected, Connecting, Connected> v;
};

// {"state", then "reason" / "port" / "info"}; an absent value omits its key.
Json connection_state_json(const ConnectionState& state);
// Writes and emits "connection-state"; the emission's outcome is dropped.
void emit_connection_state(AppHandle& app, ConnectionState state) noexcept;

// Whole milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time) noexcept;
// {"dir","ts","bytes","hex","decoded"}
Json raw_frame_record(const kx71r::Frame& frame, bool rx, std::uint64_t ts);
// {"kind"} or {"kind","payload"}
Json device_event_json(const kx71r::DeviceEvent& event);

// One call of the sink of the connection opened on `port`. The state is
// looked up when needed, never kept alive by the sink (the device that holds
// the sink is itself held by the state).
void on_device_event(AppHandle& app, const std::weak_ptr<AppState>& state, const std::string& port,
                     kx71r::LinkEvent event) noexcept;

// A fresh sink for one Device::open on `port`, holding its own clone of the
// application handle and its own copy of the port.
kx71r::EventSink make_event_sink(const Backend& backend, std::string port);

}  // namespace vedo
