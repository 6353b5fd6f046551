// The backend's one piece of shared state: the tester connection (its
// `Device` handle, the `ConnectionInfo` the page is shown and the tester's
// USB serial number), and the JSON of that information. Nothing here is
// held across a call into the device link, an emission or a wait; the
// state never closes a device itself.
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
// device: only Device::close stops its reader. The port itself (its file
// descriptors and its exclusive lock) is let go only when the last copy of
// the connection goes, and a request in flight holds a copy until it ends.
using DeviceHandle = std::shared_ptr<const kx71r::Device>;

// The handle the backend keeps of a connection it opened: one whose release
// can be waited for (release_of).
DeviceHandle make_device_handle(kx71r::Device device);

// Waits until every copy of one handle is gone. Empty for a handle that was
// not made by make_device_handle: there is nothing to wait for.
class HandleRelease {
public:
    struct Latch;
    HandleRelease() = default;
    explicit HandleRelease(std::shared_ptr<Latch> latch) noexcept : latch_(std::move(latch)) {}
    // Blocks (blocking pool only). Never call it while holding a copy.
    void wait() const noexcept;

private:
    std::shared_ptr<Latch> latch_;
};
HandleRelease release_of(const DeviceHandle& device) noexcept;

// Closes the device, drops this copy and waits until the others are gone,
// so that the port is free for the next open when it returns. Blocks for as
// long as a request in flight keeps its copy (at most its reply timeout):
// blocking pool only.
void close_and_release(DeviceHandle device) noexcept;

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
    // The same for a tester found by `serial_number` that the information
    // does not show (the reconnect after a firmware update): the next update
    // must find this tester again, not whichever tester is listed first.
    [[nodiscard]] DeviceHandle set_connected(DeviceHandle device, ConnectionInfo info,
                                             std::optional<std::string> serial_number);
    // The USB serial number of the stored tester as far as it is known,
    // whether or not the page is shown it; none when nothing is stored.
    std::optional<std::string> tester_serial_number() const;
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
    std::optional<std::string> serial_number_;  // goes with info_
    TaskGate connection_gate_;
};

}  // namespace vedo
