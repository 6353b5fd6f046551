// One-line text of a frame for the raw-frame log. Must never fail and must
// always produce valid UTF-8, whatever bytes the device sent: the text goes
// straight into a JSON payload.
#include "kx71r/describe.hpp"

#include <algorithm>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "kx71r/device.hpp"
#include "kx71r/error.hpp"
#include "kx71r/events.hpp"

namespace kx71r {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart with one
// U+FFFD (the WHATWG decoder's count), so that a truncated multi-byte
// sequence costs one replacement rather than one per byte.
void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t needed = 0;
        std::uint8_t lower = 0x80;
        std::uint8_t upper = 0xBF;
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) lower = 0xA0;  // overlong
            if (lead == 0xED) upper = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) lower = 0x90;  // overlong
            if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
        } else {
            out.append(REPLACEMENT_CHARACTER);
            ++i;
            continue;
        }
        // Only the first continuation byte has the narrowed range.
        std::size_t seen = 0;
        while (seen < needed && i + 1 + seen < bytes.size()) {
            const std::uint8_t b = bytes[i + 1 + seen];
            if (b < lower || b > upper) break;
            lower = 0x80;
            upper = 0xBF;
            ++seen;
        }
        if (seen == needed) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), needed + 1);
        } else {
            out.append(REPLACEMENT_CHARACTER);
        }
        i += seen + 1;
    }
}

std::string label(std::uint8_t endpoint) {
    if (const auto named = Endpoint::from_byte(endpoint)) return std::string(endpoint_wire_name(*named));
    // fmt's "{:#04X}" would upper-case the prefix too ("0X1A").
    return fmt::format("EP_0x{:02X}", endpoint);
}

// Result lines are built in one memory buffer with compiled formats: a static
// result carries up to 169 records, and formatting them one by one into a
// std::string through a back-inserter costs a resize and a parse per record.
void append_pair(fmt::memory_buffer& out, const PairRecord& p) {
    fmt::format_to(fmt::appender(out), FMT_COMPILE("{} {} <-> {} {} {}/{} mV"), p.pin_a, PinState::name(p.state_a), p.pin_b,
                   PinState::name(p.state_b), p.vdrop_ab * 20, p.vdrop_ba * 20);
}

void append_pin(fmt::memory_buffer& out, const PinRecord& p) {
    fmt::format_to(fmt::appender(out), FMT_COMPILE("{} {}"), p.pin, PinState::name(p.state));
}

// "{head} {count} {noun}: {record}; {record}…"
template <class Record, class Append>
std::string records_line(const std::string& head, std::string_view noun, const std::vector<Record>& records,
                         Append append) {
    fmt::memory_buffer out;
    fmt::format_to(fmt::appender(out), "{} {} {}: ", head, records.size(), noun);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out.append(std::string_view("; "));
        append(out, records[i]);
    }
    return fmt::to_string(out);
}

// The same checks as the identify handshake, so the log shows a version
// exactly when the handshake would have accepted the reply.
std::optional<FirmwareVersion> identify_version(std::span<const std::uint8_t> reply) {
    if (reply.size() < 8) return std::nullopt;
    if (!std::equal(ID_PAYLOAD.begin(), ID_PAYLOAD.end(), reply.begin())) return std::nullopt;
    return FirmwareVersion{reply[5], reply[6], reply[7]};
}

std::optional<std::string> describe_special(const std::string& head, Endpoint endpoint, const Frame& frame) {
    const auto& data = frame.data;
    if (frame.ack == AckKind::AckRequest) {
        switch (endpoint) {
            case Endpoint::Id: return fmt::format("{} ping", head);
            case Endpoint::Cfg:
                if (data.size() >= 2) return fmt::format("{} sensitivity={} buzzer={}", head, data[0], data[1]);
                return std::nullopt;
            case Endpoint::MesButtonCap: return fmt::format("{} pins [{}]", head, fmt::join(data, ", "));
            default: return std::nullopt;
        }
    }
    if (frame.ack == AckKind::AckConfirmation && endpoint == Endpoint::Id) {
        if (const auto version = identify_version(data)) return fmt::format("{} KX71R {}", head, version->to_string());
        std::string out = head;
        out.push_back(' ');
        append_utf8_lossy(out, data);
        return out;
    }
    return std::nullopt;
}

std::string describe_event(const std::string& head, const Frame& frame) {
    auto decoded = decode_event(frame);
    if (!decoded) {
        if (frame.data.empty()) return head;
        return fmt::format("{} data {}", head, hex_bytes(frame.data));
    }
    struct Visitor {
        const std::string& head;
        const Frame& frame;
        std::string operator()(const DeviceEvent::Insert&) const { return head; }
        std::string operator()(const DeviceEvent::Remove&) const { return head; }
        std::string operator()(const DeviceEvent::CalibDone&) const { return head; }
        std::string operator()(const DeviceEvent::StaticMeasure& e) const { return pairs(e.pairs); }
        std::string operator()(const DeviceEvent::ButtonMech& e) const { return pairs(e.pairs); }
        std::string operator()(const DeviceEvent::ButtonCap& e) const {
            return records_line(head, "pin(s)", e.pins, append_pin);
        }
        std::string operator()(const DeviceEvent::Ack&) const {
            return frame.ack == AckKind::AckConfirmation ? fmt::format("{} ack", head) : head;
        }
        std::string operator()(const DeviceEvent::Unknown& e) const {
            return e.data.empty() ? head : fmt::format("{} data {}", head, hex_bytes(e.data));
        }
        std::string pairs(const std::vector<PairRecord>& p) const {
            return records_line(head, "pair(s)", p, append_pair);
        }
    };
    return std::visit(Visitor{head, frame}, decoded.value().v);
}

}  // namespace

std::string describe_frame(const Frame& frame) {
    const std::string head = fmt::format("{} ({})", label(frame.endpoint), ack_kind_name(frame.ack));
    if (const auto named = Endpoint::from_byte(frame.endpoint)) {
        if (auto special = describe_special(head, *named, frame)) return std::move(*special);
    }
    return describe_event(head, frame);
}

}  // namespace kx71r
