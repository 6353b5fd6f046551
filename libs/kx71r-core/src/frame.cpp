// Frame codec: CRC-16/CCITT-FALSE, encoder, stream parser, names, hex text.
#include "kx71r/frame.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace kx71r {
namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        auto crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto CRC_TABLE = make_crc_table();

// Both name tables are indexed by (value + 1) mod 256: Idle, then Id .. EnterBoot.
constexpr std::array<std::string_view, 17> ENDPOINT_NAMES = {
    "Idle",         "Id",       "Cfg",        "DetectInsert", "OnInsert",   "MesStatic",
    "OnStaticMes",  "MesButtonMech", "OnButtonMech", "MesButtonCap", "OnButtonCap",
    "DetectRemove", "OnRemove", "OnCalibDone", "BuzEr",        "BuzOk",      "EnterBoot",
};
constexpr std::array<std::string_view, 17> ENDPOINT_WIRE_NAMES = {
    "IDLE",          "ID",        "CFG",           "DETECT_INSERT",  "ON_INSERT",     "MES_STATIC",
    "ON_STATIC_MES", "MES_BUTTON_MECH", "ON_BUTTON_MECH", "MES_BUTTON_CAP", "ON_BUTTON_CAP",
    "DETECT_REMOVE", "ON_REMOVE", "ON_CALIB_DONE", "BUZ_ER",         "BUZ_OK",        "ENTER_BOOT",
};

constexpr std::size_t name_index(Endpoint ep) noexcept {
    return static_cast<std::uint8_t>(ep.byte() + 1u);
}

}  // namespace

std::string_view Endpoint::name() const noexcept { return ENDPOINT_NAMES[name_index(*this)]; }

std::string_view endpoint_wire_name(Endpoint ep) noexcept { return ENDPOINT_WIRE_NAMES[name_index(ep)]; }

std::string_view ack_kind_name(AckKind ack) noexcept {
    switch (ack) {
        case AckKind::NoAck: return "NO_ACK";
        case AckKind::AckRequest: return "ACK_REQUEST";
        case AckKind::AckConfirmation: return "ACK_CONFIRMATION";
    }
    return "NO_ACK";
}

std::string FrameError::message() const {
    if (const auto* crc = std::get_if<CrcMismatch>(&v_)) {
        return fmt::format("CRC mismatch (expected {:#06x}, got {:#06x})", crc->expected, crc->got);
    }
    if (const auto* cut = std::get_if<Incomplete>(&v_)) {
        return fmt::format("incomplete frame ({} of {}{} bytes) before a quiet gap", cut->got,
                           cut->length_known ? "" : "at least ", cut->claimed);
    }
    return fmt::format("invalid ACK byte {:#04x}", std::get<InvalidAck>(v_).value);
}

std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes) noexcept {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ b) & 0xFF]);
    }
    return crc;
}

Bytes encode_frame(const Frame& frame) {
    const auto length = static_cast<std::uint16_t>(frame.data.size() + 4);
    Bytes out;
    out.reserve(frame.data.size() + 7);
    out.push_back(FRAME_START);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(frame.endpoint);
    out.insert(out.end(), frame.data.begin(), frame.data.end());
    out.push_back(static_cast<std::uint8_t>(frame.ack));
    const std::uint16_t crc = crc16_ccitt_false(std::span(out).subspan(3));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return out;
}

namespace {

// Wire size of the frame whose start byte is at `pos` (its length field is
// buffered), or 0 when the length field is impossible.
std::size_t wire_size_at(const Bytes& buffer, std::size_t pos) {
    const std::size_t length = (std::size_t{buffer[pos + 1]} << 8) | buffer[pos + 2];
    if (length < 4 || length - 4 > MAX_FRAME_DATA) return 0;
    return length + 3;
}

std::uint16_t crc_field(std::span<const std::uint8_t> frame_bytes) {
    return static_cast<std::uint16_t>((frame_bytes[frame_bytes.size() - 2] << 8) | frame_bytes.back());
}

// The smallest frame a start byte followed by `got` (1 or 2) bytes of its
// length field can still begin, or 0 when the high byte already rules every
// length out.
std::size_t least_wire_size(const Bytes& buffer, std::size_t pos, std::size_t got) {
    constexpr std::size_t SMALLEST = 7;
    if (got < 2) return SMALLEST;
    const std::size_t least_length = std::size_t{buffer[pos + 1]} << 8;
    if (least_length > MAX_FRAME_DATA + 4) return 0;
    return std::max(SMALLEST, least_length + 3);
}

// `quiet`: no more bytes are coming soon, so an incomplete frame never will
// be completed: it is reported, and its start byte is dropped like a false
// one. Reporting it matters: the frame's bytes are lost, and without a word
// a reader cannot tell a cut result from one that never came.
std::vector<ParsedItem> parse(Bytes& buffer, bool quiet) {
    std::vector<ParsedItem> items;
    // Work with a read position and compact once at the end, so a chunk full
    // of garbage costs one pass rather than one move per dropped byte.
    std::size_t pos = 0;
    const std::size_t size = buffer.size();
    while (pos < size) {
        const auto start = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(pos), buffer.end(), FRAME_START);
        if (start == buffer.end()) {
            pos = size;
            break;
        }
        pos = static_cast<std::size_t>(start - buffer.begin());
        if (size - pos < 3) {
            if (!quiet) break;
            if (const std::size_t least = least_wire_size(buffer, pos, size - pos)) {
                items.emplace_back(FrameError(FrameError::Incomplete{size - pos, least, false}));
            }
            ++pos;
            continue;
        }
        const std::size_t wire = wire_size_at(buffer, pos);
        if (wire == 0) {
            ++pos;
            continue;
        }
        // A start byte is never judged by the bytes it claims before they
        // have all come: data may hold anything, whole frames included, so
        // guessing from a part could take a real frame for a false start.
        if (size - pos < wire) {
            if (!quiet) break;
            items.emplace_back(FrameError(FrameError::Incomplete{size - pos, wire}));
            ++pos;
            continue;
        }
        const std::span<const std::uint8_t> frame_bytes(buffer.data() + pos, wire);
        const std::uint16_t computed = crc16_ccitt_false(frame_bytes.subspan(3, wire - 5));
        const std::uint16_t received = crc_field(frame_bytes);
        if (computed != received) {
            items.emplace_back(FrameError(FrameError::CrcMismatch{computed, received}));
            ++pos;  // a real frame may start inside this false one
            continue;
        }
        const std::uint8_t ack = frame_bytes[wire - 3];
        if (ack > 2) {
            items.emplace_back(FrameError(FrameError::InvalidAck{ack}));
        } else {
            items.emplace_back(Frame{frame_bytes[3], Bytes(frame_bytes.begin() + 4, frame_bytes.end() - 3),
                                     static_cast<AckKind>(ack)});
        }
        pos += wire;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    return items;
}

}  // namespace

std::vector<ParsedItem> parse_frames(Bytes& buffer) { return parse(buffer, false); }

std::vector<ParsedItem> parse_frames_after_gap(Bytes& buffer) { return parse(buffer, true); }

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    if (bytes.empty()) return out;
    out.reserve(bytes.size() * 3 - 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(DIGITS[bytes[i] >> 4]);
        out.push_back(DIGITS[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace kx71r
