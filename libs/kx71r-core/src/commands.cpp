// The tester commands: argument checks first (nothing is sent when one
// fails), then one request; the confirmation's data is not used.
#include <fmt/format.h>

#include "kx71r/device.hpp"

namespace kx71r {
namespace {

// Success means only that a confirmation for the same endpoint arrived before the reply time-out.
// Measurements reach the caller through the event sink, not through this return. Errors from
// request(), such as Busy or NoAck, pass through unchanged.
Result<void, DeviceError> drop_reply(Result<Bytes, DeviceError> reply) {
    if (!reply) return Err(std::move(reply).error());
    return {};
}

DeviceError invalid(std::string reason) { return DeviceError::InvalidArgument{std::move(reason)}; }

}  // namespace

// Both limits are inclusive, and sensitivity is checked first, so it is the one reported when both
// are too high.
Result<void, DeviceError> Device::set_config(std::uint8_t sensitivity, std::uint8_t buzzer) const {
    if (sensitivity > MAX_SENSITIVITY) return Err(invalid(fmt::format("sensitivity {} > {}", sensitivity, MAX_SENSITIVITY)));
    if (buzzer > MAX_BUZZER) return Err(invalid(fmt::format("buzzer {} > {}", buzzer, MAX_BUZZER)));
    // The order is the wire order: describe_special() in the log reads byte 0 as sensitivity and
    // byte 1 as buzzer.
    const std::uint8_t data[] = {sensitivity, buzzer};
    return drop_reply(request(Endpoint::Cfg, data));
}

// Pins go out as given, one byte each, with order and duplicates kept.
Result<void, DeviceError> Device::mes_button_cap(std::span<const std::uint8_t> pins) const {
    if (pins.empty()) return Err(invalid("pin list is empty"));
    for (std::uint8_t pin : pins) {
        // Valid pins run from 0 to PIN_COUNT - 1.
        if (pin >= PIN_COUNT) return Err(invalid(fmt::format("pin {} out of range 0..{}", pin, PIN_COUNT)));
    }
    // A longer list cannot be framed: its length field would be cut short.
    if (pins.size() > MAX_FRAME_DATA) {
        return Err(invalid(fmt::format("pin list has {} entries, at most {} fit in one frame", pins.size(), MAX_FRAME_DATA)));
    }
    return drop_reply(request(Endpoint::MesButtonCap, pins));
}

// These commands carry no data, so the frame's length field is 4. Each blocks until confirmed or
// timed out; called from the sink on the reader thread, it would hold up the very thread that
// delivers its reply.
Result<void, DeviceError> Device::detect_insert() const { return drop_reply(request(Endpoint::DetectInsert, {})); }
Result<void, DeviceError> Device::mes_static() const { return drop_reply(request(Endpoint::MesStatic, {})); }
Result<void, DeviceError> Device::mes_button_mech() const { return drop_reply(request(Endpoint::MesButtonMech, {})); }
Result<void, DeviceError> Device::detect_remove() const { return drop_reply(request(Endpoint::DetectRemove, {})); }
Result<void, DeviceError> Device::buz_err() const { return drop_reply(request(Endpoint::BuzEr, {})); }
Result<void, DeviceError> Device::buz_ok() const { return drop_reply(request(Endpoint::BuzOk, {})); }
Result<void, DeviceError> Device::idle() const { return drop_reply(request(Endpoint::Idle, {})); }

}  // namespace kx71r
