// The firmware update of a connected tester: the carried image, the
// `fw-update` progress event, the flashing job, the reconnect job and the
// update_firmware command (declared with the other commands). The jobs run
// on the blocking pool and take no lock of AppState; the command holds no
// lock and no device while it waits for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kx71r/device.hpp"
#include "kx71r/result.hpp"
#include "kx71r/wait.hpp"
#include "vedo/entry_points.hpp"
#include "vedo/shell_api.hpp"
#include "vedo/state.hpp"

namespace vedo {

// ---------------------------------------------------------------- the image

inline constexpr std::size_t FIRMWARE_IMAGE_LEN = 76080;

// Generated at build time: the raw image given with the build option
// KX71R_FIRMWARE_IMAGE, or, without it, a placeholder of erased flash (0xFF).
extern const std::array<std::uint8_t, FIRMWARE_IMAGE_LEN> FIRMWARE_IMAGE;
extern const bool FIRMWARE_IMAGE_IS_PLACEHOLDER;

struct FirmwareImage {
    std::span<const std::uint8_t> bytes;
    // Writing a placeholder would leave a real tester without firmware.
    bool placeholder = false;
};

// FIRMWARE_IMAGE, unless a test has replaced it.
FirmwareImage carried_firmware_image();

// What update_firmware answers, after its checks and before it touches the
// tester, in a build that carries only the placeholder.
inline constexpr std::string_view FIRMWARE_IMAGE_MISSING_TEXT =
    "this build does not include the tester firmware image, so it cannot update the tester";

// Test seams, not for production callers. A replacement image counts as a
// real one; the caller keeps its bytes alive until it restores the carried
// image with std::nullopt.
void set_firmware_image(std::optional<std::span<const std::uint8_t>> image);
// The clock of both waits of update_firmware; null restores the system clock.
// The clock must outlive every update that runs on it.
void set_update_wait_clock(const kx71r::WaitClock* clock);

// ---------------------------------------------------------------- progress

inline constexpr std::string_view FW_UPDATE_EVENT = "fw-update";

struct FwUpdateProgress {
    std::string phase;  // "entering", "flashing", "verifying", "done", "error"
    std::optional<float> progress;
    std::optional<std::string> message;
};

// The payload's JSON text: {"phase","progress","message"}, absent keys left
// out, no blanks. Non-ASCII characters go as UTF-8 (an invalid byte becomes
// U+FFFD); the number is the shortest that reads back as the same float.
std::string fw_update_json(const FwUpdateProgress& record);
// A 32-bit float as a JSON number: the shortest digits that read back as the
// same float, plain from 1e-6 up to below 1e13 ("0.0", "1.0", "0.000001"),
// else "1e-7", "3.4e+38"; "null" when not finite.
std::string float32_json_text(float value);

// Sends "fw-update" to every webview; a failed emission is dropped.
void emit_fw_update(AppHandle& app, std::string_view phase, std::optional<float> progress,
                    std::optional<std::string> message) noexcept;

// ---------------------------------------------------------------- the jobs

inline constexpr std::chrono::milliseconds RECONNECT_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds RECONNECT_POLL_INTERVAL{300};

// Reboots the tester into its bootloader, ends the serial connection (on
// every path), programs `image` over USB HID into the bootloader that came up
// after the reboot (never one that was there before) with "entering" and
// "flashing" events, and closes the bootloader. Nothing, or the failing
// step's text.
kx71r::Result<void, std::string> flash_device_firmware(std::shared_ptr<AppHandle> app, DeviceHandle device,
                                                       std::span<const std::uint8_t> image,
                                                       const kx71r::WaitClock& clock = kx71r::system_wait_clock());

// Tries to find and open the tester until it opens or RECONNECT_TIMEOUT has
// passed: the one with this serial number when there is one, else any tester
// port, in listing order. The device opened, or the last attempt's error text.
kx71r::Result<kx71r::Device, std::string> wait_for_device(const Backend& backend,
                                                          const std::optional<std::string>& serial_number,
                                                          const kx71r::WaitClock& clock = kx71r::system_wait_clock());

}  // namespace vedo
