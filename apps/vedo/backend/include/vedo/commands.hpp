// The page's commands: the task commands as coroutines, the inline ones,
// and the helpers the commands share. Every task command answers its
// invocation's resolver exactly once and never lets an exception out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "kx71r/device.hpp"
#include "kx71r/error.hpp"
#include "kx71r/result.hpp"
#include "vedo/entry_points.hpp"
#include "vedo/runtime.hpp"
#include "vedo/shell_api.hpp"
#include "vedo/state.hpp"

namespace vedo {

// The firmware image the program carries, and the oldest tester firmware that
// can be updated over USB (the patch number does not count).
inline constexpr kx71r::FirmwareVersion FIRMWARE_IMAGE_VERSION{1, 2, 0};
inline constexpr kx71r::FirmwareVersion MIN_USB_UPDATE_VERSION{1, 2, 0};

// This build's answer to the serial-access dialog's request to install a
// udev rule: nothing is installed. The text is kept in this one place.
inline constexpr std::string_view INSTALL_UDEV_RULE_TEXT = "installing a udev rule only makes sense on Linux";

// The error's display text, unchanged.
std::string device_error_text(kx71r::DeviceError error);
// {"major","minor","patch"}
Json firmware_version_to_json(const kx71r::FirmwareVersion& version);
// "This device (firmware V1.1.0) is too old to update over USB. …"
std::string too_old_to_update_text(const kx71r::FirmwareVersion& version);

// Ends a command at a failed step, answering the step's text:
//   auto port = args::string(call, NAME, "port");
//   if (rejected(call, port)) co_return;
template <class T>
bool rejected(const Invocation& call, kx71r::Result<T, std::string>& step) {
    if (step) return false;
    call.resolver->reject(Json(std::move(step).error()));
    return true;
}

// Answers a command whose success carries nothing: null, or the failure text.
void answer_done(const Invocation& call, kx71r::Result<void, std::string> outcome);

// Replaces Device::open for every open of the backend (test seam: the tests
// run as root, so a refused open can only be simulated). An empty function
// restores Device::open. Not for production callers.
using DeviceOpener = std::function<kx71r::Result<kx71r::Device, kx71r::DeviceError>(const std::string&, kx71r::EventSink)>;
void set_device_opener(DeviceOpener opener);

// Opens the given port, or finds a tester when there is none (only one
// whose port lists `serial_number`, when that is given); blocks for the whole
// attempt (blocking pool only). Every port tried gets a sink of its own. The
// caller owns the device and ends it with Device::close.
kx71r::Result<kx71r::Device, kx71r::DeviceError> open_device(
    const Backend& backend, const std::optional<std::string>& port,
    const std::optional<std::string>& serial_number = std::nullopt);

// Closes a connection taken out of the state, off the workers, and ends once
// its port is free (close_and_release), so a command may answer then. The
// caller keeps no copy of the handle: the wait would never end.
asio::awaitable<TaskOutcome<void>> close_device(DeviceHandle device);

// What save_text_file does on the blocking pool: nothing, or an error text.
kx71r::Result<void, std::string> save_text_file_body(const std::string& path, const std::string& contents);

namespace commands {

// Inline commands: the answer, or the unmanaged-state text as an error.
kx71r::Result<Json, std::string> get_connection(const Backend& backend);
kx71r::Result<Json, std::string> firmware_info(const Backend& backend);
Json update_check_policy();

// Task commands, each started by spawn_task.
asio::awaitable<void> list_ports(Backend backend, Invocation call);
asio::awaitable<void> connect(Backend backend, Invocation call);
asio::awaitable<void> install_udev_rule(Backend backend, Invocation call);
asio::awaitable<void> disconnect(Backend backend, Invocation call);
asio::awaitable<void> ping(Backend backend, Invocation call);
asio::awaitable<void> set_config(Backend backend, Invocation call);
asio::awaitable<void> mes_button_cap(Backend backend, Invocation call);

// The device commands without arguments (detect_insert, mes_static, idle, …)
// differ only in the device operation; the call's name is the command's.
using DeviceOperation = kx71r::Result<void, kx71r::DeviceError> (kx71r::Device::*)() const;
asio::awaitable<void> device_operation(Backend backend, Invocation call, DeviceOperation operation);
template <DeviceOperation Operation>
asio::awaitable<void> without_arguments(Backend backend, Invocation call) {
    return device_operation(std::move(backend), std::move(call), Operation);
}
asio::awaitable<void> save_text_file(Backend backend, Invocation call);
asio::awaitable<void> update_firmware(Backend backend, Invocation call);

}  // namespace commands

}  // namespace vedo
