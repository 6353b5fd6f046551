// DeviceError and FirmwareVersion texts: what the user reads, character for
// character.
#include "kx71r/error.hpp"

#include <gtest/gtest.h>

namespace kx71r {
namespace {

TEST(DeviceError, EveryVariantText) {
    struct Case {
        DeviceError error;
        std::string text;
    };
    const Case cases[] = {
        {DeviceError::Serial{DeviceError::SerialKind::Other, "No such file or directory"},
         "serial port error: No such file or directory"},
        {DeviceError::Io{"Broken pipe"}, "I/O error: Broken pipe"},
        {DeviceError::NoAck{Endpoint::Idle}, "no acknowledge for Idle within timeout (device busy? send IDLE)"},
        {DeviceError::NoAck{Endpoint::MesStatic},
         "no acknowledge for MesStatic within timeout (device busy? send IDLE)"},
        {DeviceError::Busy{Endpoint::MesStatic}, "another request (MesStatic) is still pending"},
        {DeviceError::NotConnected{}, "device is not connected"},
        {DeviceError::UnexpectedReply{Endpoint::Id, "missing version bytes"},
         "unexpected reply to Id: missing version bytes"},
        {DeviceError::InvalidPayload{Endpoint::OnStaticMes, "count 2 implies 12 bytes, got 11"},
         "invalid payload for OnStaticMes: count 2 implies 12 bytes, got 11"},
        {DeviceError::InvalidArgument{"pin list is empty"}, "invalid argument: pin list is empty"},
        {DeviceError::NoDevice{"no port answered"}, "no KX71R device found (no port answered)"},
        {DeviceError::PermissionDenied{"/dev/ttyACM0"},
         "permission denied opening /dev/ttyACM0 (Linux: install the KX71R udev rule or add your user to the "
         "dialout group)"},
        {DeviceError::Frame{FrameError(FrameError::CrcMismatch{0x0ED1, 0x0000})},
         "frame error: CRC mismatch (expected 0x0ed1, got 0x0000)"},
        {DeviceError::Frame{FrameError(FrameError::InvalidAck{7})}, "frame error: invalid ACK byte 0x07"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
    }
}

TEST(DeviceError, SerialKindIsNotShown) {
    const DeviceError denied = DeviceError::Serial{DeviceError::SerialKind::PermissionDenied, "Permission denied"};
    EXPECT_EQ(denied.message(), "serial port error: Permission denied");
}

TEST(FirmwareVersion, Text) {
    EXPECT_EQ((FirmwareVersion{1, 2, 0}.to_string()), "V1.2.0");
    EXPECT_EQ((FirmwareVersion{0, 10, 255}.to_string()), "V0.10.255");
    EXPECT_EQ((FirmwareVersion{255, 255, 255}.to_string()), "V255.255.255");
}

TEST(FirmwareVersion, ComparesMajorThenMinorThenPatch) {
    EXPECT_LT((FirmwareVersion{1, 1, 255}), (FirmwareVersion{1, 2, 0}));
    EXPECT_LT((FirmwareVersion{1, 255, 255}), (FirmwareVersion{2, 0, 0}));
    EXPECT_LT((FirmwareVersion{1, 2, 0}), (FirmwareVersion{1, 2, 1}));
    EXPECT_EQ((FirmwareVersion{1, 2, 3}), (FirmwareVersion{1, 2, 3}));
}

}  // namespace
}  // namespace kx71r
