// Frame codec of the tester's serial protocol: layout, CRC, endpoint and
// acknowledge vocabulary, the encoder and the stream parser.
// Pure functions only: no I/O, no threads, no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kx71r {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t FRAME_START = 0x55;
inline constexpr std::size_t MAX_FRAME_DATA = 1020;

// A named endpoint byte. A class rather than a bare enum so that the names
// travel with the value (`ep.name()`), while `Endpoint::MesStatic` and
// `switch (ep)` still read like an enumeration.
class Endpoint {
public:
    enum Value : std::uint8_t {
        Id = 0x00,
        Cfg = 0x01,
        DetectInsert = 0x02,
        OnInsert = 0x03,
        MesStatic = 0x04,
        OnStaticMes = 0x05,
        MesButtonMech = 0x06,
        OnButtonMech = 0x07,
        MesButtonCap = 0x08,
        OnButtonCap = 0x09,
        DetectRemove = 0x0A,
        OnRemove = 0x0B,
        OnCalibDone = 0x0C,
        BuzEr = 0x0D,
        BuzOk = 0x0E,
        EnterBoot = 0x0F,
        Idle = 0xFF,
    };

    constexpr Endpoint(Value v) noexcept : v_(v) {}  // NOLINT: implicit by design
    constexpr operator Value() const noexcept { return v_; }  // NOLINT
    constexpr std::uint8_t byte() const noexcept { return v_; }

    // Nothing for the unnamed bytes 0x10 to 0xFE.
    static constexpr std::optional<Endpoint> from_byte(std::uint8_t b) noexcept {
        if (b <= 0x0F || b == 0xFF) return Endpoint(static_cast<Value>(b));
        return std::nullopt;
    }

    // CamelCase name, as error texts write it ("MesStatic").
    std::string_view name() const noexcept;

private:
    Value v_;
};

// Upper-case wire name, as the frame description writes it ("MES_STATIC").
std::string_view endpoint_wire_name(Endpoint ep) noexcept;

enum class AckKind : std::uint8_t {
    NoAck = 0,
    AckRequest = 1,
    AckConfirmation = 2,
};

// "NO_ACK", "ACK_REQUEST", "ACK_CONFIRMATION".
std::string_view ack_kind_name(AckKind ack) noexcept;

struct Frame {
    std::uint8_t endpoint = 0;
    Bytes data;
    AckKind ack = AckKind::NoAck;

    bool operator==(const Frame&) const = default;
};

class FrameError {
public:
    struct CrcMismatch {
        std::uint16_t expected;  // computed over the received bytes
        std::uint16_t got;       // as received
        bool operator==(const CrcMismatch&) const = default;
    };
    struct InvalidAck {
        std::uint8_t value;
        bool operator==(const InvalidAck&) const = default;
    };
    // A start given up at a quiet gap. `claimed` is the whole frame's size as
    // its length field says, or, when the length field had not come whole,
    // the least the frame can be (`length_known` false).
    struct Incomplete {
        std::size_t got;
        std::size_t claimed;
        bool length_known = true;
        bool operator==(const Incomplete&) const = default;
    };

    FrameError(CrcMismatch e) : v_(e) {}  // NOLINT
    FrameError(InvalidAck e) : v_(e) {}   // NOLINT
    FrameError(Incomplete e) : v_(e) {}   // NOLINT

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(v_); }
    template <class T>
    const T& as() const { return std::get<T>(v_); }

    std::string message() const;
    bool operator==(const FrameError&) const = default;

private:
    std::variant<CrcMismatch, InvalidAck, Incomplete> v_;
};

using ParsedItem = std::variant<Frame, FrameError>;

std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes) noexcept;

// The length field is the low 16 bits of data length + 4; callers keep the
// data within MAX_FRAME_DATA (the tester commands check this before encoding).
Bytes encode_frame(const Frame& frame);

// Removes every complete or rejected frame from the front of `buffer` and
// returns them in arrival order; an incomplete frame stays for the next call.
// A stream of well-formed frames yields exactly those frames, and the same
// bytes give the same items however they were split into calls. A false
// start (the tail of a frame cut short) holds the parse until the bytes its
// length claims have come and failed their CRC, or until a quiet gap.
std::vector<ParsedItem> parse_frames(Bytes& buffer);

// The same for a stream that has been quiet for a read time-out: a frame
// still incomplete will not be completed, so it is reported as
// FrameError::Incomplete, its start byte is dropped and the bytes behind it
// are parsed as if it had never come (each start among them that is given up
// too is reported in turn). A start byte whose length field has not come
// whole is reported as well, unless the high byte that came already makes
// the length impossible. Leaves `buffer` empty.
std::vector<ParsedItem> parse_frames_after_gap(Bytes& buffer);

// "55 00 04 FF 01 0E D1"; empty input gives an empty text.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

}  // namespace kx71r
