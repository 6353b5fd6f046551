// The link to the tester's ROM bootloader over USB HID, in the framing of
// NXP's MCU bootloader protocol: command and response packets, the report
// transport, finding and opening the bootloader, and the programming
// sequence. Every failure is a text the user may see. Runs on one thread per
// device; the only shared state is the HID library's initialisation, whose
// lock is never held across an open, a report or a pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hidapi.h>

#include "kx71r/ports.hpp"
#include "kx71r/result.hpp"
#include "kx71r/wait.hpp"

namespace kx71r::isp {

using Bytes = std::vector<std::uint8_t>;

// The bootloader's USB product id; its vendor id is the tester's
// (USB_VENDOR_ID).
using kx71r::USB_VENDOR_ID;
inline constexpr std::uint16_t ISP_PRODUCT_ID = 0x0021;

inline constexpr std::uint8_t REPORT_ID_COMMAND_OUT = 1;
inline constexpr std::uint8_t REPORT_ID_DATA_OUT = 2;
// One input report: 4 header bytes and at most 60 packet bytes.
inline constexpr std::size_t ISP_REPORT_SIZE = 64;
inline constexpr int ISP_READ_TIMEOUT_MS = 5000;
inline constexpr std::uint8_t FLAG_HAS_DATA_PHASE = 0x01;
inline constexpr std::uint8_t GENERIC_RESPONSE_TAG = 0xA0;
inline constexpr std::uint8_t GET_PROPERTY_RESPONSE_TAG = 0xA7;
inline constexpr std::uint32_t PROPERTY_MAX_PACKET_SIZE = 0x0B;

// Data chunk sizes: the bootloader's reported maximum when it lies in
// [MIN_PACKET_SIZE, MAX_PACKET_SIZE] (60 = a 64-byte report less its
// header), this default otherwise.
inline constexpr std::uint32_t DEFAULT_MAX_PACKET_SIZE = 32;
inline constexpr std::uint32_t MIN_PACKET_SIZE = 16;
inline constexpr std::uint32_t MAX_PACKET_SIZE = 60;

// Erased from address 0 whatever the image's length.
inline constexpr std::uint32_t FLASH_ERASE_LENGTH = 0x18000;

inline constexpr std::chrono::milliseconds BOOTLOADER_WAIT_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds BOOTLOADER_POLL_INTERVAL{200};
// How long a bootloader that refuses for lack of permission is tried again:
// udev sets a new hidraw node's owner and mode a moment after it appears.
inline constexpr std::chrono::milliseconds BOOTLOADER_PERMISSION_GRACE{2000};

enum class IspCommandTag : std::uint8_t {
    FlashEraseRegion = 0x02,
    WriteMemory = 0x04,
    GetProperty = 0x07,
    Reset = 0x0B,
};

struct IspResponse {
    std::uint8_t tag = 0;
    std::vector<std::uint32_t> params;
    bool operator==(const IspResponse&) const = default;
};

// Tag, flags, 0x00, the parameter count, then each parameter as 4 bytes
// little-endian.
Bytes build_command_packet(std::uint8_t tag, std::uint8_t flags, std::span<const std::uint32_t> params);

// "hidapi error: {}" around the library's wide text, one code point per wide
// character; "hidapi error: (could not get error message)" for no text, or
// one holding a surrogate or a value above U+10FFFF.
std::string hid_error_text(const wchar_t* text);

// The report id, 0x00, the payload's length (16-bit little-endian) and the
// payload, in one hid_write. Only -1 is a failure.
Result<void, std::string> write_report(hid_device* device, std::uint8_t report_id, std::span<const std::uint8_t> payload);
// One input report, read into a zero-filled 64-byte buffer, waiting up to
// ISP_READ_TIMEOUT_MS.
Result<IspResponse, std::string> read_response(hid_device* device);
// A generic response with status 0; `step` names what was sent, for the texts.
Result<void, std::string> expect_generic_response(hid_device* device, std::string_view step);

// The process's one HID library state: `initialised` turns true at the first
// successful hid_init and stays so (hid_exit is never called).
struct HidInitState {
    std::mutex lock;
    bool initialised = false;  // guarded by lock
};
extern HidInitState HID_INIT_STATE;

struct HidDeviceEntry {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::wstring serial_number;
    int interface_number = -1;
};

// What one look for bootloaders creates: the library initialised (once per
// process) and every HID device listed.
struct HidContext {
    std::vector<HidDeviceEntry> devices;
    // The error text is "Failed to initialize hidapi".
    static Result<HidContext, std::string> create();
};

// The paths of the bootloaders listed now, in list order. Taken before the
// tester is sent to its bootloader, it names the testers already in update
// mode, which are never to be flashed in its place. The error is
// "HID init failed: Failed to initialize hidapi".
Result<std::vector<std::string>, std::string> list_bootloaders();

struct HidClose {
    void operator()(hid_device* device) const noexcept { hid_close(device); }
};
// An open HID device, closed when the pointer goes.
using HidDevicePtr = std::unique_ptr<hid_device, HidClose>;

// Opens, by its path, the one bootloader that is not among `present_before`,
// looking at once and then after each failed look, with
// BOOTLOADER_POLL_INTERVAL pauses, until a failed look ends at or after
// BOOTLOADER_WAIT_TIMEOUT; the error is then "timed out waiting for the ISP
// bootloader (1FC9:0021): " and the last look's failure. Without opening
// anything it fails at once when several new bootloaders appear, and after
// BOOTLOADER_PERMISSION_GRACE when the new one stays refused for lack of
// permission.
Result<HidDevicePtr, std::string> wait_for_bootloader(std::span<const std::string> present_before,
                                                      const WaitClock& clock = system_wait_clock());

// The bootloader's maximum packet size when it reports a usable one, else
// DEFAULT_MAX_PACKET_SIZE. Never fails and reports nothing.
std::uint32_t query_max_packet_size(hid_device* device);

// Called after each data packet with the fraction of the image written.
using ProgressCallback = std::function<void(float)>;

// Erases, writes `image` from address 0 in packets of the bootloader's size,
// checks the write and resets the tester; the reset's answer does not count.
// The first failure ends the sequence with its text; the device stays open.
// The image is at most 4 GiB (its length goes into a 32-bit field).
Result<void, std::string> program_firmware(hid_device* device, std::span<const std::uint8_t> image,
                                           const ProgressCallback& progress);

}  // namespace kx71r::isp
