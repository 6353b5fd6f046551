// The ten commands that drive the tester, and the shared helpers
// device_error_text, firmware_version_to_json and too_old_to_update_text. Each command:
// state, arguments, the stored device, one device operation on the blocking
// pool; the first failure is the answer and nothing is sent after it.
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vedo/args.hpp"
#include "vedo/commands.hpp"
#include "vedo/runtime.hpp"

namespace vedo {

std::string device_error_text(kx71r::DeviceError error) { return error.message(); }

Json firmware_version_to_json(const kx71r::FirmwareVersion& version) { return serialize_firmware_version(version); }

std::string too_old_to_update_text(const kx71r::FirmwareVersion& version) {
    return fmt::format("This device (firmware {}) is too old to update over USB. Contact Tessolux for a free update.",
                       version.to_string());
}

namespace {

using kx71r::Device;
using kx71r::DeviceError;

std::string not_connected_text() { return device_error_text(DeviceError(DeviceError::NotConnected{})); }

// Answers a device command's outcome: null (or `to_json` of the value).
template <class T>
void answer(Resolver& resolver, kx71r::Result<T, std::string> outcome) {
    if (!outcome) {
        resolver.reject(Json(std::move(outcome).error()));
        return;
    }
    if constexpr (std::is_void_v<T>) {
        resolver.resolve(nullptr);
    } else {
        resolver.resolve(firmware_version_to_json(outcome.value()));
    }
}

// The stored device, or the failure that ends the command before any frame.
kx71r::Result<DeviceHandle, std::string> take_arguments_state(const Backend& backend, std::string_view name) {
    auto state = args::state(backend, name);
    if (!state) return kx71r::Err(std::move(state).error());
    return state.value()->current_device();
}

// The seven commands without arguments differ only in their operation.
asio::awaitable<void> simple_command(Backend backend, Invocation call, std::string_view name,
                                     kx71r::Result<void, DeviceError> (Device::*operation)() const) {
    auto device = take_arguments_state(backend, name);
    if (!device) {
        call.resolver->reject(Json(std::move(device).error()));
        co_return;
    }
    if (!device.value()) {
        call.resolver->reject(Json(not_connected_text()));
        co_return;
    }
    auto request = run_blocking([device = std::move(device).value(), operation] { return ((*device).*operation)(); });
    auto outcome = co_await std::move(request);
    answer(*call.resolver, std::move(outcome));
}

}  // namespace

namespace commands {

asio::awaitable<void> ping(Backend backend, Invocation call) {
    auto device = take_arguments_state(backend, "ping");
    if (!device) {
        call.resolver->reject(Json(std::move(device).error()));
        co_return;
    }
    if (!device.value()) {
        call.resolver->reject(Json(not_connected_text()));
        co_return;
    }
    auto request = run_blocking([device = std::move(device).value()] { return device->identify(); });
    auto outcome = co_await std::move(request);
    answer(*call.resolver, std::move(outcome));
}

asio::awaitable<void> set_config(Backend backend, Invocation call) {
    constexpr std::string_view NAME = "set_config";
    auto state = args::state(backend, NAME);
    if (!state) {
        call.resolver->reject(Json(std::move(state).error()));
        co_return;
    }
    auto sensitivity = args::u8(call, NAME, "sensitivity");
    if (!sensitivity) {
        call.resolver->reject(Json(std::move(sensitivity).error()));
        co_return;
    }
    auto buzzer = args::u8(call, NAME, "buzzer");
    if (!buzzer) {
        call.resolver->reject(Json(std::move(buzzer).error()));
        co_return;
    }
    DeviceHandle device = state.value()->current_device();
    if (!device) {
        call.resolver->reject(Json(not_connected_text()));
        co_return;
    }
    auto request = run_blocking(
        [device = std::move(device), s = sensitivity.value(), b = buzzer.value()] { return device->set_config(s, b); });
    auto outcome = co_await std::move(request);
    answer(*call.resolver, std::move(outcome));
}

asio::awaitable<void> mes_button_cap(Backend backend, Invocation call) {
    constexpr std::string_view NAME = "mes_button_cap";
    auto state = args::state(backend, NAME);
    if (!state) {
        call.resolver->reject(Json(std::move(state).error()));
        co_return;
    }
    auto pins = args::u8_list(call, NAME, "pins");
    if (!pins) {
        call.resolver->reject(Json(std::move(pins).error()));
        co_return;
    }
    DeviceHandle device = state.value()->current_device();
    if (!device) {
        call.resolver->reject(Json(not_connected_text()));
        co_return;
    }
    auto request =
        run_blocking([device = std::move(device), p = std::move(pins).value()] { return device->mes_button_cap(p); });
    auto outcome = co_await std::move(request);
    answer(*call.resolver, std::move(outcome));
}

asio::awaitable<void> detect_insert(Backend b, Invocation c) {
    return simple_command(std::move(b), std::move(c), "detect_insert", &Device::detect_insert);
}
asio::awaitable<void> detect_remove(Backend b, Invocation c) {
    return simple_command(std::move(b), std::move(c), "detect_remove", &Device::detect_remove);
}
asio::awaitable<void> mes_static(Backend b, Invocation c) {
    return simple_command(std::move(b), std::move(c), "mes_static", &Device::mes_static);
}
asio::awaitable<void> mes_button_mech(Backend b, Invocation c) {
    return simple_command(std::move(b), std::move(c), "mes_button_mech", &Device::mes_button_mech);
}
asio::awaitable<void> buz_err(Backend b, Invocation c) {
    return simple_command(std::move(b), std::move(c), "buz_err", &Device::buz_err);
}
asio::awaitable<void> buz_ok(Backend b, Invocation c) {
    return simple_command(std::move(b), std::move(c), "buz_ok", &Device::buz_ok);
}
asio::awaitable<void> idle(Backend b, Invocation c) {
    return simple_command(std::move(b), std::move(c), "idle", &Device::idle);
}

}  // namespace commands

}  // namespace vedo
