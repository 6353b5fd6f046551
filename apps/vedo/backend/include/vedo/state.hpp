// The backend's one piece of shared state: the tester connection (its
// `Device` handle and the `ConnectionInfo` the page is shown), and the JSON
// of that information. Nothing here is held across a call into the device
// link, an emission or a wait; the state never closes a device itself.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kx71r/device.hpp"
#include "kx71r/error.hpp"
#include "vedo/shell_api.hpp"
#include "vedo/task_gate.hpp"

namespace vedo {

struct ConnectionInfo {
    std::string port;
    kx71r::FirmwareVersion firmware;
    std::optional<std::string> serial_number;
    bool operator==(const ConnectionInfo&) const = default;
};

// {"major","minor","patch"}
Json serialize_firmware_version(const kx71r::FirmwareVersion& version);
// {"port","firmware","serial_number"}; the serial number is null when absent.
Json serialize_connection_info(const ConnectionInfo& info);

// A shared reference to an open connection. Dropping it never closes the
// device: only Device::close stops its reader.
using DeviceHandle = std::shared_ptr<const kx71r::Device>;

class AppState {
public:
    // Clears the information, then takes the device out (null when none).
    // The caller decides whether to close what it gets.
    DeviceHandle take_device();
    std::optional<ConnectionInfo> connection_info() const;
    DeviceHandle current_device() const;
    // Stores the device, then the information. Returns the device the slot
    // held before (normally none); the caller must close it, or its reader
    // would run on unseen.
    [[nodiscard]] DeviceHandle set_connected(DeviceHandle device, ConnectionInfo info);
    // The end-of-connection path: empties both slots when the stored device
    // was opened on exactly `port` (byte for byte); releases it unclosed.
    void clear_if_port(std::string_view port);

    // Serialises the commands that replace or end the connection.
    TaskGate& connection_gate() noexcept { return connection_gate_; }

private:
    // Lock order: device_lock_ before info_lock_, and only clear_if_port
    // holds both.
    mutable std::mutex device_lock_;
    DeviceHandle device_;
    mutable std::mutex info_lock_;
    std::optional<ConnectionInfo> info_;
    TaskGate connection_gate_;
};

}  // namespace vedo
