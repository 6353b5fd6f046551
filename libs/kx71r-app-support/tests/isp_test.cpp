// The bootloader transport against a scripted HID device: command packets,
// output reports, the HID error text, and every outcome of reading and
// checking a response.
#include <memory>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>

#include "hid_bootloader_sim/fake_hidapi.hpp"
#include "kx71r/isp.hpp"

namespace kx71r::isp {
namespace {

using fake_hid::Bus;
using fake_hid::Read;
using fake_hid::ScriptedPeer;

Bytes hex(std::string_view text) {
    Bytes out;
    std::istringstream in{std::string(text)};
    unsigned v = 0;
    while (in >> std::hex >> v) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// A report of `size` bytes (the rest zero) beginning with `head`.
Bytes report(std::string_view head, std::size_t size = 64, std::uint8_t fill = 0) {
    Bytes r = hex(head);
    r.resize(size, fill);
    return r;
}

TEST(BuildCommandPacket, KnownPackets) {
    struct Case {
        std::uint8_t tag, flags;
        std::vector<std::uint32_t> params;
        const char* bytes;
    };
    const Case cases[] = {
        {0x07, 0x00, {0x0B}, "07 00 00 01 0B 00 00 00"},
        {0x04, 0x01, {0, 0x12930}, "04 01 00 02 00 00 00 00 30 29 01 00"},
        {0x02, 0x00, {0, 0x18000}, "02 00 00 02 00 00 00 00 00 80 01 00"},
        {0x0B, 0x00, {}, "0B 00 00 00"},
        {0x99, 0x7F, {0xDEADBEEF}, "99 7F 00 01 EF BE AD DE"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_command_packet(c.tag, c.flags, c.params), hex(c.bytes)) << c.bytes;
}

TEST(HidErrorText, OneCodePointPerWideCharacter) {
    const std::string fallback = "hidapi error: (could not get error message)";
    struct Case {
        std::optional<std::wstring> text;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, fallback},
        {L"", "hidapi error: "},
        {L"Permission denied", "hidapi error: Permission denied"},
        {L"Ger\u00e4t belegt \u20ac", "hidapi error: Ger\xC3\xA4t belegt \xE2\x82\xAC"},
        {std::wstring(1, wchar_t{0xD7FF}), "hidapi error: \xED\x9F\xBF"},
        {std::wstring(1, wchar_t{0xE000}), "hidapi error: \xEE\x80\x80"},
        {std::wstring(1, wchar_t{0x1F600}), "hidapi error: \xF0\x9F\x98\x80"},
        {std::wstring(1, wchar_t{0x10FFFF}), "hidapi error: \xF4\x8F\xBF\xBF"},
        // A surrogate, paired or not, is judged by itself.
        {L"bad " + std::wstring(1, wchar_t{0xD800}), fallback},
        {std::wstring{wchar_t{0xD83D}, wchar_t{0xDE00}}, fallback},
        {L"x" + std::wstring(1, wchar_t{0xDFFF}), fallback},
        {std::wstring(1, wchar_t{0x110000}), fallback},
        {std::wstring(1, static_cast<wchar_t>(-1)), fallback},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hid_error_text(c.text ? c.text->c_str() : nullptr), c.expected);
    }
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        Bus::get().reset();
        Bus::get().attach({"/dev/hidraw-test", USB_VENDOR_ID, ISP_PRODUCT_ID, peer});
        device = hid_open(USB_VENDOR_ID, ISP_PRODUCT_ID, nullptr);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        hid_close(device);
        EXPECT_TRUE(Bus::get().stats().misuse.empty());
    }

    std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>();
    hid_device* device = nullptr;
};

TEST_F(Transport, WriteReportSendsHeaderAndPayloadInOneWrite) {
    const Bytes chunk = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    // Any result but -1 is success, even a short count.
    peer->push_write_result(1);
    EXPECT_TRUE(write_report(device, REPORT_ID_DATA_OUT, chunk));
    peer->push_write_result(20);
    EXPECT_TRUE(write_report(device, REPORT_ID_DATA_OUT, chunk));
    EXPECT_TRUE(write_report(device, REPORT_ID_COMMAND_OUT, hex("07 00 00 01 0B 00 00 00")));
    // The link sets no bound: the length field carries all 16 bits.
    EXPECT_TRUE(write_report(device, REPORT_ID_DATA_OUT, Bytes(300, 0x5A)));

    const auto writes = peer->writes();
    ASSERT_EQ(writes.size(), 4u);
    Bytes expected = hex("02 00 10 00");
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(writes[0], expected);
    EXPECT_EQ(writes[1], expected);
    EXPECT_EQ(writes[2], hex("01 00 08 00 07 00 00 01 0B 00 00 00"));
    EXPECT_EQ(writes[3].size(), 304u);
    EXPECT_EQ(Bytes(writes[3].begin(), writes[3].begin() + 4), hex("02 00 2C 01"));
}

TEST_F(Transport, WriteFailureCarriesTheDeviceErrorText) {
    peer->push_write_result(-1);
    auto failed = write_report(device, REPORT_ID_COMMAND_OUT, hex("0B 00 00 00"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "HID write failed: hidapi error: Input/output error");

    Bus::get().set_device_error(std::nullopt);
    peer->push_write_result(-1);
    failed = write_report(device, REPORT_ID_COMMAND_OUT, hex("0B 00 00 00"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "HID write failed: hidapi error: (could not get error message)");
}

TEST_F(Transport, ReadResponseTable) {
    using Outcome = std::variant<IspResponse, std::string>;
    struct Case {
        const char* name;
        Read read;
        Outcome expected;
    };
    Bytes generic = report("03 00 0C 00 A0 00 00 02 00 00 00 00 04 00 00 00");
    std::fill(generic.begin() + 16, generic.end(), std::uint8_t{0xEE});  // never looked at
    Bytes full_count = report("03 00 FF FF 00 00 00 0E", 64, 0x01);  // 14 parameters fill 60 bytes
    Bytes over_count = full_count;
    over_count[7] = 20;
    const std::vector<std::uint32_t> fourteen(14, 0x01010101);

    const Case cases[] = {
        {"read error", Read::failure(), "HID read failed: hidapi error: Input/output error"},
        {"nothing in time", Read::timeout(), "no response from ISP device (timeout)"},
        {"64 bytes, length 0", Read::report(report("03 00 00 00 A0 00 00 02")),
         "ISP transaction aborted by device (data abort)"},
        {"1 byte", Read::report(hex("03")), "ISP transaction aborted by device (data abort)"},
        {"2 bytes", Read::report(hex("03 00")), "ISP transaction aborted by device (data abort)"},
        {"3 bytes", Read::report(hex("03 00 05")), "truncated ISP response (n=3, plen=5, raw=[03, 00, 05])"},
        {"5 bytes", Read::report(hex("03 00 03 00 A0")), "truncated ISP response (n=5, plen=3, raw=[03, 00, 03, 00, a0])"},
        {"64 bytes, length 3", Read::report(report("03 00 03 00 A0 00 00 01 00 00 00 00")),
         "truncated ISP response (n=64, plen=3, raw=[03, 00, 03, 00, a0, 00, 00, 01, 00, 00, 00, 00])"},
        {"7 bytes of a longer packet", Read::report(hex("03 00 08 00 A0 00 00")),
         "truncated ISP response (n=7, plen=8, raw=[03, 00, 08, 00, a0, 00, 00])"},
        {"generic response", Read::report(generic), IspResponse{0xA0, {0, 4}}},
        {"count says 2, room for 1", Read::report(report("03 00 08 00 A0 00 00 02 05 00 00 00 04 00 00 00")),
         IspResponse{0xA0, {5}}},
        {"length beyond the bytes read", Read::report(hex("03 00 14 00 A7 00 00 02 00 00 00 00 3C 00")),
         IspResponse{0xA7, {0}}},
        {"length 0xFFFF", Read::report(full_count), IspResponse{0x00, fourteen}},
        {"count beyond the packet", Read::report(over_count), IspResponse{0x00, fourteen}},
        {"no parameters", Read::report(report("09 7F 04 00 A0 FF FF 00")), IspResponse{0xA0, {}}},
    };
    for (const auto& c : cases) {
        peer->push_read(c.read);
        auto got = read_response(device);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *text) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(got.value(), std::get<IspResponse>(c.expected)) << c.name;
        }
    }
    for (const auto& [length, timeout] : peer->reads()) {
        EXPECT_EQ(length, 64u);
        EXPECT_EQ(timeout, 5000);
    }
}

TEST_F(Transport, ExpectGenericResponseTable) {
    struct Case {
        Read read;
        const char* step;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {Read::report(report("03 00 0C 00 A0 00 00 02 00 00 00 00 02 00 00 00")), "flash-erase-region", std::nullopt},
        // Only the status counts; the echoed tag and further parameters do not.
        {Read::report(report("03 00 10 00 A0 00 00 03 00 00 00 00 99 00 00 00 01 00 00 00")), "reset", std::nullopt},
        {Read::report(report("03 00 0C 00 A0 00 00 02 01 00 00 00 02 00 00 00")), "flash-erase-region",
         "flash-erase-region failed, status 1"},
        {Read::report(report("03 00 08 00 A0 00 00 01 FF FF FF FF")), "write-memory data",
         "write-memory data failed, status 4294967295"},
        {Read::report(report("03 00 0C 00 A7 00 00 02 00 00 00 00 20 00 00 00")), "write-memory command",
         "unexpected response tag 0xa7 to write-memory command"},
        {Read::report(report("03 00 04 00 00 00 00 00")), "reset", "unexpected response tag 0x00 to reset"},
        {Read::report(report("03 00 04 00 A0 00 00 00")), "reset", "short response to reset"},
        {Read::report(report("03 00 04 00 A0 00 00 01")), "write-memory data", "short response to write-memory data"},
        {Read::timeout(), "flash-erase-region", "no response from ISP device (timeout)"},
        {Read::report(report("03 00 00 00")), "flash-erase-region", "ISP transaction aborted by device (data abort)"},
    };
    for (const auto& c : cases) {
        peer->push_read(c.read);
        auto got = expect_generic_response(device, c.step);
        if (c.error) {
            ASSERT_FALSE(got) << *c.error;
            EXPECT_EQ(got.error(), *c.error);
        } else {
            EXPECT_TRUE(got) << got.error();
        }
    }
}

}  // namespace
}  // namespace kx71r::isp
