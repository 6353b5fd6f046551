// The bootloader transport: command packets, output reports, and the parsing
// and checking of the bootloader's responses. Keeps no state; the device is
// the caller's and stays open whatever happens here.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "kx71r/isp.hpp"

namespace kx71r::isp {

namespace {

constexpr std::string_view NO_ERROR_MESSAGE = "hidapi error: (could not get error message)";

void append_u32_le(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t u32_le(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Appends the UTF-8 form of a scalar value (never a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp) {
    auto byte = [&](std::uint32_t b) { out.push_back(static_cast<char>(static_cast<std::uint8_t>(b))); };
    if (cp < 0x80) {
        byte(cp);
    } else if (cp < 0x800) {
        byte(0xC0 | cp >> 6);
        byte(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        byte(0xE0 | cp >> 12);
        byte(0x80 | (cp >> 6 & 0x3F));
        byte(0x80 | (cp & 0x3F));
    } else {
        byte(0xF0 | cp >> 18);
        byte(0x80 | (cp >> 12 & 0x3F));
        byte(0x80 | (cp >> 6 & 0x3F));
        byte(0x80 | (cp & 0x3F));
    }
}

}  // namespace

Bytes build_command_packet(std::uint8_t tag, std::uint8_t flags, std::span<const std::uint32_t> params) {
    Bytes packet{tag, flags, 0x00, static_cast<std::uint8_t>(params.size())};
    for (std::uint32_t p : params) append_u32_le(packet, p);
    return packet;
}

std::string hid_error_text(const wchar_t* text) {
    if (text == nullptr) return std::string(NO_ERROR_MESSAGE);
    std::string out = "hidapi error: ";
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        // Each wide character by itself: a surrogate is never half of a pair
        // here (with 16-bit wide characters that rules out everything beyond
        // the Basic Multilingual Plane), and a 32-bit one may be out of range.
        const auto cp = static_cast<std::uint32_t>(*c);
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::string(NO_ERROR_MESSAGE);
        append_utf8(out, cp);
    }
    return out;
}

Result<void, std::string> write_report(hid_device* device, std::uint8_t report_id,
                                       std::span<const std::uint8_t> payload) {
    Bytes report{report_id, 0x00, static_cast<std::uint8_t>(payload.size()),
                 static_cast<std::uint8_t>(payload.size() >> 8)};
    report.insert(report.end(), payload.begin(), payload.end());
    if (hid_write(device, report.data(), report.size()) == -1) {
        return Err(fmt::format("HID write failed: {}", hid_error_text(hid_error(device))));
    }
    return {};
}

Result<IspResponse, std::string> read_response(hid_device* device) {
    std::array<std::uint8_t, ISP_REPORT_SIZE> buffer{};
    const int n = hid_read_timeout(device, buffer.data(), buffer.size(), ISP_READ_TIMEOUT_MS);
    if (n == -1) return Err(fmt::format("HID read failed: {}", hid_error_text(hid_error(device))));
    if (n == 0) return Err(std::string("no response from ISP device (timeout)"));
    // Bytes that did not arrive stay zero, so a 1- or 2-byte read ends here.
    const std::size_t plen = static_cast<std::size_t>(buffer[2]) | static_cast<std::size_t>(buffer[3]) << 8;
    if (plen == 0) return Err(std::string("ISP transaction aborted by device (data abort)"));
    // Whatever the library claims, never look past the buffer.
    const std::size_t got = std::min(n < 0 ? std::size_t{0} : static_cast<std::size_t>(n), buffer.size());
    const std::size_t usable = std::min(got, plen + 4);
    if (usable < 8) {
        const std::span<const std::uint8_t> raw(buffer.data(), std::min<std::size_t>(got, 12));
        return Err(fmt::format("truncated ISP response (n={}, plen={}, raw=[{:02x}])", n, plen, fmt::join(raw, ", ")));
    }
    const std::span<const std::uint8_t> packet(buffer.data() + 4, usable - 4);
    IspResponse response;
    response.tag = packet[0];
    const std::size_t count = packet[3];
    for (std::size_t i = 0; i < count && 8 + 4 * i <= packet.size(); ++i) {
        response.params.push_back(u32_le(packet.subspan(4 + 4 * i, 4)));
    }
    return response;
}

Result<void, std::string> expect_generic_response(hid_device* device, std::string_view step) {
    auto response = read_response(device);
    if (!response) return Err(std::move(response).error());
    const IspResponse& r = response.value();
    if (r.tag != GENERIC_RESPONSE_TAG) return Err(fmt::format("unexpected response tag {:#04x} to {}", r.tag, step));
    if (r.params.empty()) return Err(fmt::format("short response to {}", step));
    if (r.params[0] != 0) return Err(fmt::format("{} failed, status {}", step, r.params[0]));
    return {};
}

}  // namespace kx71r::isp
