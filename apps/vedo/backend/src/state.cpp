// AppState's slots and the JSON of the connection information. Under a lock
// there is only a move, a copy or the release of a reference; the only place
// holding both locks is clear_if_port (device lock first).
#include "vedo/state.hpp"

#include <condition_variable>
#include <utility>

namespace vedo {

struct HandleRelease::Latch {
    std::mutex lock;
    std::condition_variable released_cv;
    bool released = false;
};

namespace {

// Runs where the last copy goes: the connection's last reference is dropped
// first, so a waiter wakes only once the port is let go.
struct ReleasingDelete {
    std::shared_ptr<HandleRelease::Latch> latch;
    void operator()(const kx71r::Device* device) const noexcept {
        delete device;
        {
            std::lock_guard guard(latch->lock);
            latch->released = true;
        }
        latch->released_cv.notify_all();
    }
};

}  // namespace

DeviceHandle make_device_handle(kx71r::Device device) {
    ReleasingDelete deleter{std::make_shared<HandleRelease::Latch>()};
    // Should the control block fail, shared_ptr deletes the device itself.
    return DeviceHandle(new const kx71r::Device(std::move(device)), std::move(deleter));
}

void HandleRelease::wait() const noexcept {
    if (!latch_) return;
    std::unique_lock guard(latch_->lock);
    latch_->released_cv.wait(guard, [this] { return latch_->released; });
}

HandleRelease release_of(const DeviceHandle& device) noexcept {
    const auto* deleter = std::get_deleter<ReleasingDelete>(device);
    return deleter ? HandleRelease(deleter->latch) : HandleRelease();
}

void close_and_release(DeviceHandle device) noexcept {
    if (!device) return;
    const HandleRelease release = release_of(device);
    device->close();
    device.reset();
    release.wait();
}

Json serialize_firmware_version(const kx71r::FirmwareVersion& version) {
    Json out = Json::object();
    out["major"] = version.major;
    out["minor"] = version.minor;
    out["patch"] = version.patch;
    return out;
}

Json serialize_connection_info(const ConnectionInfo& info) {
    Json out = Json::object();
    out["port"] = info.port;
    out["firmware"] = serialize_firmware_version(info.firmware);
    out["serial_number"] = info.serial_number ? Json(*info.serial_number) : Json(nullptr);
    return out;
}

DeviceHandle AppState::take_device() {
    std::optional<ConnectionInfo> dropped_info;
    std::optional<std::string> dropped_serial_number;
    {
        std::lock_guard lock(info_lock_);
        dropped_info = std::exchange(info_, std::nullopt);
        dropped_serial_number = std::exchange(serial_number_, std::nullopt);
    }
    std::lock_guard lock(device_lock_);
    return std::exchange(device_, nullptr);
}

std::optional<ConnectionInfo> AppState::connection_info() const {
    std::lock_guard lock(info_lock_);
    return info_;
}

std::optional<std::string> AppState::tester_serial_number() const {
    std::lock_guard lock(info_lock_);
    return serial_number_;
}

DeviceHandle AppState::current_device() const {
    std::lock_guard lock(device_lock_);
    return device_;
}

DeviceHandle AppState::set_connected(DeviceHandle device, ConnectionInfo info) {
    std::optional<std::string> serial_number = info.serial_number;
    return set_connected(std::move(device), std::move(info), std::move(serial_number));
}

DeviceHandle AppState::set_connected(DeviceHandle device, ConnectionInfo info,
                                     std::optional<std::string> serial_number) {
    DeviceHandle displaced;
    {
        std::lock_guard lock(device_lock_);
        displaced = std::exchange(device_, std::move(device));
    }
    std::optional<ConnectionInfo> dropped_info;
    std::optional<std::string> dropped_serial_number;
    {
        std::lock_guard lock(info_lock_);
        dropped_info = std::exchange(info_, std::move(info));
        dropped_serial_number = std::exchange(serial_number_, std::move(serial_number));
    }
    return displaced;
}

void AppState::clear_if_port(std::string_view port) {
    DeviceHandle released;
    std::optional<ConnectionInfo> dropped_info;
    std::optional<std::string> dropped_serial_number;
    {
        std::lock_guard device_lock(device_lock_);
        if (device_ && device_->port() == port) {
            {
                std::lock_guard info_lock(info_lock_);
                dropped_info = std::exchange(info_, std::nullopt);
                dropped_serial_number = std::exchange(serial_number_, std::nullopt);
            }
            released = std::exchange(device_, nullptr);
        }
    }
    // `released` goes here, outside both locks; its reader has already ended.
}

}  // namespace vedo
