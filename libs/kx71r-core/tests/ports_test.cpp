// Tests of port discovery: the sysfs listing against fixture trees laid out
// (symlinks included) the way the kernel does, the filtering and ordering of
// listings, and the replaceable lister.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kx71r/ports.hpp"
#include "kx71r/testing/temp_dir.hpp"

namespace kx71r {

// Readable failure output for whole port lists.
void PrintTo(const PortInfo& p, std::ostream* os) {
    // Prints only the fields that hold a value, so a missing serial disappears from the output
    // while an empty string still shows as "serial=".
    auto opt = [os](const char* name, const auto& v) {
        if (v) *os << ' ' << name << '=' << *v;
    };
    *os << '{' << p.path;
    // std::hex stays set on the stream, so std::dec has to follow or the interface number and
    // whatever gtest prints later would come out in hex.
    if (p.vid) *os << std::hex << " vid=" << *p.vid << " pid=" << p.pid.value_or(0) << std::dec;
    opt("serial", p.serial_number);
    opt("manufacturer", p.manufacturer);
    opt("product", p.product);
    // std::uint8_t prints as a character; the int conversion makes interface 3 appear as "3" and
    // not as a control byte.
    if (p.interface) *os << " interface=" << int{*p.interface};
    *os << (p.is_kx71r ? " kx71r}" : "}");
}

namespace {

namespace fs = std::filesystem;
using Attrs = std::initializer_list<std::pair<const char*, const char*>>;

// A throw-away sysfs root: devices/ with attribute files, class/tty/ and
// bus/ linked into it with relative symlinks.
class SysfsTree {
public:
    // class/tty exists from the start, so a tree without ttys lists as empty instead of failing as
    // an absent directory would.
    SysfsTree() { fs::create_directories(root() / "class" / "tty"); }

    const fs::path& root() const { return dir_.path(); }

    // A directory under devices/ with attribute files (texts as sysfs writes them).
    SysfsTree& dev(const std::string& rel, Attrs attrs = {}) {
        const fs::path dir = root() / "devices" / rel;
        fs::create_directories(dir);
        // Each temporary stream closes at the end of its statement, so the text is on disk before
        // a test lists the tree.
        for (const auto& [name, text] : attrs) std::ofstream(dir / name) << text;
        return *this;
    }
    // Binds devices/<rel> to bus/<driver>, e.g. "pnp/drivers/serial".
    SysfsTree& driver(const std::string& rel, const std::string& driver) {
        // Several devices may share a driver, since creating an existing directory is no error.
        // The device directory itself must already exist, through an earlier dev() for it or for
        // something below it, because link() creates no parents.
        fs::create_directories(root() / "bus" / driver);
        link(root() / "devices" / rel / "driver", root() / "bus" / driver);
        return *this;
    }
    // A tty whose device is devices/<device_rel>; an empty device_rel makes a
    // virtual tty without a device link.
    SysfsTree& tty(const std::string& name, const std::string& device_rel) {
        // For ttyACM0 on 1-1:1.0 this makes .../1-1:1.0/tty/ttyACM0, whose "device" link reads
        // "../..", and class/tty/ttyACM0, which points to "../../devices/...". The directory must
        // be made before the "device" link is put into it.
        const fs::path dir = device_rel.empty() ? root() / "devices" / "virtual" / "tty" / name
                                                : root() / "devices" / device_rel / "tty" / name;
        fs::create_directories(dir);
        if (!device_rel.empty()) link(dir / "device", root() / "devices" / device_rel);
        link(root() / "class" / "tty" / name, dir);
        return *this;
    }

private:
    static void link(const fs::path& at, const fs::path& target) {
        // A relative symlink is resolved from the directory that holds it, hence parent_path().
        // The path is computed from the text alone, so both arguments must start from the same
        // root().
        fs::create_directory_symlink(target.lexically_relative(at.parent_path()), at);
    }

    kx71r::testing::TempDir dir_{"kx71r-sysfs"};
};

// Replaces the lister for one test and restores the machine's listing after.
struct ListerGuard {
    // Guards don't nest: the destructor goes back to the default listing, not to the lister that
    // was set before. A copy would reset the lister early, which is why copying is deleted.
    explicit ListerGuard(PortLister lister) { set_port_lister(std::move(lister)); }
    ~ListerGuard() { set_port_lister({}); }
    ListerGuard(const ListerGuard&) = delete;
    ListerGuard& operator=(const ListerGuard&) = delete;
};

constexpr std::uint16_t OTHER_PID = 0x0021;
const std::string HUB = "pci0000:00/0000:00:14.0/usb1";

PortInfo usb_info(std::string path, std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial,
                  std::optional<std::string> manufacturer, std::optional<std::string> product,
                  std::optional<std::uint8_t> interface) {
    // The tester flag follows from both ids together, so an expected entry with OTHER_PID or a
    // foreign vendor comes out unflagged.
    return PortInfo{std::move(path), vid, pid, std::move(serial), std::move(manufacturer), std::move(product),
                    interface, vid == USB_VENDOR_ID && pid == USB_PRODUCT_ID};
}

// What a port without a USB identity must look like: everything but the path keeps its default, so
// a stray id or product text makes the comparison fail.
PortInfo path_only(std::string path) {
    PortInfo info;
    info.path = std::move(path);
    return info;
}

TEST(EnumeratePorts, ListsAMachineTesterFirstWithoutItsOtherInterfaces) {
    SysfsTree t;
    // The root hub has ids too: the walk up must stop at the nearest device.
    t.dev(HUB, {{"idVendor", "1d6b\n"}, {"idProduct", "0002\n"}, {"product", "xHCI Host Controller\n"}});
    t.dev(HUB + "/1-1", {{"idVendor", "1fc9\n"},
                         {"idProduct", "82a3\n"},
                         {"serial", "K71-0042\n"},
                         {"manufacturer", "Acme Test GmbH\n"},
                         {"product", "KX71R Tester\n"}});
    // Four interfaces of one tester: 0 and 10 must vanish from the result, while 3 and 2 stay, in
    // that order.
    t.dev(HUB + "/1-1/1-1:1.0", {{"bInterfaceNumber", "00\n"}}).tty("ttyACM0", HUB + "/1-1/1-1:1.0");
    t.dev(HUB + "/1-1/1-1:1.2", {{"bInterfaceNumber", "02\n"}}).tty("ttyACM1", HUB + "/1-1/1-1:1.2");
    t.dev(HUB + "/1-1/1-1:1.3", {{"bInterfaceNumber", "03\n"}}).tty("ttyACM2", HUB + "/1-1/1-1:1.3");
    // The attribute is hex, so "0a" means 10, the same number the directory name gives in decimal.
    t.dev(HUB + "/1-1/1-1:1.10", {{"bInterfaceNumber", "0a\n"}}).tty("ttyACM3", HUB + "/1-1/1-1:1.10");
    // A second tester whose interface has no number and which has no serial.
    t.dev(HUB + "/1-3", {{"idVendor", "1fc9\n"}, {"idProduct", "82a3\n"}, {"manufacturer", "Acme Test GmbH\n"}});
    // Without a bInterfaceNumber file the interface is unknown. Such a tester port is kept, but
    // sorts after the numbered ones.
    t.dev(HUB + "/1-3/1-3:1.0").tty("ttyACM4", HUB + "/1-3/1-3:1.0");
    // Same vendor, another product: never filtered.
    t.dev(HUB + "/1-2", {{"idVendor", "1fc9\n"}, {"idProduct", "0021\n"}, {"product", "KX71R Bootloader\n"}});
    t.dev(HUB + "/1-2/1-2:1.0", {{"bInterfaceNumber", "00\n"}}).tty("ttyACM5", HUB + "/1-2/1-2:1.0");
    // Garbled vendor id: no USB identity at all.
    t.dev(HUB + "/1-5", {{"idVendor", "xyz\n"}, {"idProduct", "82a3\n"}});
    // The product id alone matches the tester. The port still has to be listed, by path only, and
    // without the interface number 2 that could be read below the broken device.
    t.dev(HUB + "/1-5/1-5:1.2", {{"bInterfaceNumber", "02\n"}}).tty("ttyACM6", HUB + "/1-5/1-5:1.2");
    // usb-serial puts a port device between the interface and the tty.
    t.dev(HUB + "/1-4", {{"idVendor", "0403\n"},
                         {"idProduct", "6001\n"},
                         {"serial", "FT123\n"},
                         {"manufacturer", "FTDI\n"},
                         {"product", "FT232R USB UART\n"}});
    // The tty's device is now ttyUSB0, which has no attributes: the interface number lies one
    // level up and the ids two levels up.
    t.dev(HUB + "/1-4/1-4:1.0", {{"bInterfaceNumber", "00\n"}}).dev(HUB + "/1-4/1-4:1.0/ttyUSB0");
    t.tty("ttyUSB0", HUB + "/1-4/1-4:1.0/ttyUSB0");
    // 8250 ports: a real one on pnp, a placeholder on the legacy platform
    // device, and both again in the serial-base layout of Linux 6.5 and later.
    t.dev("pnp0/00:04").driver("pnp0/00:04", "pnp/drivers/serial").tty("ttyS0", "pnp0/00:04");
    // The placeholder: a tty bound straight to the platform serial8250 driver, so ttyS1 is missing
    // from the expected list.
    t.dev("platform/serial8250").driver("platform/serial8250", "platform/drivers/serial8250");
    t.tty("ttyS1", "platform/serial8250");
    // The tty's own device is bound to the serial-base port driver here, just as for ttyS3 below,
    // so that driver can't tell the two apart. The device two levels up does: platform serial8250
    // means ttyS2 is dropped, pnp serial means ttyS3 is kept.
    t.dev("platform/serial8250/serial8250:0/serial8250:0.2")
        .driver("platform/serial8250/serial8250:0", "serial-base/drivers/ctrl")
        .driver("platform/serial8250/serial8250:0/serial8250:0.2", "serial-base/drivers/port")
        .tty("ttyS2", "platform/serial8250/serial8250:0/serial8250:0.2");
    t.dev("pnp0/00:05/00:05:0/00:05:0.0")
        .driver("pnp0/00:05", "pnp/drivers/serial")
        .driver("pnp0/00:05/00:05:0", "serial-base/drivers/ctrl")
        .driver("pnp0/00:05/00:05:0/00:05:0.0", "serial-base/drivers/port")
        .tty("ttyS3", "pnp0/00:05/00:05:0/00:05:0.0");
    // No device link: not ports.
    t.tty("ptmx", "").tty("tty0", "").tty("console", "");

    // The lister holds a reference to the tree, so the guard is declared after it and is destroyed
    // first.
    ListerGuard guard([&t] { return list_sysfs_ports(t.root(), "/dev"); });
    const auto ports = enumerate_ports();
    ASSERT_TRUE(ports.ok()) << ports.error().message();

    const std::string acme = "Acme Test GmbH";
    // Testers lead with interfaces 3, 2 and unknown. Next come the two ports with interface 0,
    // ttyACM5 before ttyUSB0 by path, and last those without an interface, again by path. ttyACM0,
    // ttyACM3, ttyS1, ttyS2 and the virtual ttys are absent.
    const std::vector<PortInfo> expected = {
        usb_info("/dev/ttyACM2", USB_VENDOR_ID, USB_PRODUCT_ID, "K71-0042", acme, "KX71R Tester", 3),
        usb_info("/dev/ttyACM1", USB_VENDOR_ID, USB_PRODUCT_ID, "K71-0042", acme, "KX71R Tester", 2),
        usb_info("/dev/ttyACM4", USB_VENDOR_ID, USB_PRODUCT_ID, std::nullopt, acme, std::nullopt, std::nullopt),
        usb_info("/dev/ttyACM5", USB_VENDOR_ID, OTHER_PID, std::nullopt, std::nullopt, "KX71R Bootloader", 0),
        usb_info("/dev/ttyUSB0", 0x0403, 0x6001, "FT123", "FTDI", "FT232R USB UART", 0),
        path_only("/dev/ttyACM6"),
        path_only("/dev/ttyS0"),
        path_only("/dev/ttyS3"),
    };
    EXPECT_EQ(ports.value(), expected);
}

TEST(ListSysfsPorts, ReadsInterfaceNumbersAsHex) {
    struct Case {
        const char* text;
        std::optional<std::uint8_t> interface;
    };
    // Hex digits of either case count, with or without the newline, up to ff = 255. 100 would be
    // 256 and doesn't fit the byte; a sign, a leading space, a 0x prefix or an empty text also
    // gives no number.
    const Case cases[] = {
        {"02\n", 2},           {"0a\n", 10},          {"0A", 10},           {"ff\n", 255},
        {"100\n", std::nullopt}, {"zz\n", std::nullopt}, {"\n", std::nullopt}, {"-1\n", std::nullopt},
        {" 2\n", std::nullopt},  {"0x02\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SysfsTree t;
        t.dev(HUB + "/1-1", {{"idVendor", "0403\n"}, {"idProduct", "6001\n"}});
        t.dev(HUB + "/1-1/1-1:1.0", {{"bInterfaceNumber", c.text}}).tty("ttyACM0", HUB + "/1-1/1-1:1.0");
        // The second argument only supplies the directory of the resulting paths, so a value other
        // than /dev shows that it is really used.
        const auto raw = list_sysfs_ports(t.root(), "/run/devices");
        ASSERT_TRUE(raw.ok()) << raw.error().message();
        ASSERT_EQ(raw.value().size(), 1u);
        EXPECT_EQ(raw.value()[0].path, "/run/devices/ttyACM0");
        // A bad interface number must cost only that number: the USB identity has to survive in
        // the rejected cases too.
        ASSERT_TRUE(raw.value()[0].usb.has_value()) << c.text;
        EXPECT_EQ(raw.value()[0].usb->interface, c.interface) << "bInterfaceNumber " << c.text;
    }
}

TEST(ListSysfsPorts, NoTtysIsAnEmptyList) {
    SysfsTree t;
    const auto raw = list_sysfs_ports(t.root(), "/dev");
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    EXPECT_TRUE(raw.value().empty());
}

TEST(ListSysfsPorts, UnreadableTtyClassIsASerialError) {
    SysfsTree t;
    const fs::path missing = t.root() / "absent";
    const fs::path file_root = t.root() / "file-root";
    fs::create_directories(file_root / "class");
    std::ofstream(file_root / "class" / "tty") << "not a directory";

    // Two distinct failures: class/tty doesn't exist, or it is a regular file. The message must
    // name the full path and carry the system's own reason.
    const struct {
        fs::path root;
        std::string reason;
    } cases[] = {{missing, "No such file or directory"}, {file_root, "Not a directory"}};
    for (const auto& c : cases) {
        const auto raw = list_sysfs_ports(c.root, "/dev");
        ASSERT_FALSE(raw.ok()) << c.root;
        ASSERT_TRUE(raw.error().is<DeviceError::Serial>());
        EXPECT_EQ(raw.error().message(),
                  "serial port error: cannot list serial ports in " + (c.root / "class" / "tty").string() + ": " +
                      c.reason);
    }
}

RawPort plain(std::string path) { return RawPort{std::move(path), std::nullopt}; }

RawPort usb(std::string path, std::uint16_t vid, std::uint16_t pid, std::optional<std::uint8_t> interface,
            std::optional<std::string> serial = std::nullopt) {
    RawPort::Usb u;
    u.vid = vid;
    u.pid = pid;
    u.interface = interface;
    u.serial_number = std::move(serial);
    return RawPort{std::move(path), u};
}

// Path, and the serial number where one tells equal paths apart.
std::vector<std::string> labels(const std::vector<PortInfo>& ports) {
    std::vector<std::string> out;
    // Gives "/dev/ttyACM0#B" for a port with serial B, which lets the tables below be plain
    // strings.
    for (const PortInfo& p : ports) out.push_back(p.serial_number ? p.path + "#" + *p.serial_number : p.path);
    return out;
}

TEST(OrderPorts, FiltersAndSorts) {
    constexpr std::uint16_t V = USB_VENDOR_ID;
    constexpr std::uint16_t P = USB_PRODUCT_ID;
    constexpr std::uint16_t FTDI_V = 0x0403;
    constexpr std::uint16_t FTDI_P = 0x6001;
    // The cases pin the sort keys one after another: tester first, then known interface, then
    // larger interface, then path bytes, then listing order. /dev/0 precedes /dev/a although only
    // the latter is USB, because neither has an interface number. As signed bytes, 0xC3 would sort
    // before 'z' instead of after it. Serials B, A, C staying put shows that the serial is no key.
    const struct {
        const char* name;
        std::vector<RawPort> raw;
        std::vector<std::string> expected;
    } cases[] = {
        {"empty listing", {}, {}},
        {"tester keeps interfaces 3 and 2, then the one without a number",
         {usb("/dev/ttyACM0", V, P, 0), usb("/dev/ttyACM1", V, P, 2), usb("/dev/ttyACM4", V, P, std::nullopt),
          usb("/dev/ttyACM2", V, P, 3), usb("/dev/ttyACM3", V, P, 10), usb("/dev/ttyACM5", V, P, 1)},
         {"/dev/ttyACM2", "/dev/ttyACM1", "/dev/ttyACM4"}},
        {"only the full tester identity is filtered",
         {usb("/dev/ttyACM0", V, OTHER_PID, 0), usb("/dev/ttyACM1", 0x1234, P, 0), usb("/dev/ttyACM2", V, OTHER_PID, 7)},
         {"/dev/ttyACM2", "/dev/ttyACM0", "/dev/ttyACM1"}},
        {"testers before every other port",
         {plain("/dev/ttyS0"), usb("/dev/ttyUSB9", FTDI_V, FTDI_P, 9), usb("/dev/ttyACM9", V, P, std::nullopt),
          usb("/dev/ttyACM8", V, P, 2)},
         {"/dev/ttyACM8", "/dev/ttyACM9", "/dev/ttyUSB9", "/dev/ttyS0"}},
        {"known interface first, the larger first",
         {usb("/dev/a", FTDI_V, FTDI_P, std::nullopt), usb("/dev/b", FTDI_V, FTDI_P, 1),
          usb("/dev/c", FTDI_V, FTDI_P, 4), plain("/dev/0")},
         {"/dev/c", "/dev/b", "/dev/0", "/dev/a"}},
        {"paths in byte order, a prefix first",
         {plain("COM10"), plain("COM3"), plain("/dev/ttyUSB10"), plain("COM1"), plain("/dev/ttyUSB3"),
          plain("/dev/ttyUSB1")},
         {"/dev/ttyUSB1", "/dev/ttyUSB10", "/dev/ttyUSB3", "COM1", "COM10", "COM3"}},
        {"bytes compare unsigned and case-sensitive",
         {plain("/dev/tty\xC3\xA9"), plain("/dev/ttyz"), plain("/dev/ttyacm0"), plain("/dev/ttyUSB0")},
         {"/dev/ttyUSB0", "/dev/ttyacm0", "/dev/ttyz", "/dev/tty\xC3\xA9"}},
        {"equal ports keep the listing order",
         {usb("/dev/ttyACM0", V, P, 2, "B"), plain("/dev/ttyS0"), usb("/dev/ttyACM0", V, P, 2, "A"),
          usb("/dev/ttyACM0", V, P, 2, "C")},
         {"/dev/ttyACM0#B", "/dev/ttyACM0#A", "/dev/ttyACM0#C", "/dev/ttyS0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(labels(order_ports(c.raw)), c.expected) << c.name;
}

// Small inputs are sorted stably even by an unstable sort; this one is not.
TEST(OrderPorts, ManyEqualPortsKeepTheListingOrder) {
    std::vector<RawPort> raw;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string serial = std::to_string(100 + i);
        // Paths run down from ttyS99 to ttyS60 and alternate with the testers, so the sort has to
        // move elements across the whole list.
        raw.push_back(plain("/dev/ttyS" + std::to_string(99 - i)));
        raw.push_back(usb("/dev/ttyACM0", USB_VENDOR_ID, USB_PRODUCT_ID, 2, serial));
        expected.push_back("/dev/ttyACM0#" + serial);
    }
    const std::vector<std::string> got = labels(order_ports(raw));
    // Nothing may be dropped, and the iterator range below needs at least 40 elements, so a wrong
    // size must end the test here.
    ASSERT_EQ(got.size(), 80u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 40), expected);
}

TEST(OrderPorts, OnlyUsbPortsCarryDetails) {
    RawPort tester = usb("/dev/ttyACM1", USB_VENDOR_ID, USB_PRODUCT_ID, 2, "S1");
    tester.usb->manufacturer = "M";
    tester.usb->product = "P";
    const std::vector<PortInfo> expected = {
        PortInfo{"/dev/ttyACM1", USB_VENDOR_ID, USB_PRODUCT_ID, "S1", "M", "P", 2, true},
        path_only("/dev/ttyS0"),
    };
    // The plain port goes in first and comes out last, with no details taken over from its
    // neighbour.
    EXPECT_EQ(order_ports({plain("/dev/ttyS0"), tester}), expected);
}

using Listing = Result<std::vector<RawPort>, DeviceError>;

TEST(SetPortLister, ReplacesTheListingAndPassesItsErrorOn) {
    // Lives outside the block because the listers refer to it and it is read again once the guard
    // is gone.
    std::atomic<int> calls{0};
    {
        ListerGuard guard([&calls]() -> Listing {
            ++calls;
            return Err(DeviceError::Serial{DeviceError::SerialKind::Other, "cannot list serial ports: Boom"});
        });
        const auto ports = enumerate_ports();
        ASSERT_FALSE(ports.ok());
        EXPECT_EQ(ports.error().message(), "serial port error: cannot list serial ports: Boom");

        // Replaces the first stub directly; the guard's destructor clears whichever lister is set
        // by then.
        set_port_lister([&calls]() -> Listing {
            ++calls;
            return std::vector<RawPort>{plain("/dev/ttyS0"), usb("/dev/ttyACM0", USB_VENDOR_ID, USB_PRODUCT_ID, 3)};
        });
        const auto replaced = enumerate_ports();
        ASSERT_TRUE(replaced.ok());
        // The stub returned ttyS0 first, so this order shows that a replaced listing still passes
        // through the sorting.
        EXPECT_EQ(labels(replaced.value()), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0"}));
        // One call per enumerate_ports(): the first result, an error, was not kept and reused.
        EXPECT_EQ(calls, 2);
    }
    // Restored: the machine's own listing, whatever it holds, not the stub.
    (void)enumerate_ports();
    EXPECT_EQ(calls, 2);
}

TEST(SetPortLister, ReplacingWhileOtherThreadsListIsSafe) {
    auto lister_for = [](std::string path) {
        // Each lister owns its copy of the path, so the threads share no string through the test's
        // own code.
        return PortLister([path]() -> Listing { return std::vector<RawPort>{plain(path)}; });
    };
    // Set before any thread starts, so none of them can see the machine's own listing.
    ListerGuard guard(lister_for("/dev/a"));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> listings{0};
    std::vector<std::thread> listers;
    for (int i = 0; i < 3; ++i) {
        listers.emplace_back([&] {
            while (!stop) {
                const auto ports = enumerate_ports();
                ++listings;
                // A listing must come whole from one lister or the other: exactly one port, with
                // one of the two paths.
                if (!ports.ok() || ports.value().size() != 1 ||
                    (ports.value()[0].path != "/dev/a" && ports.value()[0].path != "/dev/b")) {
                    ++wrong;
                }
            }
        });
    }
    // Keep replacing until the listers have really run alongside.
    for (int i = 0; i < 500 || listings < 1000; ++i) set_port_lister(lister_for(i % 2 == 0 ? "/dev/b" : "/dev/a"));
    stop = true;
    // Joining comes before the final read of the count and before the locals the threads refer to
    // go away; destroying a thread that is still joinable would terminate the program.
    for (std::thread& th : listers) th.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kx71r
