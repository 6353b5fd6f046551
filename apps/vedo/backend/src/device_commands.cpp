// The ten commands that drive the tester, and the helpers the commands
// share: device_error_text, firmware_version_to_json, too_old_to_update_text
// and answer_done. Each device command: state, arguments, the stored device,
// one device operation on the blocking pool; the first failure is the answer
// and nothing is sent after it.
#include <span>
#include <utility>
#include <variant>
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

void answer_done(const Invocation& call, kx71r::Result<void, std::string> outcome) {
    if (outcome) {
        call.resolver->resolve(nullptr);
    } else {
        call.resolver->reject(Json(std::move(outcome).error()));
    }
}

namespace {

using kx71r::Device;
using kx71r::DeviceError;

std::string not_connected_text() { return device_error_text(DeviceError(DeviceError::NotConnected{})); }

void answer(const Invocation& call, kx71r::Result<void, std::string> outcome) {
    answer_done(call, std::move(outcome));
}
void answer(const Invocation& call, kx71r::Result<kx71r::FirmwareVersion, std::string> outcome) {
    if (outcome) {
        call.resolver->resolve(firmware_version_to_json(outcome.value()));
    } else {
        call.resolver->reject(Json(std::move(outcome).error()));
    }
}

// Every device command: the managed state, the arguments `read` takes from
// the call, the stored device, then `operation` on the blocking pool.
template <class Read, class Operation>
asio::awaitable<void> device_command(Backend backend, Invocation call, std::string_view name, Read read,
                                     Operation operation) {
    auto state = args::state(backend, name);
    if (rejected(call, state)) co_return;
    auto arguments = read(call, name);
    if (rejected(call, arguments)) co_return;
    DeviceHandle device = state.value()->current_device();
    if (!device) {
        call.resolver->reject(Json(not_connected_text()));
        co_return;
    }
    auto request = run_on_blocking_pool([device = std::move(device), a = std::move(arguments).value(), operation] {
        return operation(*device, a);
    });
    auto done = co_await std::move(request);
    answer(call, flatten(std::move(done)));
}

args::Taken<std::monostate> no_arguments(const Invocation&, std::string_view) { return std::monostate{}; }

struct Config {
    std::uint8_t sensitivity;
    std::uint8_t buzzer;
};

args::Taken<Config> config_arguments(const Invocation& call, std::string_view name) {
    auto sensitivity = args::u8(call, name, "sensitivity");
    if (!sensitivity) return kx71r::Err(std::move(sensitivity).error());
    auto buzzer = args::u8(call, name, "buzzer");
    if (!buzzer) return kx71r::Err(std::move(buzzer).error());
    return Config{sensitivity.value(), buzzer.value()};
}

args::Taken<std::vector<std::uint8_t>> pin_arguments(const Invocation& call, std::string_view name) {
    return args::u8_list(call, name, "pins");
}

}  // namespace

namespace commands {

asio::awaitable<void> ping(Backend backend, Invocation call) {
    return device_command(std::move(backend), std::move(call), "ping", no_arguments,
                          [](const Device& device, std::monostate) { return device.identify(); });
}

asio::awaitable<void> set_config(Backend backend, Invocation call) {
    return device_command(std::move(backend), std::move(call), "set_config", config_arguments,
                          [](const Device& device, const Config& c) { return device.set_config(c.sensitivity, c.buzzer); });
}

asio::awaitable<void> mes_button_cap(Backend backend, Invocation call) {
    return device_command(std::move(backend), std::move(call), "mes_button_cap", pin_arguments,
                          [](const Device& device, const std::vector<std::uint8_t>& pins) {
                              return device.mes_button_cap(pins);
                          });
}

asio::awaitable<void> device_operation(Backend backend, Invocation call, DeviceOperation operation) {
    // device_command keeps a view of the name while it runs: this frame holds it.
    const std::string name = call.name;
    co_await device_command(std::move(backend), std::move(call), name, no_arguments,
                            [operation](const Device& device, std::monostate) { return (device.*operation)(); });
}

}  // namespace commands

}  // namespace vedo
