// update_firmware and its two blocking jobs: flashing (reboot into the
// bootloader, program it over USB HID) and the reconnect. The command holds
// the connection gate for the whole update, so connect and disconnect wait
// for it instead of fighting the reconnect for the port; it never holds a
// lock or a device while it waits. Every serial connection and HID device
// opened here is closed on every path, a throwing step included.
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "kx71r/isp.hpp"
#include "vedo/args.hpp"
#include "vedo/commands.hpp"
#include "vedo/events.hpp"
#include "vedo/firmware_update.hpp"
#include "vedo/runtime.hpp"

namespace vedo {

namespace isp = kx71r::isp;

namespace {

// U+2026 ends three of the messages.
constexpr std::string_view ENTERING_TEXT = "Rebooting into update mode\xE2\x80\xA6";
constexpr std::string_view WRITING_TEXT = "Writing firmware\xE2\x80\xA6";
constexpr std::string_view VERIFYING_TEXT = "Waiting for the device to restart\xE2\x80\xA6";

std::mutex seams_mutex;
std::optional<std::span<const std::uint8_t>> replaced_image;  // guarded by seams_mutex
const kx71r::WaitClock* replaced_clock = nullptr;              // guarded by seams_mutex

const kx71r::WaitClock& update_wait_clock() {
    std::lock_guard lock(seams_mutex);
    return replaced_clock ? *replaced_clock : kx71r::system_wait_clock();
}

std::string not_connected_text() { return device_error_text(kx71r::DeviceError(kx71r::DeviceError::NotConnected{})); }

// A serial connection that is closed when this goes, unless handed on: a
// job that throws, or one the pool never runs, must not leave a reader
// running on the tester's port.
class ClosingDevice {
public:
    explicit ClosingDevice(DeviceHandle device) noexcept : device_(std::move(device)) {}
    ClosingDevice(ClosingDevice&& other) noexcept : device_(std::move(other.device_)) {}
    ClosingDevice(const ClosingDevice&) = delete;
    ClosingDevice& operator=(const ClosingDevice&) = delete;
    ClosingDevice& operator=(ClosingDevice&&) = delete;
    ~ClosingDevice() {
        if (device_) device_->close();
    }
    const kx71r::Device* operator->() const noexcept { return device_.get(); }
    DeviceHandle release() noexcept { return std::exchange(device_, nullptr); }

private:
    DeviceHandle device_;
};

// What the stored connection information refuses an update for, if
// anything. (A function of its own: one more local in update_firmware's
// frame makes g++ 12's optimiser report a false -Wmismatched-new-delete.)
std::optional<std::string> refusal_of_stored_connection(const AppState& app_state) {
    const auto info = app_state.connection_info();
    if (!info) return not_connected_text();
    if (std::pair(info->firmware.major, info->firmware.minor) <
        std::pair(MIN_USB_UPDATE_VERSION.major, MIN_USB_UPDATE_VERSION.minor)) {
        return too_old_to_update_text(info->firmware);
    }
    return std::nullopt;
}

}  // namespace

FirmwareImage carried_firmware_image() {
    std::lock_guard lock(seams_mutex);
    if (replaced_image) return FirmwareImage{*replaced_image, false};
    return FirmwareImage{FIRMWARE_IMAGE, FIRMWARE_IMAGE_IS_PLACEHOLDER};
}

void set_firmware_image(std::optional<std::span<const std::uint8_t>> image) {
    std::lock_guard lock(seams_mutex);
    replaced_image = image;
}

void set_update_wait_clock(const kx71r::WaitClock* clock) {
    std::lock_guard lock(seams_mutex);
    replaced_clock = clock;
}

kx71r::Result<void, std::string> flash_device_firmware(std::shared_ptr<AppHandle> app, DeviceHandle device,
                                                       std::span<const std::uint8_t> image,
                                                       const kx71r::WaitClock& clock) {
    if (!app || !device) return kx71r::Err(not_connected_text());
    ClosingDevice serial(std::move(device));
    emit_fw_update(*app, "entering", std::nullopt, std::string(ENTERING_TEXT));

    // Taken before the tester reboots: a tester already in update mode (left
    // there by an earlier failure, say) must not get this tester's image.
    auto present = isp::list_bootloaders();
    if (!present) {
        serial->close();
        return kx71r::Err(std::move(present).error());
    }
    auto reboot = serial->request(kx71r::Endpoint::EnterBoot, kx71r::BOOT_PAYLOAD);
    // Whatever the tester answered, the serial link is done with: the
    // bootloader comes up on USB HID, and a tester that did not confirm must
    // leave its port free for the next connection.
    serial->close();
    // A tester that drops off the bus before it confirms is on its way.
    if (!reboot && !reboot.error().is<kx71r::DeviceError::NotConnected>()) {
        return kx71r::Err(device_error_text(std::move(reboot).error()));
    }
    emit_fw_update(*app, "flashing", 0.0f, std::string(WRITING_TEXT));

    const isp::ProgressCallback progress = [progress_app = app](float written) {
        emit_fw_update(*progress_app, "flashing", written, std::nullopt);
    };
    auto bootloader = isp::wait_for_bootloader(present.value(), clock);
    if (!bootloader) return kx71r::Err(std::move(bootloader).error());
    isp::HidDevicePtr hid = std::move(bootloader).value();
    auto programmed = isp::program_firmware(hid.get(), image, progress);
    hid.reset();
    return programmed;
}

kx71r::Result<kx71r::Device, std::string> wait_for_device(const Backend& backend,
                                                          const std::optional<std::string>& serial_number,
                                                          const kx71r::WaitClock& clock) {
    auto opened = kx71r::retry_until_deadline(clock, RECONNECT_TIMEOUT, RECONNECT_POLL_INTERVAL,
                                              [&] { return open_device(backend, std::nullopt, serial_number); });
    if (!opened) return kx71r::Err(device_error_text(std::move(opened).error()));
    return std::move(opened).value();
}

namespace commands {

asio::awaitable<void> update_firmware(Backend backend, Invocation call) {
    auto state = args::state(backend, "update_firmware");
    if (rejected(call, state)) co_return;
    AppState& app_state = *state.value();
    if (auto refused = refusal_of_stored_connection(app_state)) {
        call.resolver->reject(Json(std::move(*refused)));
        co_return;
    }
    // Held weakly while the gate is awaited: a disconnect in the gate waits
    // until every copy of the handle is gone.
    const std::weak_ptr<const kx71r::Device> checked = app_state.current_device();
    if (checked.expired()) {
        call.resolver->reject(Json(not_connected_text()));
        co_return;
    }
    const FirmwareImage image = carried_firmware_image();
    if (image.placeholder) {
        call.resolver->reject(Json(std::string(FIRMWARE_IMAGE_MISSING_TEXT)));
        co_return;
    }

    auto entering = enter_gate(app_state.connection_gate());
    const GateTurn turn = co_await std::move(entering);
    // Only the tester that was checked: an update that ran meanwhile (or a
    // connect) has replaced it, and a second update must not flash the
    // tester the first one has just reconnected.
    DeviceHandle device = checked.lock();
    if (!device || app_state.current_device() != device) {
        call.resolver->reject(Json(not_connected_text()));
        co_return;
    }
    // Read under the gate, where nothing else stores a connection: the
    // serial number of the very tester that is about to be flashed, also
    // when the page is not shown it (after an earlier update).
    const std::optional<std::string> serial_number = app_state.tester_serial_number();
    if (DeviceHandle taken = app_state.take_device(); taken != device) {
        // Only the end of a connection can get here (it empties the slot);
        // nothing stores a device outside the gate.
        device.reset();
        if (taken) {
            auto closing = close_device(std::move(taken));
            [[maybe_unused]] auto closed = co_await std::move(closing);
        }
        call.resolver->reject(Json(not_connected_text()));
        co_return;
    }
    // What the page hears next must find the serial port free, whether the
    // tester went into its bootloader or refused to.
    const HandleRelease released = release_of(device);

    const kx71r::WaitClock* clock = &update_wait_clock();
    auto flashing = run_on_blocking_pool([app = backend.app, device = ClosingDevice(std::move(device)),
                                          bytes = image.bytes, clock, released]() mutable {
        auto result = flash_device_firmware(app, device.release(), bytes, *clock);
        // Waited for here, where the flash has let go of its handle: one
        // more co_await in this coroutine makes g++ 12's optimiser report a
        // false -Wmismatched-new-delete on its frame.
        released.wait();
        return result;
    });
    auto flashed = co_await std::move(flashing);
    if (rejected(call, flashed)) co_return;
    if (!flashed.value()) {
        std::string text = std::move(flashed.value()).error();
        emit_fw_update(*backend.app, "error", std::nullopt, text);
        emit_connection_state(*backend.app, ConnectionState{ConnectionState::Disconnected{}});
        call.resolver->reject(Json(std::move(text)));
        co_return;
    }
    emit_fw_update(*backend.app, "verifying", std::nullopt, std::string(VERIFYING_TEXT));

    // The flashed tester, not whichever tester answers first.
    auto reconnecting = run_on_blocking_pool([backend, serial_number,
                                              clock]() -> kx71r::Result<ClosingDevice, std::string> {
        auto opened = wait_for_device(backend, serial_number, *clock);
        if (!opened) return kx71r::Err(std::move(opened).error());
        return ClosingDevice(make_device_handle(std::move(opened).value()));
    });
    auto reconnected = co_await std::move(reconnecting);
    if (rejected(call, reconnected)) co_return;
    if (!reconnected.value()) {
        std::string text = std::move(reconnected.value()).error();
        emit_fw_update(*backend.app, "error", std::nullopt,
                       fmt::format("Flashed, but the device did not come back: {}", text));
        emit_connection_state(*backend.app, ConnectionState{ConnectionState::Disconnected{}});
        call.resolver->reject(Json(std::move(text)));
        co_return;
    }
    ClosingDevice fresh = std::move(reconnected.value()).value();
    const kx71r::FirmwareVersion version = fresh->version();
    ConnectionInfo stored{fresh->port(), version, std::nullopt};
    const ConnectionInfo shown = stored;
    // A connection stored meanwhile (by a path outside the gate) is ended,
    // not left with its reader running and no owner. The serial number the
    // tester was found by is kept for the next update, though not shown.
    if (DeviceHandle displaced = app_state.set_connected(fresh.release(), std::move(stored), serial_number)) {
        auto closing = close_device(std::move(displaced));
        [[maybe_unused]] auto closed = co_await std::move(closing);
    }
    emit_connection_state(*backend.app, ConnectionState{ConnectionState::Connected{shown}});
    emit_fw_update(*backend.app, "done", std::nullopt, fmt::format("Updated to firmware {}.", version.to_string()));
    call.resolver->resolve(firmware_version_to_json(version));
}

}  // namespace commands

}  // namespace vedo
