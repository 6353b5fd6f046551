// AppState's slots and the JSON of the connection information. Under a lock
// there is only a move, a copy or the release of a reference; the only place
// holding both locks is clear_if_port (device lock first).
#include "vedo/state.hpp"

#include <utility>

namespace vedo {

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
    {
        std::lock_guard lock(info_lock_);
        dropped_info = std::exchange(info_, std::nullopt);
    }
    std::lock_guard lock(device_lock_);
    return std::exchange(device_, nullptr);
}

std::optional<ConnectionInfo> AppState::connection_info() const {
    std::lock_guard lock(info_lock_);
    return info_;
}

DeviceHandle AppState::current_device() const {
    std::lock_guard lock(device_lock_);
    return device_;
}

DeviceHandle AppState::set_connected(DeviceHandle device, ConnectionInfo info) {
    DeviceHandle displaced;
    {
        std::lock_guard lock(device_lock_);
        displaced = std::exchange(device_, std::move(device));
    }
    std::optional<ConnectionInfo> dropped_info;
    {
        std::lock_guard lock(info_lock_);
        dropped_info = std::exchange(info_, std::move(info));
    }
    return displaced;
}

void AppState::clear_if_port(std::string_view port) {
    DeviceHandle released;
    std::optional<ConnectionInfo> dropped_info;
    {
        std::lock_guard device_lock(device_lock_);
        if (device_ && device_->port() == port) {
            {
                std::lock_guard info_lock(info_lock_);
                dropped_info = std::exchange(info_, std::nullopt);
            }
            released = std::exchange(device_, nullptr);
        }
    }
    // `released` goes here, outside both locks; its reader has already ended.
}

}  // namespace vedo
