// Port discovery: turns the platform's raw port listing into the user's port
// list, the tester's command ports first. Opens no port; callable from any
// thread, also while a device is open.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "kx71r/ports.hpp"

namespace kx71r {

namespace {

std::mutex lister_mutex;
PortLister replaced_lister;  // guarded by lister_mutex; empty means sysfs

bool is_command_interface(std::uint8_t number) {
    return std::find(std::begin(COMMAND_INTERFACES), std::end(COMMAND_INTERFACES), number) !=
           std::end(COMMAND_INTERFACES);
}

PortInfo to_port_info(const RawPort& raw) {
    PortInfo info;
    info.path = raw.path;
    if (raw.usb) {
        const RawPort::Usb& usb = *raw.usb;
        info.vid = usb.vid;
        info.pid = usb.pid;
        info.serial_number = usb.serial_number;
        info.manufacturer = usb.manufacturer;
        info.product = usb.product;
        info.interface = usb.interface;
        info.is_kx71r = usb.vid == USB_VENDOR_ID && usb.pid == USB_PRODUCT_ID;
    }
    return info;
}

}  // namespace

std::vector<PortInfo> order_ports(const std::vector<RawPort>& raw) {
    std::vector<PortInfo> ports;
    ports.reserve(raw.size());
    for (const RawPort& entry : raw) {
        PortInfo info = to_port_info(entry);
        // The tester's other interfaces do not speak the command protocol.
        if (info.is_kx71r && info.interface && !is_command_interface(*info.interface)) continue;
        ports.push_back(std::move(info));
    }
    std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
        if (a.is_kx71r != b.is_kx71r) return a.is_kx71r;
        // An empty optional compares below every number: known interfaces
        // first, the larger first.
        if (a.interface != b.interface) return a.interface > b.interface;
        // std::string compares bytes as unsigned and puts a prefix first.
        return a.path < b.path;
    });
    return ports;
}

Result<std::vector<PortInfo>, DeviceError> enumerate_ports() {
    PortLister lister;
    {
        std::lock_guard lock(lister_mutex);
        lister = replaced_lister;
    }
    // Run on a copy, outside the lock: a replacement during the listing must
    // neither wait for it nor destroy the function being run.
    Result<std::vector<RawPort>, DeviceError> raw = lister ? lister() : list_sysfs_ports("/sys", "/dev");
    if (!raw) return Err(std::move(raw).error());
    return order_ports(raw.value());
}

void set_port_lister(PortLister lister) {
    std::lock_guard lock(lister_mutex);
    std::swap(replaced_lister, lister);
    // The previous lister dies with the parameter, after the lock is gone;
    // listings already running hold their own copies.
}

}  // namespace kx71r
