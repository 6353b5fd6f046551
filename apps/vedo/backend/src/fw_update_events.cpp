// The `fw-update` event: its JSON text, written here by hand because the
// progress must read as the shortest text of the 32-bit float itself (the
// JSON library would write the double it widens to, or switch to exponents
// below 0.001), and its emission. Called on the flashing thread once per
// data packet: one short buffer per event, no lock.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "vedo/firmware_update.hpp"

namespace vedo {

namespace {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(HEX[c >> 4]);
                        out.push_back(HEX[c & 0x0F]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence goes through unchanged; anything else
        // would make the whole payload unreadable, so each bad byte becomes
        // U+FFFD.
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        }
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = cp << 6 | (cc & 0x3Fu);
        }
        if (ok) {
            const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += REPLACEMENT;
            ++i;
        }
    }
    out.push_back('"');
}

}  // namespace

std::string float32_json_text(float value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";
    // The shortest digits that read back as this float, nearest on a choice,
    // from the standard library; only their layout is ours.
    char buffer[48];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));
    std::string out;
    std::size_t at = 0;
    if (sci[at] == '-') {
        out.push_back('-');
        ++at;
    }
    const std::size_t e = sci.find('e');
    std::string digits(1, sci[at]);
    if (sci[at + 1] == '.') digits += sci.substr(at + 2, e - at - 2);
    std::string_view exponent_text = sci.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    if (exponent >= -6 && exponent <= 12) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, whole);
                out.push_back('.');
                out.append(digits, whole);
            }
        }
        return out;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(std::abs(exponent));
    return out;
}

std::string fw_update_json(const FwUpdateProgress& record) {
    std::string out;
    out.reserve(48 + (record.message ? record.message->size() : 0));
    out += "{\"phase\":";
    append_json_string(out, record.phase);
    if (record.progress) {
        out += ",\"progress\":";
        out += float32_json_text(*record.progress);
    }
    if (record.message) {
        out += ",\"message\":";
        append_json_string(out, *record.message);
    }
    out.push_back('}');
    return out;
}

void emit_fw_update(AppHandle& app, std::string_view phase, std::optional<float> progress,
                    std::optional<std::string> message) noexcept {
    try {
        app.emit_text(std::string(FW_UPDATE_EVENT),
                      fw_update_json(FwUpdateProgress{std::string(phase), progress, std::move(message)}));
    } catch (...) {
        // A failed emission changes nothing about the update.
    }
}

}  // namespace vedo
