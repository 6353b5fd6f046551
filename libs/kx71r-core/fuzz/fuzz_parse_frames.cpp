// libFuzzer target for the stream parser: arbitrary bytes arrive in chunks of
// arbitrary sizes, as the reader thread would hand them over. The first input
// byte seeds the chunk sizes; the rest is the received stream, followed by a
// quiet gap and one valid frame. Then the same input drives the building of
// a stream of valid frames, which must come out exactly as sent.
#include "kx71r/testing/frame_stream.hpp"
#include "kx71r/testing/utf8_check.hpp"
#include "fuzz_check.hpp"
#include "kx71r/describe.hpp"
#include "kx71r/frame.hpp"

namespace {

using kx71r::Bytes;
using kx71r::Frame;
using kx71r::FrameError;
using kx71r::ParsedItem;

// A frame not yet complete is all the parser may keep: its start byte, and
// at most one byte short of the largest frame.
void check_leftover(const Bytes& buffer) {
    FUZZ_CHECK(buffer.size() <= kx71r::MAX_FRAME_DATA + 6);
    FUZZ_CHECK(buffer.empty() || buffer.front() == kx71r::FRAME_START);
}

void check_item(const ParsedItem& item) {
    if (const auto* frame = std::get_if<Frame>(&item)) {
        FUZZ_CHECK(frame->data.size() <= kx71r::MAX_FRAME_DATA);
        FUZZ_CHECK(static_cast<unsigned>(frame->ack) <= 2);
        // A reported frame re-encodes to bytes that parse alone to itself.
        Bytes wire = kx71r::encode_frame(*frame);
        const auto again = kx71r::parse_frames(wire);
        FUZZ_CHECK(again.size() == 1);
        FUZZ_CHECK(std::get_if<Frame>(&again[0]) != nullptr);
        FUZZ_CHECK(std::get<Frame>(again[0]) == *frame);
        FUZZ_CHECK(wire.empty());
        FUZZ_CHECK(kx71r::testing::is_valid_utf8(kx71r::describe_frame(*frame)));
    } else {
        const auto& error = std::get<FrameError>(item);
        if (error.is<FrameError::InvalidAck>()) FUZZ_CHECK(error.as<FrameError::InvalidAck>().value > 2);
        if (error.is<FrameError::CrcMismatch>()) {
            const auto& crc = error.as<FrameError::CrcMismatch>();
            FUZZ_CHECK(crc.expected != crc.got);
        }
        if (error.is<FrameError::Incomplete>()) {
            // Some bytes came and fewer than a frame's worth: a size no
            // frame can have, or a whole frame called cut, is a fault.
            const auto& cut = error.as<FrameError::Incomplete>();
            FUZZ_CHECK(cut.got >= 1 && cut.got < cut.claimed);
            FUZZ_CHECK(cut.claimed >= 7 && cut.claimed <= kx71r::MAX_FRAME_DATA + 7);
            FUZZ_CHECK(cut.length_known == (cut.got >= 3));
        }
        FUZZ_CHECK(!error.message().empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t seed = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    Bytes whole(stream.begin(), stream.end());
    const auto reference = kx71r::parse_frames(whole);
    check_leftover(whole);

    // Small chunks for half the seeds (many split points), reader-sized
    // chunks of up to 512 bytes for the other half.
    const std::size_t max_chunk = seed < 128 ? 16 : 512;
    std::uint32_t state = seed;
    Bytes buffer;
    std::vector<ParsedItem> chunked;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        state = state * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % max_chunk, stream.size() - pos);
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                      stream.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        auto items = kx71r::parse_frames(buffer);
        check_leftover(buffer);
        chunked.insert(chunked.end(), items.begin(), items.end());
    }

    // How the bytes were split never changes what is found.
    FUZZ_CHECK(chunked == reference);
    FUZZ_CHECK(buffer == whole);
    for (const auto& item : reference) check_item(item);

    // A quiet gap lets go of whatever is held, and a valid frame sent after
    // the noise and the gap is found, alone. No start byte past its first
    // (endpoint, data, low length byte), so no frame can hide inside it; it
    // arrives in pieces like the rest.
    const auto at_gap = kx71r::parse_frames_after_gap(buffer);
    FUZZ_CHECK(buffer.empty());
    for (const auto& item : at_gap) check_item(item);
    Frame next{static_cast<std::uint8_t>(seed == kx71r::FRAME_START ? 0 : seed), {},
               static_cast<kx71r::AckKind>(seed % 3)};
    for (std::size_t i = 0; i < std::min<std::size_t>(stream.size(), kx71r::MAX_FRAME_DATA); ++i) {
        next.data.push_back(stream[i] == kx71r::FRAME_START ? 0 : stream[i]);
    }
    if (((next.data.size() + 4) & 0xFF) == kx71r::FRAME_START) next.data.pop_back();
    const Bytes wire = kx71r::encode_frame(next);
    std::vector<ParsedItem> after;
    for (pos = 0; pos < wire.size();) {
        state = state * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % max_chunk, wire.size() - pos);
        buffer.insert(buffer.end(), wire.begin() + static_cast<std::ptrdiff_t>(pos),
                      wire.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        auto items = kx71r::parse_frames(buffer);
        after.insert(after.end(), items.begin(), items.end());
    }
    FUZZ_CHECK(after.size() == 1);
    FUZZ_CHECK(std::get_if<Frame>(&after[0]) != nullptr);
    FUZZ_CHECK(std::get<Frame>(after[0]) == next);
    FUZZ_CHECK(buffer.empty());

    // The input once more, now as the choices behind a stream of valid frames
    // built to mislead (start bytes, length-like bytes, whole frames in the
    // data): cut into reads anywhere, it yields exactly its frames, and so it
    // does after noise and a quiet gap. The noise holds no whole frame, so it
    // yields no frame, only a CRC error for each false start whose claimed
    // bytes have come; the gap reports each start still waiting as an
    // incomplete frame. Cut inside its last frame, the stream yields the
    // frames before, and the gap reports the cut frame first.
    std::size_t at = 0;
    auto next_byte = [&] { return at < size ? data[at++] : std::uint8_t{0}; };
    kx71r::testing::AwkwardFrames gen(next_byte);
    const std::vector<Frame> frames = gen.frames(8);
    const std::vector<ParsedItem> expected(frames.begin(), frames.end());
    const Bytes valid = kx71r::testing::encode_all(frames);
    const auto feed = [&](const std::vector<Bytes>& reads) {
        std::vector<ParsedItem> items;
        for (const auto& read : reads) {
            buffer.insert(buffer.end(), read.begin(), read.end());
            auto got = kx71r::parse_frames(buffer);
            check_leftover(buffer);
            items.insert(items.end(), got.begin(), got.end());
        }
        return items;
    };
    FUZZ_CHECK(feed(gen.reads(valid, max_chunk)) == expected);
    FUZZ_CHECK(buffer.empty());
    const Bytes last = kx71r::encode_frame(frames.back());
    const std::size_t came = 1 + (std::size_t{next_byte()} << 8 | next_byte()) % (last.size() - 1);
    const Bytes cut(valid.begin(), valid.end() - static_cast<std::ptrdiff_t>(last.size() - came));
    FUZZ_CHECK(feed(gen.reads(cut, max_chunk)) == std::vector<ParsedItem>(expected.begin(), expected.end() - 1));
    const auto cut_at_gap = kx71r::parse_frames_after_gap(buffer);
    FUZZ_CHECK(!cut_at_gap.empty());
    const auto* cut_report = std::get_if<FrameError>(&cut_at_gap.front());
    FUZZ_CHECK(cut_report != nullptr && cut_report->is<FrameError::Incomplete>());
    FUZZ_CHECK(cut_report->as<FrameError::Incomplete>().got == came);
    if (came >= 3) FUZZ_CHECK(cut_report->as<FrameError::Incomplete>().claimed == last.size());
    for (const auto& item : cut_at_gap) check_item(item);
    FUZZ_CHECK(buffer.empty());
    const Bytes noise = gen.noise(96);
    FUZZ_CHECK(!kx71r::testing::whole_frame_in(noise));
    auto from_noise = feed(gen.reads(noise, max_chunk));
    const auto noise_at_gap = kx71r::parse_frames_after_gap(buffer);
    from_noise.insert(from_noise.end(), noise_at_gap.begin(), noise_at_gap.end());
    for (const auto& item : from_noise) FUZZ_CHECK(std::get_if<Frame>(&item) == nullptr);
    FUZZ_CHECK(from_noise == kx71r::testing::false_start_errors(noise));
    FUZZ_CHECK(buffer.empty());
    FUZZ_CHECK(feed(gen.reads(valid, max_chunk)) == expected);
    FUZZ_CHECK(buffer.empty());
    return 0;
}
