// Linux serial-port listing from sysfs: which ttys are real ports, and what
// their USB device says about them. Reads attribute files only; never opens
// a tty, so it is safe while a port is in use.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <system_error>

#include "kx71r/ports.hpp"

namespace kx71r {
namespace fs = std::filesystem;

namespace {

// True when `dir` lies below `root` (both canonical); the walk up from a
// device must not leave the sysfs tree it was given.
bool strictly_under(const fs::path& dir, const fs::path& root) {
    auto [r, d] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
    return r == root.end() && d != dir.end();
}

bool has_attr(const fs::path& dir, const char* name) {
    std::error_code ec;
    return fs::is_regular_file(dir / name, ec);
}

// Attribute text without the newline sysfs appends; absent when unreadable.
std::optional<std::string> read_attr(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char chunk[512];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// sysfs writes USB ids and interface numbers as bare hex ("1fc9", "0a").
template <class T>
std::optional<T> read_hex(const fs::path& file) {
    const std::optional<std::string> text = read_attr(file);
    if (!text || text->empty()) return std::nullopt;
    const char* first = text->data();
    const char* last = first + text->size();
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(first, last, value, 16);
    if (ec != std::errc{} || end != last || value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(value);
}

// The kernel registers placeholder 8250 ports (ttyS*) whether or not a UART
// is there; they hang off the legacy "serial8250" platform device. Since
// Linux 6.5 serial_core puts its own controller and port devices (bus
// serial-base) between the tty and the hardware, so look past those to the
// device whose driver tells.
bool is_placeholder_8250(const fs::path& device, const fs::path& root) {
    for (fs::path dir = device; strictly_under(dir, root); dir = dir.parent_path()) {
        std::error_code ec;
        const fs::path driver = fs::canonical(dir / "driver", ec);
        if (ec) return false;
        if (driver.parent_path().parent_path().filename() == "serial-base") continue;
        return driver.filename() == "serial8250";
    }
    return false;
}

// Walks up from the tty's device: the first directory with bInterfaceNumber
// is the USB interface, the first with idVendor the USB device. Anything
// without a readable vendor and product id is not listed as a USB port.
std::optional<RawPort::Usb> usb_identity(const fs::path& device, const fs::path& root) {
    std::optional<fs::path> interface_dir;
    for (fs::path dir = device; strictly_under(dir, root); dir = dir.parent_path()) {
        if (!interface_dir && has_attr(dir, "bInterfaceNumber")) interface_dir = dir;
        if (!has_attr(dir, "idVendor")) continue;

        const std::optional<std::uint16_t> vid = read_hex<std::uint16_t>(dir / "idVendor");
        const std::optional<std::uint16_t> pid = read_hex<std::uint16_t>(dir / "idProduct");
        if (!vid || !pid) return std::nullopt;
        RawPort::Usb usb;
        usb.vid = *vid;
        usb.pid = *pid;
        usb.serial_number = read_attr(dir / "serial");
        usb.manufacturer = read_attr(dir / "manufacturer");
        usb.product = read_attr(dir / "product");
        if (interface_dir) usb.interface = read_hex<std::uint8_t>(*interface_dir / "bInterfaceNumber");
        return usb;
    }
    return std::nullopt;
}

DeviceError listing_error(const fs::path& dir, const std::error_code& ec) {
    const auto kind = ec == std::errc::permission_denied ? DeviceError::SerialKind::PermissionDenied
                                                          : DeviceError::SerialKind::Other;
    return DeviceError::Serial{kind, "cannot list serial ports in " + dir.string() + ": " + ec.message()};
}

}  // namespace

Result<std::vector<RawPort>, DeviceError> list_sysfs_ports(const fs::path& sysfs_root, const fs::path& dev_root) {
    const fs::path class_dir = sysfs_root / "class" / "tty";
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(class_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) return Err(listing_error(class_dir, ec));
    const fs::path root = fs::canonical(sysfs_root, ec);
    if (ec) return Err(listing_error(class_dir, ec));
    // Directory order is arbitrary; a sorted listing keeps results repeatable.
    std::sort(names.begin(), names.end());

    std::vector<RawPort> ports;
    for (const std::string& name : names) {
        // Virtual consoles and pseudo-terminals have no device link.
        const fs::path device = fs::canonical(class_dir / name / "device", ec);
        if (ec) continue;
        if (name.starts_with("ttyS") && is_placeholder_8250(device, root)) continue;
        ports.push_back(RawPort{(dev_root / name).string(), usb_identity(device, root)});
    }
    return ports;
}

}  // namespace kx71r
