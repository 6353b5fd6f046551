// Builders of valid frame streams whose bytes could mislead a parser that
// guesses: data full of start bytes, zeros, length-like bytes and whole
// encoded frames, cut into reads at arbitrary points. Shared by the unit
// tests and the fuzz target, which draws the bytes from its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kx71r/frame.hpp"

namespace kx71r::testing {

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

    // Bytes of no frame in particular: the same palette, so that false
    // starts with plausible lengths are common.
    Bytes noise(std::size_t max_size) {
        Bytes out(next_() % (max_size + 1));
        for (auto& b : out) b = byte();
        return out;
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
