// The fw-update payload: the float's shortest text, the record's JSON text
// with its escapes, and the emission through shells with and without a text
// path.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vedo/firmware_update.hpp"

namespace vedo {
namespace {

// The rows pin both ends of the plain decimal range: 1e-6 is still written out while 9.999999e-7
// takes an exponent, and 1.5e12 is written out while 1e13 becomes "1e+13". Whole numbers keep a
// ".0", and NaN and the infinities turn into null because JSON has no number for them. Comparing
// texts also tells -0.0 from 0.0, which compare equal as floats.
TEST(Float32JsonText, KnownTexts) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {100.0f, "100.0"},
        {0.5f, "0.5"},
        {0.1f, "0.1"},
        {-1.5f, "-1.5"},
        {123456.79f, "123456.79"},
        // The first progress values at 32 and at 60 bytes a packet.
        {32.0f / 76080.0f, "0.0004206099"},
        {64.0f / 76080.0f, "0.0008412198"},
        {60.0f / 76080.0f, "0.00078864355"},
        {1e-6f, "0.000001"},
        {1.2345678e-5f, "0.000012345678"},
        {1e-7f, "1e-7"},
        {9.999999e-7f, "9.999999e-7"},
        {1e12f, "1000000000000.0"},
        {1.5e12f, "1500000000000.0"},
        {1e13f, "1e+13"},
        {3.4e38f, "3.4e+38"},
        {-2.5e-8f, "-2.5e-8"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(float32_json_text(c.value), c.text) << c.text;
}

// Every progress value an update can send, at every packet size: the text
// reads back as the same float, no text with fewer digits does, and it is
// plain decimal.
TEST(Float32JsonText, EveryProgressValueIsShortestAndExact) {
    for (std::uint32_t chunk = 16; chunk <= 60; ++chunk) {
        // The loop has no end condition; it ends at the break once the whole image counts as sent.
        for (std::uint32_t sent = chunk;; sent += chunk) {
            // The last packet may be short. At 32 bytes, 2377 packets make 76064, the next step
            // gives 76096, and this brings it back to 76080.
            if (sent > 76080) sent = 76080;
            const float value = static_cast<float>(sent) / 76080.0f;
            const std::string text = float32_json_text(value);
            // The text is read as a float, not a double, so equality means that it identifies this
            // exact 32-bit value.
            ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
            ASSERT_EQ(text.find('e'), std::string::npos) << text;
            // Counts significant digits: zeros before the first other digit are skipped, later
            // ones count. "0.0004206099" has 7.
            std::size_t digits = 0;
            bool leading = true;
            for (char c : text) {
                if (c < '0' || c > '9') continue;
                if (leading && c == '0') continue;
                leading = false;
                ++digits;
            }
            // 1.0 is left out because its text "1.0" counts as two digits, yet "1e+00" reads back
            // the same. A single digit has no shorter form, and its precision below would be
            // negative.
            if (value < 1.0f && digits > 1) {
                char shorter[32];
                // %e prints one digit before the point, so a precision of digits - 2 gives one
                // significant digit fewer. For "0.0004206099" this is "%.5e", which prints
                // 4.20610e-04.
                std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits) - 2, static_cast<double>(value));
                ASSERT_NE(std::strtof(shorter, nullptr), value) << text << " vs " << shorter;
            }
            // Without this break, the next step would pass the end, be cut back to 76080 and
            // repeat forever.
            if (sent == 76080) {
                ASSERT_EQ(text, "1.0");
                break;
            }
        }
    }
}

// An absent progress or message leaves its key out, while an empty message is kept as "". The
// string with a NUL is built with its length, 16, as the NUL would otherwise end it. In the rows
// with malformed text, each bad byte gets its own U+FFFD: the four bytes F4 90 80 80 become four
// of them.
TEST(FwUpdateJson, Records) {
    struct Case {
        FwUpdateProgress record;
        std::string json;
    };
    const Case cases[] = {
        {{"entering", std::nullopt, "Rebooting into update mode\xE2\x80\xA6"},
         "{\"phase\":\"entering\",\"message\":\"Rebooting into update mode\xE2\x80\xA6\"}"},
        {{"flashing", 0.0f, "Writing firmware\xE2\x80\xA6"},
         "{\"phase\":\"flashing\",\"progress\":0.0,\"message\":\"Writing firmware\xE2\x80\xA6\"}"},
        {{"flashing", 32.0f / 76080.0f, std::nullopt}, R"({"phase":"flashing","progress":0.0004206099})"},
        {{"flashing", 1.0f, std::nullopt}, R"({"phase":"flashing","progress":1.0})"},
        {{"verifying", std::nullopt, "Waiting for the device to restart\xE2\x80\xA6"},
         "{\"phase\":\"verifying\",\"message\":\"Waiting for the device to restart\xE2\x80\xA6\"}"},
        {{"done", std::nullopt, "Updated to firmware V1.2.0."}, R"({"phase":"done","message":"Updated to firmware V1.2.0."})"},
        {{"error", std::nullopt, ""}, R"({"phase":"error","message":""})"},
        {{"error", std::nullopt, std::nullopt}, R"({"phase":"error"})"},
        {{"error", std::nullopt, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\0z", 16)},
         R"({"phase":"error","message":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
         "\x7f"
         R"(\u0000z"})"},
        // Bytes that are not UTF-8 would make the whole payload unreadable.
        {{"error", std::nullopt, "a\xFF" "b\xC3"}, "{\"phase\":\"error\",\"message\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}"},
        {{"error", std::nullopt, "\xC0\x80|\xED\xA0\x80|\xF4\x90\x80\x80|\xF0\x9F\x98\x80"},
         "{\"phase\":\"error\",\"message\":\"\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xF0\x9F\x98\x80\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fw_update_json(c.record), c.json);
        // Whatever the text, it is JSON the page can read.
        EXPECT_TRUE(Json::accept(fw_update_json(c.record))) << c.json;
    }
}

// A shell that only takes JSON values (no text path).
class ValueOnlyApp final : public AppHandle {
public:
    // Keeps the latest event only; a second emit would overwrite the first.
    void emit(std::string event, Json payload) noexcept override {
        name = std::move(event);
        value = std::move(payload);
    }
    std::string name;
    Json value;
};

TEST(EmitFwUpdate, TextGoesThroughUnchangedOrAsTheSameValue) {
    test::RecordingApp recording;
    emit_fw_update(recording, "flashing", 60.0f / 76080.0f, std::nullopt);
    // The recorded text must match to the last digit, and there must be exactly one event.
    EXPECT_EQ(recording.events(),
              (std::vector<test::Emitted>{{"fw-update", R"({"phase":"flashing","progress":0.00078864355})"}}));

    ValueOnlyApp plain;
    emit_fw_update(plain, "flashing", 60.0f / 76080.0f, "m\xE2\x80\xA6");
    EXPECT_EQ(plain.name, "fw-update");
    // Stops here if the payload arrived as something else, such as a string, since the lookups by
    // key below need an object.
    ASSERT_TRUE(plain.value.is_object());
    EXPECT_EQ(plain.value["phase"], "flashing");
    // Narrowing to float makes the check independent of how the number was stored: the widened
    // float and the double parsed from "0.00078864355" differ, but both narrow to the same float.
    EXPECT_EQ(static_cast<float>(plain.value["progress"].get<double>()), 60.0f / 76080.0f);
    EXPECT_EQ(plain.value["message"], "m\xE2\x80\xA6");
}

}  // namespace
}  // namespace vedo
