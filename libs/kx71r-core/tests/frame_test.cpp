// Frame codec: golden wire bytes, CRC, names, error texts, and the stream
// parser fed the same streams split at every possible point.
#include "kx71r/frame.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <random>

#include "kx71r/testing/frame_stream.hpp"

namespace kx71r {

void PrintTo(const Frame& f, std::ostream* os) {
    *os << "Frame{ep=" << int{f.endpoint} << ", data=[" << hex_bytes(f.data) << "], ack=" << ack_kind_name(f.ack)
        << "}";
}
void PrintTo(const FrameError& e, std::ostream* os) { *os << "FrameError{" << e.message() << "}"; }

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Builds wire bytes by hand, so that frames the encoder cannot produce (an
// ack byte above 2) carry a correct CRC.
Bytes raw_frame(std::uint8_t endpoint, const Bytes& data, std::uint8_t ack) {
    const auto length = data.size() + 4;
    Bytes out = {FRAME_START, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                 endpoint};
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(ack);
    const auto crc = crc16_ccitt_false(std::span(out).subspan(3));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return out;
}

Bytes pattern(std::size_t n, std::uint8_t fill_from) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(fill_from + i);
    return out;
}

const Frame IDLE_REQUEST{0xFF, {}, AckKind::AckRequest};
const Frame MES_STATIC_REQUEST{0x04, {}, AckKind::AckRequest};
const Frame CFG_REQUEST{0x01, {64, 100}, AckKind::AckRequest};
const Frame MES_STATIC_CONFIRMATION{0x04, {}, AckKind::AckConfirmation};

const Bytes IDLE_WIRE = {0x55, 0x00, 0x04, 0xFF, 0x01, 0x0E, 0xD1};
const Bytes MES_STATIC_WIRE = {0x55, 0x00, 0x04, 0x04, 0x01, 0xC1, 0xEA};
const Bytes CFG_WIRE = {0x55, 0x00, 0x06, 0x01, 0x40, 0x64, 0x01, 0x38, 0x16};
const Bytes CONFIRMATION_WIRE = {0x55, 0x00, 0x04, 0x04, 0x02, 0xF1, 0x89};

// A static-scan result of two records whose drops, 1700/0 mV and 2260/1440 mV,
// spell a whole Cfg confirmation (55 00 05 01 06 02 71 48) inside the data.
const Frame SCAN_RESULT{0x05, {0x02, 0x00, 0x01, 0x01, 0x02, 0x55, 0x00, 0x05, 0x01, 0x06, 0x02, 0x71, 0x48},
                        AckKind::NoAck};
const Bytes SCAN_RESULT_WIRE = {0x55, 0x00, 0x11, 0x05, 0x02, 0x00, 0x01, 0x01, 0x02, 0x55,
                                0x00, 0x05, 0x01, 0x06, 0x02, 0x71, 0x48, 0x00, 0x84, 0xA5};

TEST(FrameCodec, GoldenFramesEncodeAndParseBack) {
    struct Case {
        const char* name;
        Frame frame;
        Bytes wire;
    };
    const Case cases[] = {
        {"Idle request", IDLE_REQUEST, IDLE_WIRE},
        {"MesStatic request", MES_STATIC_REQUEST, MES_STATIC_WIRE},
        {"Cfg 64/100 request", CFG_REQUEST, CFG_WIRE},
        {"MesStatic confirmation", MES_STATIC_CONFIRMATION, CONFIRMATION_WIRE},
        {"static-scan result with a frame in its data", SCAN_RESULT, SCAN_RESULT_WIRE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_frame(c.frame), c.wire);
        Bytes buffer = c.wire;
        const auto items = parse_frames(buffer);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(std::get<Frame>(items[0]), c.frame);
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(FrameCodec, EncodesLengthOfLargestFrame) {
    const Bytes wire = encode_frame(Frame{0x05, Bytes(MAX_FRAME_DATA, 0xAA), AckKind::NoAck});
    ASSERT_EQ(wire.size(), 1027u);
    EXPECT_EQ(wire[1], 0x04);
    EXPECT_EQ(wire[2], 0x00);
}

TEST(FrameCodec, Crc16CcittFalse) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16_ccitt_false(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x29B1);
    EXPECT_EQ(crc16_ccitt_false({}), 0xFFFF);
}

TEST(FrameCodec, HexBytes) {
    EXPECT_EQ(hex_bytes(Bytes{0x0A, 0xFF}), "0A FF");
    EXPECT_EQ(hex_bytes(Bytes{}), "");
    EXPECT_EQ(hex_bytes(Bytes{0x00}), "00");
    EXPECT_EQ(hex_bytes(IDLE_WIRE), "55 00 04 FF 01 0E D1");
}

TEST(FrameCodec, EndpointNames) {
    struct Case {
        std::uint8_t byte;
        std::string_view name;
        std::string_view wire;
    };
    const Case cases[] = {
        {0x00, "Id", "ID"},
        {0x01, "Cfg", "CFG"},
        {0x02, "DetectInsert", "DETECT_INSERT"},
        {0x03, "OnInsert", "ON_INSERT"},
        {0x04, "MesStatic", "MES_STATIC"},
        {0x05, "OnStaticMes", "ON_STATIC_MES"},
        {0x06, "MesButtonMech", "MES_BUTTON_MECH"},
        {0x07, "OnButtonMech", "ON_BUTTON_MECH"},
        {0x08, "MesButtonCap", "MES_BUTTON_CAP"},
        {0x09, "OnButtonCap", "ON_BUTTON_CAP"},
        {0x0A, "DetectRemove", "DETECT_REMOVE"},
        {0x0B, "OnRemove", "ON_REMOVE"},
        {0x0C, "OnCalibDone", "ON_CALIB_DONE"},
        {0x0D, "BuzEr", "BUZ_ER"},
        {0x0E, "BuzOk", "BUZ_OK"},
        {0x0F, "EnterBoot", "ENTER_BOOT"},
        {0xFF, "Idle", "IDLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ep = Endpoint::from_byte(c.byte);
        ASSERT_TRUE(ep.has_value());
        EXPECT_EQ(ep->byte(), c.byte);
        EXPECT_EQ(ep->name(), c.name);
        EXPECT_EQ(endpoint_wire_name(*ep), c.wire);
    }
    for (unsigned b = 0x10; b <= 0xFE; ++b) {
        EXPECT_FALSE(Endpoint::from_byte(static_cast<std::uint8_t>(b)).has_value()) << b;
    }
}

TEST(FrameCodec, AckNames) {
    EXPECT_EQ(ack_kind_name(AckKind::NoAck), "NO_ACK");
    EXPECT_EQ(ack_kind_name(AckKind::AckRequest), "ACK_REQUEST");
    EXPECT_EQ(ack_kind_name(AckKind::AckConfirmation), "ACK_CONFIRMATION");
}

TEST(FrameCodec, FrameErrorTexts) {
    EXPECT_EQ(FrameError(FrameError::CrcMismatch{0x0ED1, 0x0000}).message(), "CRC mismatch (expected 0x0ed1, got 0x0000)");
    EXPECT_EQ(FrameError(FrameError::CrcMismatch{0xFFFF, 0xABCD}).message(), "CRC mismatch (expected 0xffff, got 0xabcd)");
    EXPECT_EQ(FrameError(FrameError::InvalidAck{7}).message(), "invalid ACK byte 0x07");
    EXPECT_EQ(FrameError(FrameError::InvalidAck{0xFF}).message(), "invalid ACK byte 0xff");
    EXPECT_EQ(FrameError(FrameError::Incomplete{9, 20}).message(),
              "incomplete frame (9 of 20 bytes) before a quiet gap");
    EXPECT_EQ(FrameError(FrameError::Incomplete{1, 7, false}).message(),
              "incomplete frame (1 of at least 7 bytes) before a quiet gap");
}

// What a quiet gap reports of a start whose claimed bytes have not all come.
FrameError cut(std::size_t got, std::size_t claimed) { return FrameError(FrameError::Incomplete{got, claimed}); }

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<ParsedItem> items;
    Bytes leftover;
    // What a quiet gap after the stream still finds in `leftover`: each start
    // it gives up is reported, then what the bytes behind it hold.
    std::vector<ParsedItem> at_gap = {};
};

// Frames a tester sends in one piece, with start bytes where a parser that
// looks ahead could be misled: in the endpoint, in the length field, inside
// data followed by plausible lengths, in the CRC right before the next frame.
std::vector<Frame> awkward_frames() {
    Bytes pairs = {3};  // a pair list whose voltage drops hold start bytes
    pairs.insert(pairs.end(), {0, 1, 5, 2, 0x55, 0x00});
    pairs.insert(pairs.end(), {4, 3, 9, 4, 0x55, 0x04});
    pairs.insert(pairs.end(), {0, 4, 0x55, 0x00, 0x04, 0x55});
    return {
        {0x55, {0x55, 0x00, 0x04, 0x55, 0x04, 0x00}, AckKind::NoAck},
        {0x05, pairs, AckKind::NoAck},
        {0x54, {}, AckKind::AckRequest},  // CRC ends in 0x55
        {0x09, pattern(0x51, 0x40), AckKind::NoAck},  // length field 00 55
        {0x20, first(IDLE_WIRE, 6), AckKind::AckConfirmation},  // a frame's head in the data
        {0x05, pattern(MAX_FRAME_DATA, 0x30), AckKind::NoAck},
        {0x43, {}, AckKind::AckRequest},  // CRC begins with 0x55
        {0xFF, {}, AckKind::AckConfirmation},
        SCAN_RESULT,
    };
}

std::vector<StreamCase> stream_cases() {
    const Bytes garbage = {0x00, 0x01, 0xAA, 0xFF, 0x54, 0x56};
    Bytes bad_crc = IDLE_WIRE;
    bad_crc[5] = 0x00;
    bad_crc[6] = 0x00;

    // A false start whose length covers a whole real frame plus three bytes:
    // nothing tells it from a frame with that frame in its data until its CRC.
    const Bytes false_start = cat({{0x55, 0x00, 0x0A}, IDLE_WIRE, {0x01, 0x02, 0x03}});
    const auto false_start_crc = crc16_ccitt_false(std::span(false_start).subspan(3, 8));
    // One whose length ends inside the real frame: only the CRC tells.
    const Bytes short_false_start = cat({{0x55, 0x00, 0x05}, IDLE_WIRE});
    const auto short_false_crc = crc16_ccitt_false(std::span(short_false_start).subspan(3, 3));

    // A correct CRC around ack byte 3, with a frame's head in its data: only
    // consuming the rejected frame whole keeps that head from being looked at
    // again (as a frame with a wrong CRC).
    const Bytes invalid_ack = raw_frame(0x20, first(IDLE_WIRE, 6), 3);

    const Frame largest{0x05, pattern(MAX_FRAME_DATA, 0x30), AckKind::NoAck};
    const Bytes largest_wire = encode_frame(largest);
    const Bytes oversize = raw_frame(0x05, Bytes(MAX_FRAME_DATA + 1, 0xAA), 0);

    Bytes awkward_wire;
    std::vector<ParsedItem> awkward_items;
    for (const auto& f : awkward_frames()) {
        const Bytes wire = encode_frame(f);
        awkward_wire.insert(awkward_wire.end(), wire.begin(), wire.end());
        awkward_items.emplace_back(f);
    }

    return {
        {"garbage only", garbage, {}, {}},
        {"garbage before a frame", cat({garbage, IDLE_WIRE}), {IDLE_REQUEST}, {}},
        {"two frames in order", cat({MES_STATIC_WIRE, CFG_WIRE}), {MES_STATIC_REQUEST, CFG_REQUEST}, {}},
        {"well-formed frames with start bytes inside", awkward_wire, awkward_items, {}},
        {"a scan result holding a whole frame is the scan result", SCAN_RESULT_WIRE, {SCAN_RESULT}, {}},
        {"empty data (L = 4)", CONFIRMATION_WIRE, {MES_STATIC_CONFIRMATION}, {}},
        {"bad CRC then a valid frame",
         cat({bad_crc, MES_STATIC_WIRE}),
         {FrameError(FrameError::CrcMismatch{0x0ED1, 0x0000}), MES_STATIC_REQUEST},
         {}},
        {"false start around a real frame fails its CRC, then the frame is found",
         false_start,
         {FrameError(FrameError::CrcMismatch{false_start_crc, 0x0203}), IDLE_REQUEST},
         {}},
        {"false start ending inside the next frame fails its CRC",
         short_false_start,
         {FrameError(FrameError::CrcMismatch{short_false_crc, 0xFF01}), IDLE_REQUEST},
         {}},
        {"L = 3 drops the start byte alone", cat({{0x55, 0x00, 0x03}, IDLE_WIRE}), {IDLE_REQUEST}, {}},
        {"L = 1025 drops the start byte alone", cat({{0x55, 0x04, 0x01}, IDLE_WIRE}), {IDLE_REQUEST}, {}},
        {"invalid ack is consumed whole",
         cat({invalid_ack, MES_STATIC_WIRE}),
         {FrameError(FrameError::InvalidAck{3}), MES_STATIC_REQUEST},
         {}},
        {"largest frame (1020 data bytes)", largest_wire, {largest}, {}},
        {"1021 data bytes are dropped", cat({oversize, MES_STATIC_WIRE}), {MES_STATIC_REQUEST}, {}},
        {"incomplete frame waits", cat({IDLE_WIRE, first(MES_STATIC_WIRE, 6)}), {IDLE_REQUEST},
         first(MES_STATIC_WIRE, 6), {cut(6, 7)}},
        {"largest frame missing its last byte", first(largest_wire, 1026), {}, first(largest_wire, 1026),
         {cut(1026, 1027)}},
        {"start byte and half a length wait", cat({garbage, {0x55, 0x00}}), {}, {0x55, 0x00},
         {FrameError(FrameError::Incomplete{2, 7, false})}},
        // The tails that a write cut short leaves, then a confirmation: held
        // until the bytes they claim have come, or a quiet gap lets them go.
        {"stray 55 04 00 before a confirmation", cat({{0x55, 0x04, 0x00}, CONFIRMATION_WIRE}), {},
         cat({{0x55, 0x04, 0x00}, CONFIRMATION_WIRE}), {cut(10, 1027), MES_STATIC_CONFIRMATION}},
        {"stray 55 03 FF before a confirmation", cat({{0x55, 0x03, 0xFF}, CONFIRMATION_WIRE}), {},
         cat({{0x55, 0x03, 0xFF}, CONFIRMATION_WIRE}), {cut(10, 1026), MES_STATIC_CONFIRMATION}},
        {"stray 55 00 before a confirmation (L = 0x0055)", cat({{0x55, 0x00}, CONFIRMATION_WIRE}), {},
         cat({{0x55, 0x00}, CONFIRMATION_WIRE}), {cut(9, 0x55 + 3), MES_STATIC_CONFIRMATION}},
        {"two stray starts before two frames",
         cat({{0x55, 0x04, 0x00, 0x55, 0x03, 0xFF}, CONFIRMATION_WIRE, IDLE_WIRE}), {},
         cat({{0x55, 0x04, 0x00, 0x55, 0x03, 0xFF}, CONFIRMATION_WIRE, IDLE_WIRE}),
         {cut(20, 1027), cut(17, 1026), MES_STATIC_CONFIRMATION, IDLE_REQUEST}},
        {"largest frame cut short before a confirmation", cat({first(largest_wire, 20), CONFIRMATION_WIRE}), {},
         cat({first(largest_wire, 20), CONFIRMATION_WIRE}), {cut(27, 1027), MES_STATIC_CONFIRMATION}},
        {"stray start with a frame's head behind it waits",
         cat({{0x55, 0x04, 0x00}, first(IDLE_WIRE, 6)}), {},
         cat({{0x55, 0x04, 0x00}, first(IDLE_WIRE, 6)}), {cut(9, 1027), cut(6, 7)}},
        {"a frame with a wrong CRC does not prove a start false",
         cat({{0x55, 0x04, 0x00}, bad_crc}), {}, cat({{0x55, 0x04, 0x00}, bad_crc}),
         {cut(10, 1027), FrameError(FrameError::CrcMismatch{0x0ED1, 0x0000})}},
        {"a frame with ack byte 3 does not prove a start false",
         cat({{0x55, 0x04, 0x00}, invalid_ack}), {}, cat({{0x55, 0x04, 0x00}, invalid_ack}),
         {cut(16, 1027), FrameError(FrameError::InvalidAck{3})}},
    };
}

// A reader's chunk is at most 512 bytes; small reads give many more cuts.
constexpr std::size_t READ_SIZES_LARGE = 512;
constexpr std::size_t READ_SIZES_SMALL = 9;

// Feeds `chunks` one after another into one buffer, as the reader does, and
// checks after every call what must hold whatever the input: whatever stays
// behind is one frame's start, never more than a largest frame minus a byte.
std::vector<ParsedItem> feed(const std::vector<Bytes>& chunks, Bytes& buffer) {
    std::vector<ParsedItem> all;
    for (const auto& chunk : chunks) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        auto items = parse_frames(buffer);
        all.insert(all.end(), items.begin(), items.end());
        EXPECT_LE(buffer.size(), MAX_FRAME_DATA + 6);
        EXPECT_TRUE(buffer.empty() || buffer.front() == FRAME_START);
    }
    return all;
}

TEST(FrameParser, SameResultAtEverySplitPoint) {
    for (const auto& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        const auto& s = c.stream;
        {
            Bytes buffer;
            EXPECT_EQ(feed({s}, buffer), c.items);
            EXPECT_EQ(buffer, c.leftover);
        }
        for (std::size_t split = 1; split < s.size(); ++split) {
            SCOPED_TRACE(::testing::Message() << "split at " << split);
            Bytes buffer;
            const Bytes head = first(s, split);
            const Bytes tail(s.begin() + static_cast<std::ptrdiff_t>(split), s.end());
            ASSERT_EQ(feed({head, tail}, buffer), c.items);
            ASSERT_EQ(buffer, c.leftover);
        }
        {
            SCOPED_TRACE("one byte at a time");
            std::vector<Bytes> bytes;
            for (auto b : s) bytes.push_back({b});
            Bytes buffer;
            EXPECT_EQ(feed(bytes, buffer), c.items);
            EXPECT_EQ(buffer, c.leftover);
        }
    }
}

// After a quiet gap nothing is held any more: what was held is reported as
// the bytes alone would be, and the next frame is found whatever came before.
TEST(FrameParser, QuietGapLetsGoOfWhatIsHeld) {
    const Frame largest{0x05, pattern(MAX_FRAME_DATA, 0x30), AckKind::NoAck};
    for (const auto& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        Bytes buffer = c.stream;
        (void)parse_frames(buffer);
        EXPECT_EQ(parse_frames_after_gap(buffer), c.at_gap);
        EXPECT_TRUE(buffer.empty());
        buffer = encode_frame(largest);
        EXPECT_EQ(parse_frames(buffer), std::vector<ParsedItem>{largest});
    }
}

// Where only the quiet gap helps: a false start whose claimed length ends
// before the frame behind it does, or whose bytes never complete a frame.
TEST(FrameParser, FrameAfterAFalseStartAndAQuietGapIsFoundAlone) {
    const Frame largest{0x05, pattern(MAX_FRAME_DATA, 0x30), AckKind::NoAck};
    struct Case {
        const char* name;
        Bytes held;
        Frame next;
        FrameError reported;
    };
    const Case cases[] = {
        {"claims 8 bytes, 7-byte frame follows", {0x55, 0x00, 0x05}, IDLE_REQUEST, cut(3, 8)},
        {"claims 1027 bytes, largest frame follows", {0x55, 0x04, 0x00}, largest, cut(3, 1027)},
        {"claims 1026 bytes, largest frame follows", {0x55, 0x03, 0xFF}, largest, cut(3, 1026)},
        {"a frame's head, then the same frame", first(CFG_WIRE, 8), CFG_REQUEST, cut(8, 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes next = encode_frame(c.next);
        Bytes without_gap = c.held;
        EXPECT_TRUE(parse_frames(without_gap).empty());
        without_gap.insert(without_gap.end(), next.begin(), next.end());
        EXPECT_NE(parse_frames(without_gap), std::vector<ParsedItem>{c.next}) << "the gap must matter here";

        Bytes buffer = c.held;
        EXPECT_TRUE(parse_frames(buffer).empty());
        EXPECT_EQ(parse_frames_after_gap(buffer), std::vector<ParsedItem>{c.reported});
        buffer.insert(buffer.end(), next.begin(), next.end());
        EXPECT_EQ(parse_frames(buffer), std::vector<ParsedItem>{c.next});
        EXPECT_TRUE(buffer.empty());
    }
}

// What the quiet gap says of the bytes it gives up: every start that held
// the parse, with how many of its claimed bytes came; nothing for bytes that
// could not start a frame. A start whose length field never came whole is
// reported too (a frame cut right after its start byte is as lost as any
// other), with the least size its bytes allow, unless its high length byte
// already rules the length out, as a bad length is never reported.
TEST(FrameParser, QuietGapReportsEveryStartItGivesUp) {
    struct Case {
        const char* name;
        Bytes held;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"a static result cut after 9 of its 20 bytes", first(SCAN_RESULT_WIRE, 9),
         {"incomplete frame (9 of 20 bytes) before a quiet gap"}},
        {"the same cut inside the frame its data holds", first(SCAN_RESULT_WIRE, 12),
         {"incomplete frame (12 of 20 bytes) before a quiet gap",
          "incomplete frame (3 of 8 bytes) before a quiet gap"}},
        {"a false start 55 00 20 and five more bytes", {0x55, 0x00, 0x20, 0x01, 0x02, 0x03, 0x04, 0x05},
         {"incomplete frame (8 of 35 bytes) before a quiet gap"}},
        {"a start byte alone", {0x00, 0x55}, {"incomplete frame (1 of at least 7 bytes) before a quiet gap"}},
        {"a start byte and a high length byte of 4", {0x55, 0x04},
         {"incomplete frame (2 of at least 1027 bytes) before a quiet gap"}},
        {"a start byte and an impossible high length byte", {0x55, 0x05}, {}},
        {"a bad length (L = 3) before garbage", {0x55, 0x00, 0x03, 0x01}, {}},
        {"bytes without a start byte", {0x00, 0x01, 0xAA, 0x56}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer = c.held;
        EXPECT_TRUE(parse_frames(buffer).empty());
        std::vector<std::string> reports;
        for (const auto& item : parse_frames_after_gap(buffer)) {
            ASSERT_TRUE(std::holds_alternative<FrameError>(item));
            reports.push_back(std::get<FrameError>(item).message());
        }
        EXPECT_EQ(reports, c.reports);
        EXPECT_TRUE(buffer.empty());
    }
}

// The parser's promise for every well-formed stream: exactly the frames that
// were sent, in order, however the stream is cut into reads; and the same
// once a quiet gap has followed noise. The frames are built to mislead a
// parser that guesses (start bytes, length-like bytes, whole frames in the
// data). The noise holds no whole frame, so it yields no frame, only a CRC
// error for each false start whose claimed bytes have come and, at the gap,
// an incomplete-frame report for each one still waiting. A stream cut inside
// a frame yields the frames before the cut, and the gap reports the cut
// frame first, with the bytes that came and the size it claimed.
// KX71R_PARSER_ROUNDS asks for more rounds than the default.
TEST(FrameParser, WellFormedStreamsYieldExactlyTheirFrames) {
    std::size_t rounds = 5000;
    if (const char* env = std::getenv("KX71R_PARSER_ROUNDS")) rounds = std::strtoul(env, nullptr, 10);
    std::mt19937 engine(0x6b7831);
    auto next = [&engine] { return static_cast<std::uint8_t>(engine() >> 24); };
    testing::AwkwardFrames gen(next);

    std::size_t mismatches = 0;
    std::size_t noise_mismatches = 0;
    std::size_t gap_mismatches = 0;
    std::size_t cut_mismatches = 0;
    std::size_t held_at_gap = 0;
    std::size_t noise_errors = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
        const std::vector<Frame> frames = gen.frames(6);
        const std::vector<ParsedItem> expected(frames.begin(), frames.end());
        const Bytes stream = testing::encode_all(frames);
        const std::size_t max_read = round % 2 ? READ_SIZES_SMALL : READ_SIZES_LARGE;

        Bytes buffer;
        const auto got = feed(gen.reads(stream, max_read), buffer);
        if (got != expected || !buffer.empty()) {
            if (mismatches++ < 3) ADD_FAILURE() << "round " << round << ": " << hex_bytes(stream);
        }

        {
            // Cut inside the last frame: anywhere from its start byte to one
            // byte short of its end.
            const Bytes last = encode_frame(frames.back());
            const std::size_t before = stream.size() - last.size();
            const std::size_t came = 1 + (std::size_t{next()} << 8 | next()) % (last.size() - 1);
            Bytes cut_stream(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(before + came));
            Bytes held;
            const auto whole = feed(gen.reads(cut_stream, max_read), held);
            const auto at_gap = parse_frames_after_gap(held);
            const FrameError report =
                came >= 3 ? FrameError(FrameError::Incomplete{came, last.size()})
                          : FrameError(FrameError::Incomplete{came, came == 1 ? 7 : std::max<std::size_t>(7, std::size_t{last[1]} * 256 + 3), false});
            const bool ok = whole == std::vector<ParsedItem>(expected.begin(), expected.end() - 1) && !at_gap.empty() &&
                            at_gap.front() == ParsedItem{report} && held.empty();
            if (!ok && cut_mismatches++ < 3) {
                ADD_FAILURE() << "cut after " << came << " bytes of the last frame, round " << round << ": "
                              << hex_bytes(cut_stream) << "\n  at the gap " << ::testing::PrintToString(at_gap);
            }
        }

        const Bytes noise = gen.noise(64);
        ASSERT_FALSE(testing::whole_frame_in(noise)) << "round " << round << ": " << hex_bytes(noise);
        const auto noise_expected = testing::false_start_errors(noise);
        Bytes after_noise;
        auto got_from_noise = feed(gen.reads(noise, max_read), after_noise);
        if (!after_noise.empty()) ++held_at_gap;
        const auto at_gap = parse_frames_after_gap(after_noise);
        got_from_noise.insert(got_from_noise.end(), at_gap.begin(), at_gap.end());
        noise_errors += noise_expected.size();
        if (got_from_noise != noise_expected || !after_noise.empty()) {
            if (noise_mismatches++ < 3) {
                ADD_FAILURE() << "noise, round " << round << ": " << hex_bytes(noise) << "\n  gave "
                              << ::testing::PrintToString(got_from_noise) << "\n  left "
                              << hex_bytes(after_noise);
            }
        }
        const auto got_after_gap = feed(gen.reads(stream, max_read), after_noise);
        if (got_after_gap != expected || !after_noise.empty()) {
            if (gap_mismatches++ < 3) ADD_FAILURE() << "after a gap, round " << round << ": " << hex_bytes(stream);
        }
    }
    std::printf("%zu rounds: %zu mismatches, %zu in what noise yields, %zu after noise and a gap, %zu in a cut "
                "stream (%zu rounds held a false start at the gap, %zu reports from noise)\n",
                rounds, mismatches, noise_mismatches, gap_mismatches, cut_mismatches, held_at_gap, noise_errors);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(cut_mismatches, 0u);
    EXPECT_EQ(noise_mismatches, 0u);
    EXPECT_EQ(gap_mismatches, 0u);
    // Noise that never held a start until the gap would leave the gap
    // nothing to do.
    EXPECT_GT(held_at_gap, rounds / 4);
}

TEST(FrameParser, EmptyBufferGivesNothing) {
    Bytes buffer;
    EXPECT_TRUE(parse_frames(buffer).empty());
    EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace kx71r
