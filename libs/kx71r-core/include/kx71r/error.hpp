// The device link's one error type and the firmware version with its text.
// Every text here is shown to the user unchanged.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

#include "kx71r/frame.hpp"

namespace kx71r {

struct FirmwareVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;

    // "V1.2.0"
    std::string to_string() const;
    auto operator<=>(const FirmwareVersion&) const = default;
};

class DeviceError {
public:
    // The serial facility's error kind only chooses PermissionDenied; it is
    // never shown.
    enum class SerialKind { PermissionDenied, NoDevice, Other };

    struct Serial { SerialKind kind; std::string description; };
    struct Io { std::string text; };
    struct NoAck { Endpoint endpoint; };
    struct Busy { Endpoint endpoint; };  // the request already pending
    struct NotConnected {};
    struct UnexpectedReply { Endpoint endpoint; std::string reason; };
    struct InvalidPayload { Endpoint endpoint; std::string reason; };
    struct InvalidArgument { std::string reason; };
    struct NoDevice { std::string reason; };
    struct PermissionDenied { std::string port; };
    struct Frame { FrameError error; };

    using Variant = std::variant<Serial, Io, NoAck, Busy, NotConnected, UnexpectedReply,
                                 InvalidPayload, InvalidArgument, NoDevice, PermissionDenied, Frame>;

    template <class T>
    DeviceError(T v) : v_(std::move(v)) {}  // NOLINT: implicit from any variant

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(v_); }
    template <class T>
    const T& as() const { return std::get<T>(v_); }
    const Variant& variant() const noexcept { return v_; }

    std::string message() const;

private:
    Variant v_;
};

}  // namespace kx71r
