// Port discovery: the system's serial ports with their USB identity, the
// tester's command ports first. Opens no port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kx71r/error.hpp"
#include "kx71r/result.hpp"

namespace kx71r {

inline constexpr std::uint16_t USB_VENDOR_ID = 0x1FC9;
inline constexpr std::uint16_t USB_PRODUCT_ID = 0x82A3;
inline constexpr std::uint8_t COMMAND_INTERFACES[] = {2, 3};

struct PortInfo {
    std::string path;
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::uint8_t> interface;
    bool is_kx71r = false;
    bool operator==(const PortInfo&) const = default;
};

// What the platform's listing gives for one port, before filtering.
struct RawPort {
    struct Usb {
        std::uint16_t vid = 0;
        std::uint16_t pid = 0;
        std::optional<std::string> serial_number;
        std::optional<std::string> manufacturer;
        std::optional<std::string> product;
        std::optional<std::uint8_t> interface;
    };
    std::string path;
    std::optional<Usb> usb;  // nothing for PCI, Bluetooth and unknown ports
};

using PortLister = std::function<Result<std::vector<RawPort>, DeviceError>()>;

// Reads <sysfs_root>/class/tty; ports are named <dev_root>/<tty name>.
Result<std::vector<RawPort>, DeviceError> list_sysfs_ports(const std::filesystem::path& sysfs_root,
                                                           const std::filesystem::path& dev_root);

// Filtering and ordering of a raw listing.
std::vector<PortInfo> order_ports(const std::vector<RawPort>& raw);

// Lists through the current lister (the machine's sysfs unless replaced).
Result<std::vector<PortInfo>, DeviceError> enumerate_ports();

// Test seam: replaces the raw listing for the whole process; an empty
// function restores the machine's listing. Not for production callers.
void set_port_lister(PortLister lister);

}  // namespace kx71r
