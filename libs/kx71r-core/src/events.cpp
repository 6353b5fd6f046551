// Decoding of received frames into device events: pin-state codes, the pair
// and pin result lists, and the dispatch by endpoint. Pure functions: the
// reader thread calls them on untrusted bytes, so nothing here may read past
// the data it is given or throw on bad input.
#include "kx71r/events.hpp"

#include <fmt/format.h>

namespace kx71r {
namespace {

constexpr std::size_t PAIR_RECORD_SIZE = 6;
constexpr std::size_t PIN_RECORD_SIZE = 2;

std::string unknown_state(std::uint8_t code) { return fmt::format("unknown pin state {:#04x}", code); }

// The count byte must account for every byte behind it: a short list would
// silently lose records, a long one would carry bytes nobody reads.
std::optional<std::string> check_count(std::span<const std::uint8_t> data, std::size_t record_size) {
    if (data.empty()) return std::string("empty payload");
    const std::size_t count = data[0];
    const std::size_t implied = count * record_size;
    const std::size_t got = data.size() - 1;
    if (got != implied) return fmt::format("count {} implies {} bytes, got {}", count, implied, got);
    return std::nullopt;
}

Err<DeviceError> invalid_payload(Endpoint endpoint, std::string reason) {
    return Err{DeviceError(DeviceError::InvalidPayload{endpoint, std::move(reason)})};
}

}  // namespace

bool PinState::is_valid(std::uint8_t code) noexcept { return !name(code).empty(); }

std::string_view PinState::name(std::uint8_t code) noexcept {
    switch (code) {
        case NOT_CONNECTED: return "NOT_CONNECTED";
        case LED_A: return "LED_A";
        case LED_C: return "LED_C";
        case LED_AC: return "LED_AC";
        case SHORT: return "SHORT";
        case COM: return "COM";
        case BUT0: return "BUT0";
        case BUT1: return "BUT1";
        case TCH0: return "TCH0";
        case TCH1: return "TCH1";
        default: return {};
    }
}

Result<PairRecord, std::string> parse_pair_record(std::span<const std::uint8_t> record) {
    // The list parser only ever hands over whole records; a short span from
    // another caller is refused rather than read past its end.
    if (record.size() < PAIR_RECORD_SIZE) {
        return Err{fmt::format("record of {} bytes, expected {}", record.size(), PAIR_RECORD_SIZE)};
    }
    if (!PinState::is_valid(record[1])) return Err{unknown_state(record[1])};
    if (!PinState::is_valid(record[3])) return Err{unknown_state(record[3])};
    return PairRecord{
        .pin_a = static_cast<std::int8_t>(record[0]),
        .state_a = record[1],
        .pin_b = static_cast<std::int8_t>(record[2]),
        .state_b = record[3],
        .vdrop_ab = static_cast<std::int8_t>(record[4]),
        .vdrop_ba = static_cast<std::int8_t>(record[5]),
    };
}

Result<std::vector<PairRecord>, DeviceError> parse_pair_records(Endpoint endpoint,
                                                                std::span<const std::uint8_t> data) {
    if (auto reason = check_count(data, PAIR_RECORD_SIZE)) return invalid_payload(endpoint, std::move(*reason));
    std::vector<PairRecord> pairs;
    pairs.reserve(data[0]);
    for (std::size_t offset = 1; offset < data.size(); offset += PAIR_RECORD_SIZE) {
        auto record = parse_pair_record(data.subspan(offset, PAIR_RECORD_SIZE));
        if (!record) return invalid_payload(endpoint, std::move(record).error());
        pairs.push_back(record.value());
    }
    return pairs;
}

Result<std::vector<PinRecord>, DeviceError> parse_pin_records(Endpoint endpoint,
                                                              std::span<const std::uint8_t> data) {
    if (auto reason = check_count(data, PIN_RECORD_SIZE)) return invalid_payload(endpoint, std::move(*reason));
    std::vector<PinRecord> pins;
    pins.reserve(data[0]);
    for (std::size_t offset = 1; offset < data.size(); offset += PIN_RECORD_SIZE) {
        const std::uint8_t state = data[offset + 1];
        if (!PinState::is_valid(state)) return invalid_payload(endpoint, unknown_state(state));
        pins.push_back(PinRecord{static_cast<std::int8_t>(data[offset]), state});
    }
    return pins;
}

Result<DeviceEvent, std::string> decode_event(const Frame& frame) {
    const std::span<const std::uint8_t> data(frame.data);
    const auto named = Endpoint::from_byte(frame.endpoint);
    if (!named) return DeviceEvent{DeviceEvent::Unknown{frame.endpoint, frame.data}};

    switch (*named) {
        case Endpoint::OnInsert: return DeviceEvent{DeviceEvent::Insert{}};
        case Endpoint::OnRemove: return DeviceEvent{DeviceEvent::Remove{}};
        case Endpoint::OnCalibDone: return DeviceEvent{DeviceEvent::CalibDone{}};
        case Endpoint::OnStaticMes:
        case Endpoint::OnButtonMech: {
            auto pairs = parse_pair_records(*named, data);
            if (!pairs) return Err{pairs.error().message()};
            if (*named == Endpoint::OnStaticMes) return DeviceEvent{DeviceEvent::StaticMeasure{std::move(pairs).value()}};
            return DeviceEvent{DeviceEvent::ButtonMech{std::move(pairs).value()}};
        }
        case Endpoint::OnButtonCap: {
            auto pins = parse_pin_records(*named, data);
            if (!pins) return Err{pins.error().message()};
            return DeviceEvent{DeviceEvent::ButtonCap{std::move(pins).value()}};
        }
        default: return DeviceEvent{DeviceEvent::Ack{*named}};
    }
}

}  // namespace kx71r
