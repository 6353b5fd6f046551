// Builders of valid frame streams whose bytes could mislead a parser that
// guesses: data full of start bytes, zeros, length-like bytes and whole
// encoded frames, cut into reads at arbitrary points; and of noise that holds
// no whole frame, with what a parser must make of it. Shared by the unit
// tests and the fuzz target, which draws the bytes from its input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kx71r/frame.hpp"

namespace kx71r::testing {

// Every start byte in `bytes` whose length field is within bounds and whose
// claimed bytes have all come, as the bytes it claims, in order.
inline std::vector<std::span<const std::uint8_t>> claims(std::span<const std::uint8_t> bytes) {
    std::vector<std::span<const std::uint8_t>> out;
    for (std::size_t at = 0; at + 3 <= bytes.size(); ++at) {
        if (bytes[at] != FRAME_START) continue;
        const std::size_t length = std::size_t{bytes[at + 1]} << 8 | bytes[at + 2];
        if (length < 4 || length - 4 > MAX_FRAME_DATA || bytes.size() - at < length + 3) continue;
        out.push_back(bytes.subspan(at, length + 3));
    }
    return out;
}

inline std::uint16_t crc_computed(std::span<const std::uint8_t> claim) {
    return crc16_ccitt_false(claim.subspan(3, claim.size() - 5));
}

inline std::uint16_t crc_received(std::span<const std::uint8_t> claim) {
    return static_cast<std::uint16_t>(claim[claim.size() - 2] << 8 | claim.back());
}

// The first claim in `bytes` whose CRC is right, whatever its ack byte: a
// frame (or a rejected ack) that a parser would take whole.
inline std::optional<std::span<const std::uint8_t>> whole_frame_in(std::span<const std::uint8_t> bytes) {
    for (const auto claim : claims(bytes)) {
        if (crc_computed(claim) == crc_received(claim)) return claim;
    }
    return std::nullopt;
}

// What bytes holding no whole frame give, followed by a quiet gap: one
// report for every start byte, in order (none of them is taken whole, so none
// hides the starts inside it): a CRC error where its claimed bytes have come,
// and where they have not, the incomplete frame that the gap gives up. A
// start whose length field is impossible gives nothing, and so does one
// whose high length byte alone already makes it so.
inline std::vector<ParsedItem> false_start_errors(std::span<const std::uint8_t> bytes) {
    std::vector<ParsedItem> out;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] != FRAME_START) continue;
        const std::size_t got = bytes.size() - at;
        if (got < 3) {
            const std::size_t least = got < 2 ? 7 : std::max<std::size_t>(7, (std::size_t{bytes[at + 1]} << 8) + 3);
            if (least <= MAX_FRAME_DATA + 7) out.emplace_back(FrameError(FrameError::Incomplete{got, least, false}));
            continue;
        }
        const std::size_t length = std::size_t{bytes[at + 1]} << 8 | bytes[at + 2];
        if (length < 4 || length - 4 > MAX_FRAME_DATA) continue;
        if (got < length + 3) {
            out.emplace_back(FrameError(FrameError::Incomplete{got, length + 3}));
            continue;
        }
        const auto claim = bytes.subspan(at, length + 3);
        out.emplace_back(FrameError(FrameError::CrcMismatch{crc_computed(claim), crc_received(claim)}));
    }
    return out;
}

// `next()` gives the next byte of whatever drives the choices (a random
// engine, the fuzzer's input).
template <class NextByte>
class AwkwardFrames {
public:
    explicit AwkwardFrames(NextByte& next) : next_(next) {}

    // A byte that looks like part of a frame header more often than chance.
    std::uint8_t byte() {
        switch (next_() % 8) {
            case 0:
            case 1: return FRAME_START;
            case 2: return 0x00;
            case 3: return static_cast<std::uint8_t>(4 + next_() % 12);  // low byte of a short frame's length
            case 4: return static_cast<std::uint8_t>(next_() % 5);       // high byte of a length, or an ack
            default: return next_();
        }
    }

    Bytes data(std::size_t depth = 0) {
        Bytes out;
        const std::size_t size = length();
        while (out.size() < size) {
            // A whole valid frame inside the data, the shape a look-ahead
            // would take for the real one.
            if (depth < 2 && next_() % 6 == 0) {
                const Bytes inner = encode_frame(frame(depth + 1));
                if (out.size() + inner.size() <= MAX_FRAME_DATA) {
                    out.insert(out.end(), inner.begin(), inner.end());
                    continue;
                }
            }
            out.push_back(byte());
        }
        return out;
    }

    Frame frame(std::size_t depth = 0) {
        Frame f;
        f.endpoint = byte();
        f.data = data(depth);
        f.ack = static_cast<AckKind>(next_() % 3);
        return f;
    }

    std::vector<Frame> frames(std::size_t max_count) {
        std::vector<Frame> out(1 + next_() % max_count);
        for (auto& f : out) f = frame();
        return out;
    }

    // Bytes that hold no whole frame anywhere: the same palette, with
    // frames and frames' heads among it, so that false starts with plausible
    // lengths are common, some of them ending in a wrong CRC, some still
    // waiting for their bytes when the noise ends.
    Bytes noise(std::size_t max_size) {
        const std::size_t size = next_() % (max_size + 1);
        Bytes out;
        while (out.size() < size) {
            if (next_() % 8 == 0) {
                const Bytes wire = encode_frame(frame(1));
                const std::size_t n = std::min(wire.size(), size - out.size());
                out.insert(out.end(), wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
            } else {
                out.push_back(byte());
            }
        }
        // A whole frame, planted or made by chance, gets a wrong CRC and so
        // becomes a false start. Two frames ending on the same byte could
        // take turns being mended by each other's new CRC, so after a few
        // tries a start byte goes instead: there are ever fewer of those.
        for (std::size_t broken = 0;; ++broken) {
            const auto whole = whole_frame_in(out);
            if (!whole) return out;
            const auto at = static_cast<std::size_t>(whole->data() - out.data());
            if (broken < 32) {
                out[at + whole->size() - 1] ^= static_cast<std::uint8_t>(next_() | 1);
            } else {
                out[at] = 0x00;
            }
        }
    }

    // Cuts `stream` into reads of 1 to `max_read` bytes.
    std::vector<Bytes> reads(const Bytes& stream, std::size_t max_read) {
        std::vector<Bytes> out;
        for (std::size_t pos = 0; pos < stream.size();) {
            std::size_t n = 1 + (static_cast<std::size_t>(next_()) << 8 | next_()) % max_read;
            if (n > stream.size() - pos) n = stream.size() - pos;
            out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                             stream.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
        }
        return out;
    }

private:
    // Mostly short records, now and then up to the largest frame.
    std::size_t length() {
        switch (next_() % 8) {
            case 0: return 0;
            case 7: return (static_cast<std::size_t>(next_()) << 8 | next_()) % (MAX_FRAME_DATA + 1);
            default: return next_() % 24;
        }
    }

    NextByte& next_;
};

inline Bytes encode_all(const std::vector<Frame>& frames) {
    Bytes out;
    for (const auto& f : frames) {
        const Bytes wire = encode_frame(f);
        out.insert(out.end(), wire.begin(), wire.end());
    }
    return out;
}

}  // namespace kx71r::testing
