// libFuzzer target for event decoding and the frame description: any
// endpoint, ack and data must decode or fail with a payload text, and the
// description must always be valid UTF-8. Input: endpoint byte, ack byte
// (taken modulo 3), then the frame's data.
#include <string_view>

#include "kx71r/testing/utf8_check.hpp"
#include "fuzz_check.hpp"
#include "kx71r/describe.hpp"
#include "kx71r/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const kx71r::Frame frame{data[0], kx71r::Bytes(data + 2, data + size),
                             static_cast<kx71r::AckKind>(data[1] % 3)};
    const auto& payload = frame.data;

    const auto decoded = kx71r::decode_event(frame);
    if (decoded.ok()) {
        const auto& event = decoded.value();
        if (event.is<kx71r::DeviceEvent::StaticMeasure>()) {
            FUZZ_CHECK(event.as<kx71r::DeviceEvent::StaticMeasure>().pairs.size() * 6 + 1 == payload.size());
        } else if (event.is<kx71r::DeviceEvent::ButtonMech>()) {
            FUZZ_CHECK(event.as<kx71r::DeviceEvent::ButtonMech>().pairs.size() * 6 + 1 == payload.size());
        } else if (event.is<kx71r::DeviceEvent::ButtonCap>()) {
            const auto& pins = event.as<kx71r::DeviceEvent::ButtonCap>().pins;
            FUZZ_CHECK(pins.size() * 2 + 1 == payload.size());
            for (const auto& pin : pins) FUZZ_CHECK(kx71r::PinState::is_valid(pin.state));
        } else if (event.is<kx71r::DeviceEvent::Unknown>()) {
            const auto& unknown = event.as<kx71r::DeviceEvent::Unknown>();
            FUZZ_CHECK(unknown.endpoint == frame.endpoint && unknown.data == payload);
            FUZZ_CHECK(!kx71r::Endpoint::from_byte(frame.endpoint).has_value());
        }
    } else {
        // Only the three result lists look at the data.
        FUZZ_CHECK(frame.endpoint == 0x05 || frame.endpoint == 0x07 || frame.endpoint == 0x09);
        FUZZ_CHECK(std::string_view(decoded.error()).starts_with("invalid payload for "));
    }

    FUZZ_CHECK(kx71r::testing::is_valid_utf8(kx71r::describe_frame(frame)));
    return 0;
}
