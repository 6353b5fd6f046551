// Device events: pin-state codes, pair and pin records, and decode_event by
// endpoint with the payload error texts.
#include "kx71r/events.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace kx71r {
namespace {

Bytes pair_list(std::uint8_t count, std::initializer_list<Bytes> records) {
    Bytes out = {count};
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST(PinState, ExactlyTheTenNamedCodesAreValid) {
    const std::pair<std::uint8_t, std::string_view> named[] = {
        {0x00, "NOT_CONNECTED"}, {0x01, "LED_A"}, {0x02, "LED_C"}, {0x03, "LED_AC"}, {0x04, "SHORT"},
        {0x05, "COM"},           {0x10, "BUT0"},  {0x11, "BUT1"},  {0x20, "TCH0"},   {0x21, "TCH1"},
    };
    for (unsigned code = 0; code < 256; ++code) {
        const auto byte = static_cast<std::uint8_t>(code);
        std::string_view expected;
        for (const auto& [c, name] : named) {
            if (c == byte) expected = name;
        }
        EXPECT_EQ(PinState::name(byte), expected) << code;
        EXPECT_EQ(PinState::is_valid(byte), !expected.empty()) << code;
    }
}

TEST(PairRecord, ReadsSignedPinsAndDrops) {
    const Bytes record = {0x00, 0x01, 0x05, 0x04, 0xC8, 0x0A};
    const auto parsed = parse_pair_record(record);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value(), (PairRecord{0, PinState::LED_A, 5, PinState::SHORT, -56, 10}));

    const Bytes extremes = {0xFF, 0x21, 0x80, 0x00, 0x80, 0x7F};
    EXPECT_EQ(parse_pair_record(extremes).value(), (PairRecord{-1, PinState::TCH1, -128, 0, -128, 127}));
}

TEST(PairRecord, StateErrors) {
    struct Case {
        Bytes record;
        std::string reason;
    };
    const Case cases[] = {
        {{0x00, 0x07, 0x01, 0x30, 0x00, 0x00}, "unknown pin state 0x07"},  // the first bad state wins
        {{0x00, 0x01, 0x01, 0x30, 0x00, 0x00}, "unknown pin state 0x30"},
        {{0x00, 0xFF, 0x01, 0x00, 0x00, 0x00}, "unknown pin state 0xff"},
        {{0x00, 0x06, 0x01, 0x00, 0x00, 0x00}, "unknown pin state 0x06"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_pair_record(c.record);
        ASSERT_FALSE(parsed.ok()) << c.reason;
        EXPECT_EQ(parsed.error(), c.reason);
    }
}

TEST(PairRecord, ShortSpanIsRefusedNotOverread) {
    const Bytes record = {0x00, 0x01, 0x05, 0x04, 0xC8};
    EXPECT_FALSE(parse_pair_record(record).ok());
}

TEST(PairRecords, ErrorsNameTheEndpoint) {
    const auto empty = parse_pair_records(Endpoint::OnButtonMech, {});
    ASSERT_FALSE(empty.ok());
    ASSERT_TRUE(empty.error().is<DeviceError::InvalidPayload>());
    EXPECT_EQ(empty.error().as<DeviceError::InvalidPayload>().endpoint, Endpoint::OnButtonMech);
    EXPECT_EQ(empty.error().as<DeviceError::InvalidPayload>().reason, "empty payload");

    const auto pins = parse_pin_records(Endpoint::OnButtonCap, Bytes{0x01, 0x00});
    ASSERT_FALSE(pins.ok());
    EXPECT_EQ(pins.error().message(), "invalid payload for OnButtonCap: count 1 implies 2 bytes, got 1");
}

// The rows spell out Frame{...}: GCC 12 frees the data of a frame written as
// bare braces twice when building the expectation throws (-O3 warns of it).
struct DecodeCase {
    const char* name;
    Frame frame;
    std::variant<DeviceEvent, std::string> expected;
};

TEST(DecodeEvent, ByEndpoint) {
    const Bytes good_pair = {0x00, 0x01, 0x05, 0x04, 0xC8, 0x0A};
    const PairRecord good = {0, PinState::LED_A, 5, PinState::SHORT, -56, 10};
    const Bytes second_pair = {0x01, 0x05, 0x02, 0x00, 0x00, 0x00};
    const PairRecord second = {1, PinState::COM, 2, PinState::NOT_CONNECTED, 0, 0};
    const Bytes bad_second = {0x01, 0x05, 0x02, 0x22, 0x00, 0x00};

    Bytes most_pairs = {169};
    std::vector<PairRecord> most_records;
    for (int i = 0; i < 169; ++i) {
        most_pairs.insert(most_pairs.end(), good_pair.begin(), good_pair.end());
        most_records.push_back(good);
    }

    const DecodeCase cases[] = {
        // Announcements ignore data and ack.
        {"insert with data and a confirmation ack", Frame{0x03, {1, 2, 3}, AckKind::AckConfirmation}, DeviceEvent{DeviceEvent::Insert{}}},
        {"remove", Frame{0x0B, {}, AckKind::NoAck}, DeviceEvent{DeviceEvent::Remove{}}},
        {"calibration done", Frame{0x0C, {0xFF}, AckKind::NoAck}, DeviceEvent{DeviceEvent::CalibDone{}}},

        // Pair lists.
        {"static, empty list", Frame{0x05, {0x00}, AckKind::NoAck}, DeviceEvent{DeviceEvent::StaticMeasure{}}},
        {"static, two pairs", Frame{0x05, pair_list(2, {good_pair, second_pair}), AckKind::NoAck},
         DeviceEvent{DeviceEvent::StaticMeasure{{good, second}}}},
        {"static, 169 pairs fill a frame", Frame{0x05, most_pairs, AckKind::NoAck},
         DeviceEvent{DeviceEvent::StaticMeasure{most_records}}},
        {"static, no data", Frame{0x05, {}, AckKind::NoAck}, std::string("invalid payload for OnStaticMes: empty payload")},
        {"static, one byte short", Frame{0x05, pair_list(2, {good_pair, {0x01, 0x05, 0x02, 0x00, 0x00}}), AckKind::NoAck},
         std::string("invalid payload for OnStaticMes: count 2 implies 12 bytes, got 11")},
        {"static, one byte too many", Frame{0x05, pair_list(1, {good_pair, {0x00}}), AckKind::NoAck},
         std::string("invalid payload for OnStaticMes: count 1 implies 6 bytes, got 7")},
        {"static, data without count", Frame{0x05, pair_list(0, {good_pair}), AckKind::NoAck},
         std::string("invalid payload for OnStaticMes: count 0 implies 0 bytes, got 6")},
        {"static, bad state in the second record", Frame{0x05, pair_list(2, {good_pair, bad_second}), AckKind::NoAck},
         std::string("invalid payload for OnStaticMes: unknown pin state 0x22")},
        {"mechanical buttons, one pair", Frame{0x07, pair_list(1, {second_pair}), AckKind::NoAck},
         DeviceEvent{DeviceEvent::ButtonMech{{second}}}},
        {"mechanical buttons, count 255", Frame{0x07, pair_list(255, {good_pair}), AckKind::NoAck},
         std::string("invalid payload for OnButtonMech: count 255 implies 1530 bytes, got 6")},

        // Pin lists.
        {"capacitive, two pins", Frame{0x09, {0x02, 0x03, 0x21, 0xFD, 0x20}, AckKind::NoAck},
         DeviceEvent{DeviceEvent::ButtonCap{{{3, PinState::TCH1}, {-3, PinState::TCH0}}}}},
        {"capacitive, empty list", Frame{0x09, {0x00}, AckKind::NoAck}, DeviceEvent{DeviceEvent::ButtonCap{}}},
        {"capacitive, no data", Frame{0x09, {}, AckKind::NoAck}, std::string("invalid payload for OnButtonCap: empty payload")},
        {"capacitive, count 3 with 5 bytes", Frame{0x09, {0x03, 0, 0x20, 1, 0x20, 2}, AckKind::NoAck},
         std::string("invalid payload for OnButtonCap: count 3 implies 6 bytes, got 5")},
        {"capacitive, bad state", Frame{0x09, {0x02, 0x03, 0x21, 0x04, 0x07}, AckKind::NoAck},
         std::string("invalid payload for OnButtonCap: unknown pin state 0x07")},

        // Acknowledgements, whatever the ack byte and data.
        {"MesStatic confirmation", Frame{0x04, {}, AckKind::AckConfirmation}, DeviceEvent{DeviceEvent::Ack{Endpoint::MesStatic}}},
        {"MesStatic without ack", Frame{0x04, {}, AckKind::NoAck}, DeviceEvent{DeviceEvent::Ack{Endpoint::MesStatic}}},
        {"Id confirmation with data", Frame{0x00, {'K', 'X', '7', '1', 'R', 1, 2, 0}, AckKind::AckConfirmation},
         DeviceEvent{DeviceEvent::Ack{Endpoint::Id}}},
        {"EnterBoot request", Frame{0x0F, {'B', 'O', 'O', 'T'}, AckKind::AckRequest},
         DeviceEvent{DeviceEvent::Ack{Endpoint::EnterBoot}}},
        {"Idle", Frame{0xFF, {}, AckKind::AckConfirmation}, DeviceEvent{DeviceEvent::Ack{Endpoint::Idle}}},

        // Unnamed endpoints keep their byte and data.
        {"endpoint 0x10", Frame{0x10, {0x01, 0x02}, AckKind::NoAck}, DeviceEvent{DeviceEvent::Unknown{16, {1, 2}}}},
        {"endpoint 0xFE, no data", Frame{0xFE, {}, AckKind::AckRequest}, DeviceEvent{DeviceEvent::Unknown{0xFE, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_event(c.frame);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error(), *text);
        } else {
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            EXPECT_TRUE(decoded.value() == std::get<DeviceEvent>(c.expected));
        }
    }
}

// Only the three result endpoints look at the data, so no other endpoint can
// fail whatever the tester sends on it.
TEST(DecodeEvent, OnlyResultEndpointsCanFail) {
    const Bytes garbage = {0x07, 0xFF, 0x55};
    for (unsigned ep = 0; ep < 256; ++ep) {
        if (ep == 0x05 || ep == 0x07 || ep == 0x09) continue;
        const Frame frame{static_cast<std::uint8_t>(ep), garbage, AckKind::NoAck};
        EXPECT_TRUE(decode_event(frame).ok()) << ep;
    }
}

}  // namespace
}  // namespace kx71r
