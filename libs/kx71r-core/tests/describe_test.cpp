// describe_frame: the log line of every kind of frame, and the guarantee that
// the line is valid UTF-8 whatever the device sent.
#include "kx71r/describe.hpp"

#include <gtest/gtest.h>

#include "kx71r/testing/utf8_check.hpp"

namespace kx71r {
namespace {

using namespace std::string_literals;

const std::string REPLACEMENT = "\xEF\xBF\xBD";

std::string replacements(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += REPLACEMENT;
    return out;
}

Bytes id_reply(std::initializer_list<std::uint8_t> tail) {
    Bytes out = {'K', 'X', '7', '1', 'R'};
    for (const auto b : tail) out.push_back(b);
    return out;
}

// The rows spell out Frame{...}: GCC 12 frees the data of a frame written as
// bare braces twice when building the row's text throws (-O3 warns of it).
struct Case {
    const char* name;
    Frame frame;
    std::string text;
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string text = describe_frame(c.frame);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(testing::is_valid_utf8(text));
}

TEST(DescribeFrame, RequestsAndAcknowledgements) {
    constexpr auto REQ = AckKind::AckRequest;
    constexpr auto CONF = AckKind::AckConfirmation;
    constexpr auto NONE = AckKind::NoAck;
    const Case cases[] = {
        {"idle request", Frame{0xFF, {}, REQ}, "IDLE (ACK_REQUEST)"},
        {"static request", Frame{0x04, {}, REQ}, "MES_STATIC (ACK_REQUEST)"},
        {"idle confirmation", Frame{0xFF, {}, CONF}, "IDLE (ACK_CONFIRMATION) ack"},
        {"static confirmation", Frame{0x04, {}, CONF}, "MES_STATIC (ACK_CONFIRMATION) ack"},
        {"static without ack", Frame{0x04, {}, NONE}, "MES_STATIC (NO_ACK)"},
        {"identify request ignores its data", Frame{0x00, id_reply({}), REQ}, "ID (ACK_REQUEST) ping"},
        {"identify without ack", Frame{0x00, id_reply({1, 2, 0}), NONE}, "ID (NO_ACK)"},
        {"cfg request", Frame{0x01, {64, 100}, REQ}, "CFG (ACK_REQUEST) sensitivity=64 buzzer=100"},
        {"cfg request, extra bytes ignored", Frame{0x01, {200, 255, 7}, REQ}, "CFG (ACK_REQUEST) sensitivity=200 buzzer=255"},
        {"cfg request with one byte", Frame{0x01, {64}, REQ}, "CFG (ACK_REQUEST)"},
        {"cfg confirmation", Frame{0x01, {64, 100}, CONF}, "CFG (ACK_CONFIRMATION) ack"},
        {"capacitive request", Frame{0x08, {0, 5, 24}, REQ}, "MES_BUTTON_CAP (ACK_REQUEST) pins [0, 5, 24]"},
        {"capacitive request, pins unsigned", Frame{0x08, {200, 255}, REQ}, "MES_BUTTON_CAP (ACK_REQUEST) pins [200, 255]"},
        {"capacitive request without pins", Frame{0x08, {}, REQ}, "MES_BUTTON_CAP (ACK_REQUEST) pins []"},
        {"enter boot hides its guard word", Frame{0x0F, {'B', 'O', 'O', 'T'}, REQ}, "ENTER_BOOT (ACK_REQUEST)"},
    };
    for (const auto& c : cases) check(c);
}

TEST(DescribeFrame, IdentifyConfirmation) {
    constexpr auto CONF = AckKind::AckConfirmation;
    const Case cases[] = {
        {"valid reply", Frame{0x00, id_reply({1, 2, 0}), CONF}, "ID (ACK_CONFIRMATION) KX71R V1.2.0"},
        {"extra bytes ignored", Frame{0x00, id_reply({0, 10, 255, 9, 9}), CONF}, "ID (ACK_CONFIRMATION) KX71R V0.10.255"},
        {"no data", Frame{0x00, {}, CONF}, "ID (ACK_CONFIRMATION) "},
        {"echo without version bytes", Frame{0x00, id_reply({1, 2}), CONF}, "ID (ACK_CONFIRMATION) KX71R\x01\x02"},
        {"wrong echo", Frame{0x00, {'K', 'X', '7', '1', 'Q', 1, 2, 0}, CONF}, "ID (ACK_CONFIRMATION) KX71Q\x01\x02\x00"s},
        {"text reply", Frame{0x00, {'b', 'u', 's', 'y'}, CONF}, "ID (ACK_CONFIRMATION) busy"},
    };
    for (const auto& c : cases) check(c);
}

// A reply that fails the identify checks is shown as text; each maximal
// invalid subpart becomes one U+FFFD and valid sequences pass unchanged.
TEST(DescribeFrame, IdentifyReplyWithInvalidUtf8) {
    constexpr auto CONF = AckKind::AckConfirmation;
    const std::string head = "ID (ACK_CONFIRMATION) ";
    const Case cases[] = {
        {"stray 0xFF", Frame{0x00, {'K', 'X', '7', '1', 0xFF}, CONF}, head + "KX71" + replacements(1)},
        {"truncated three-byte sequence", Frame{0x00, {'h', 'i', 0xE2, 0x82, 'A'}, CONF}, head + "hi" + replacements(1) + "A"},
        {"truncated four-byte sequence at the end", Frame{0x00, {'a', 0xF0, 0x9F, 0x98}, CONF}, head + "a" + replacements(1)},
        {"overlong two-byte", Frame{0x00, {0xC0, 0xAF}, CONF}, head + replacements(2)},
        {"overlong three-byte", Frame{0x00, {0xE0, 0x80, 0xAF}, CONF}, head + replacements(3)},
        {"surrogate", Frame{0x00, {0xED, 0xA0, 0x80}, CONF}, head + replacements(3)},
        {"above U+10FFFF", Frame{0x00, {0xF4, 0x90, 0x80, 0x80}, CONF}, head + replacements(4)},
        {"lone continuation bytes", Frame{0x00, {0x80, 0xBF}, CONF}, head + replacements(2)},
        {"bytes that never start a sequence", Frame{0x00, {0xF5, 0xFE, 0xFF}, CONF}, head + replacements(3)},
        {"valid multi-byte text", Frame{0x00, {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, CONF},
         head + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest code point", Frame{0x00, {0xF4, 0x8F, 0xBF, 0xBF}, CONF}, head + "\xF4\x8F\xBF\xBF"},
        {"echo then a broken sequence", Frame{0x00, {'K', 'X', '7', '1', 'R', 0xE2, 0x28}, CONF},
         head + "KX71R" + replacements(1) + "("},
    };
    for (const auto& c : cases) check(c);
}

TEST(DescribeFrame, Results) {
    constexpr auto NONE = AckKind::NoAck;
    const Case cases[] = {
        {"static result",
         Frame{0x05, {0x02, 0x00, 0x01, 0x05, 0x04, 0xC8, 0x0A, 0x01, 0x05, 0x02, 0x00, 0x00, 0x00}, NONE},
         "ON_STATIC_MES (NO_ACK) 2 pair(s): 0 LED_A <-> 5 SHORT -1120/200 mV; 1 COM <-> 2 NOT_CONNECTED 0/0 mV"},
        {"empty static result", Frame{0x05, {0x00}, NONE}, "ON_STATIC_MES (NO_ACK) 0 pair(s): "},
        {"static result that does not decode", Frame{0x05, {0x02, 0x00, 0x01}, NONE}, "ON_STATIC_MES (NO_ACK) data 02 00 01"},
        {"static result without data", Frame{0x05, {}, NONE}, "ON_STATIC_MES (NO_ACK)"},
        {"mechanical result, signed extremes", Frame{0x07, {0x01, 0xFF, 0x10, 0x80, 0x11, 0x80, 0x7F}, NONE},
         "ON_BUTTON_MECH (NO_ACK) 1 pair(s): -1 BUT0 <-> -128 BUT1 -2560/2540 mV"},
        {"capacitive result", Frame{0x09, {0x02, 0x03, 0x21, 0x04, 0x20}, NONE}, "ON_BUTTON_CAP (NO_ACK) 2 pin(s): 3 TCH1; 4 TCH0"},
        {"capacitive result with a bad state", Frame{0x09, {0x01, 0x03, 0x22}, NONE}, "ON_BUTTON_CAP (NO_ACK) data 01 03 22"},
        {"insertion with data", Frame{0x03, {0xDE, 0xAD}, NONE}, "ON_INSERT (NO_ACK)"},
        {"removal", Frame{0x0B, {}, NONE}, "ON_REMOVE (NO_ACK)"},
        {"calibration done", Frame{0x0C, {}, AckKind::AckConfirmation}, "ON_CALIB_DONE (ACK_CONFIRMATION)"},
        {"unnamed endpoint with data", Frame{0x1A, {0x01, 0xFF}, NONE}, "EP_0x1A (NO_ACK) data 01 FF"},
        {"unnamed endpoint without data", Frame{0x1A, {}, NONE}, "EP_0x1A (NO_ACK)"},
        {"lowest unnamed endpoint", Frame{0x10, {0x00}, AckKind::AckRequest}, "EP_0x10 (ACK_REQUEST) data 00"},
        {"highest unnamed endpoint", Frame{0xFE, {}, AckKind::AckConfirmation}, "EP_0xFE (ACK_CONFIRMATION)"},
    };
    for (const auto& c : cases) check(c);
}

TEST(DescribeFrame, AlwaysValidUtf8) {
    Bytes every_byte(256);
    for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(i);
    const Bytes payloads[] = {
        {}, {0xFF}, {0x80, 0x80}, {'K', 'X', '7', '1', 'R', 0xC3}, {0xE0, 0x80}, {0x02, 0x00, 0x01},
        {0x01, 0x00, 0x01, 0x05, 0x04, 0xC8, 0x0A}, every_byte,
    };
    for (unsigned ep = 0; ep < 256; ++ep) {
        for (std::uint8_t ack = 0; ack < 3; ++ack) {
            for (const auto& data : payloads) {
                const Frame frame{static_cast<std::uint8_t>(ep), data, static_cast<AckKind>(ack)};
                const std::string text = describe_frame(frame);
                ASSERT_TRUE(testing::is_valid_utf8(text)) << "endpoint " << ep << ": " << text;
            }
        }
    }
}

}  // namespace
}  // namespace kx71r
