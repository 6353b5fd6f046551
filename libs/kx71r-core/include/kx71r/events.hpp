// Decoding of received frames into device events: the tester's announcements,
// its measurement results and acknowledgements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kx71r/error.hpp"
#include "kx71r/frame.hpp"
#include "kx71r/result.hpp"

namespace kx71r {

struct PinState {
    enum Value : std::uint8_t {
        NOT_CONNECTED = 0x00,
        LED_A = 0x01,
        LED_C = 0x02,
        LED_AC = 0x03,
        SHORT = 0x04,
        COM = 0x05,
        BUT0 = 0x10,
        BUT1 = 0x11,
        TCH0 = 0x20,
        TCH1 = 0x21,
    };

    static bool is_valid(std::uint8_t code) noexcept;
    // The name of a valid code; empty for any other byte.
    static std::string_view name(std::uint8_t code) noexcept;
};

struct PairRecord {
    std::int8_t pin_a = 0;
    std::uint8_t state_a = 0;
    std::int8_t pin_b = 0;
    std::uint8_t state_b = 0;
    std::int8_t vdrop_ab = 0;  // units of 20 mV
    std::int8_t vdrop_ba = 0;
    bool operator==(const PairRecord&) const = default;
};

struct PinRecord {
    std::int8_t pin = 0;
    std::uint8_t state = 0;
    bool operator==(const PinRecord&) const = default;
};

struct DeviceEvent {
    struct Insert { bool operator==(const Insert&) const = default; };
    struct Remove { bool operator==(const Remove&) const = default; };
    struct CalibDone { bool operator==(const CalibDone&) const = default; };
    struct StaticMeasure { std::vector<PairRecord> pairs; bool operator==(const StaticMeasure&) const = default; };
    struct ButtonMech { std::vector<PairRecord> pairs; bool operator==(const ButtonMech&) const = default; };
    struct ButtonCap { std::vector<PinRecord> pins; bool operator==(const ButtonCap&) const = default; };
    struct Ack { Endpoint endpoint; bool operator==(const Ack&) const = default; };
    struct Unknown { std::uint8_t endpoint; Bytes data; bool operator==(const Unknown&) const = default; };

    using Variant = std::variant<Insert, Remove, CalibDone, StaticMeasure, ButtonMech, ButtonCap, Ack, Unknown>;
    Variant v;

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(v); }
    template <class T>
    const T& as() const { return std::get<T>(v); }
    bool operator==(const DeviceEvent&) const = default;
};

// One 6-byte record of a pair list, with its state checks; the failure is the
// bare reason ("unknown pin state 0x07").
Result<PairRecord, std::string> parse_pair_record(std::span<const std::uint8_t> record);

Result<std::vector<PairRecord>, DeviceError> parse_pair_records(Endpoint endpoint,
                                                                std::span<const std::uint8_t> data);
Result<std::vector<PinRecord>, DeviceError> parse_pin_records(Endpoint endpoint,
                                                              std::span<const std::uint8_t> data);

// On a payload error, the full text of DeviceError::InvalidPayload.
Result<DeviceEvent, std::string> decode_event(const Frame& frame);

}  // namespace kx71r
