// Finding the bootloader (initialisation, enumeration, the wait on a fake
// clock) and the programming sequence against the simulated bootloader:
// packet sizes, the exact reports, the flash afterwards, and what is and is
// not sent after each failure.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "hid_bootloader_sim/fake_clock.hpp"
#include "hid_bootloader_sim/fake_hidapi.hpp"
#include "kx71r/isp.hpp"

namespace kx71r::isp {
namespace {

using namespace std::chrono_literals;
using fake_hid::Bus;
using fake_hid::FakeClock;
using fake_hid::Fault;
using fake_hid::FaultKind;
using fake_hid::SimBootloader;
using fake_hid::Step;

constexpr std::size_t IMAGE_LEN = 76080;
constexpr const char* BOOTLOADER_PATH = "/dev/hidraw-bootloader";
const std::string TIMEOUT_PREFIX = "timed out waiting for the ISP bootloader (1FC9:0021): ";

Bytes patterned_image() {
    Bytes image(IMAGE_LEN);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 31 + i / 256) ^ 0xA5);
    return image;
}

void forget_initialisation() {
    std::lock_guard lock(HID_INIT_STATE.lock);
    HID_INIT_STATE.initialised = false;
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        Bus::get().reset();
        forget_initialisation();
    }
    void TearDown() override {
        EXPECT_EQ(Bus::get().stats().lists_outstanding, 0);
        EXPECT_EQ(Bus::get().open_handles(), 0);
        EXPECT_TRUE(Bus::get().stats().misuse.empty());
    }
    void attach_bootloader(std::string path = BOOTLOADER_PATH) {
        Bus::get().attach({std::move(path), USB_VENDOR_ID, ISP_PRODUCT_ID, std::make_shared<SimBootloader>()});
    }
};

TEST_F(Discovery, InitialisationSucceedsOnceForTheProcess) {
    Bus::get().fail_init(2);
    Bus::get().attach({"/dev/hidraw-a", 0x046D, 0xC52B, nullptr});
    Bus::get().attach({"/dev/hidraw-b", USB_VENDOR_ID, ISP_PRODUCT_ID, nullptr});

    for (int i = 0; i < 2; ++i) {
        auto failed = HidContext::create();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "Failed to initialize hidapi");
    }
    EXPECT_EQ(Bus::get().stats().enumerations, 0);
    for (int i = 0; i < 3; ++i) {
        auto context = HidContext::create();
        ASSERT_TRUE(context) << context.error();
        ASSERT_EQ(context.value().devices.size(), 2u);
        EXPECT_EQ(context.value().devices[0].path, "/dev/hidraw-a");
        EXPECT_EQ(context.value().devices[1].vendor_id, USB_VENDOR_ID);
        EXPECT_EQ(context.value().devices[1].product_id, ISP_PRODUCT_ID);
    }
    // Three failed or first inits, then never again; every creation enumerates.
    EXPECT_EQ(Bus::get().stats().init_calls, 3);
    EXPECT_EQ(Bus::get().stats().enumerations, 3);

    // No HID device at all: an empty context, no error.
    Bus::get().detach("/dev/hidraw-a");
    Bus::get().detach("/dev/hidraw-b");
    auto empty = HidContext::create();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value().devices.empty());
}

TEST_F(Discovery, NewBootloaderOpensAtOnceByItsPath) {
    Bus::get().attach({"/dev/hidraw-other", USB_VENDOR_ID, 0x0022, nullptr});
    attach_bootloader("/dev/hidraw-first");
    bool lock_free_during_open = false;
    Bus::get().on_open([&](int) {
        std::unique_lock lock(HID_INIT_STATE.lock, std::try_to_lock);
        lock_free_during_open = lock.owns_lock();
    });
    FakeClock clock;
    auto device = wait_for_bootloader({}, clock);
    ASSERT_TRUE(device) << device.error();
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(lock_free_during_open);
    const auto stats = Bus::get().stats();
    EXPECT_EQ(stats.open_paths, std::vector<std::string>{"/dev/hidraw-first"});
    EXPECT_EQ(stats.opened_paths, std::vector<std::string>{"/dev/hidraw-first"});
    EXPECT_TRUE(stats.open_ids.empty());
}

// Looks take no time on the fake clock unless the hook moves it; the hook
// sees each enumeration (1, 2, …, one per look) and may attach the
// bootloader.
TEST_F(Discovery, WaitOnAFakeClock) {
    struct Case {
        const char* name;
        std::function<void(FakeClock&, int look)> on_look;
        bool opens;
        int looks;
        std::size_t pauses;
    };
    const Case cases[] = {
        // 20 s / 200 ms: looks at 0, 200, …, 20000; the one ending at the
        // deadline is the last.
        {"never found", [](FakeClock&, int) {}, false, 101, 100},
        {"appears on the fifth look", [this](FakeClock&, int look) { if (look == 5) attach_bootloader(); }, true, 5, 4},
        {"a look ends exactly at the deadline",
         [](FakeClock& clock, int look) { if (look == 1) clock.set(20s); }, false, 1, 0},
        {"a look ends 1 ms before: one more after the deadline, which fails",
         [](FakeClock& clock, int look) { if (look == 1) clock.set(19999ms); }, false, 2, 1},
        {"a look ends 1 ms before: the one after the deadline opens",
         [this](FakeClock& clock, int look) {
             if (look == 1) clock.set(19999ms);
             if (look == 2) attach_bootloader();
         },
         true, 2, 1},
        {"a look that starts before the deadline and opens after it",
         [this](FakeClock& clock, int look) {
             if (look == 2) {
                 clock.set(25s);
                 attach_bootloader();
             }
         },
         true, 2, 1},
    };
    for (const auto& c : cases) {
        Bus::get().reset();
        FakeClock clock;
        Bus::get().on_enumerate([&](int look) { c.on_look(clock, look); });
        auto device = wait_for_bootloader({}, clock);
        EXPECT_EQ(static_cast<bool>(device), c.opens) << c.name;
        if (!c.opens && !device) {
            EXPECT_EQ(device.error(), TIMEOUT_PREFIX + "no new ISP device appeared") << c.name;
        }
        EXPECT_EQ(Bus::get().stats().enumerations, c.looks) << c.name;
        EXPECT_EQ(Bus::get().stats().opened, c.opens ? 1 : 0) << c.name;
        EXPECT_EQ(clock.sleeps().size(), c.pauses) << c.name;
        for (auto pause : clock.sleeps()) EXPECT_EQ(pause, 200ms);
        device = Err(std::string());  // closes the device before the bus is reset
        Bus::get().on_enumerate(nullptr);
    }
}

TEST_F(Discovery, TimeoutTextCarriesTheLastLooksError) {
    // Initialisation failing every time: hid_init once per look, never an open.
    {
        Bus::get().fail_init(1000);
        FakeClock clock;
        auto failed = wait_for_bootloader({}, clock);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), TIMEOUT_PREFIX + "HID init failed: Failed to initialize hidapi");
        EXPECT_EQ(Bus::get().stats().init_calls, 101);
        EXPECT_EQ(Bus::get().stats().open_calls, 0);
    }
    // Initialisation failures, then no bootloader: only the last one shows.
    {
        Bus::get().reset();
        Bus::get().fail_init(3);
        FakeClock clock;
        auto failed = wait_for_bootloader({}, clock);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), TIMEOUT_PREFIX + "no new ISP device appeared");
        EXPECT_EQ(Bus::get().stats().init_calls, 4);
    }
    // A new bootloader that will not open, for a reason other than
    // permission: the library's text, and the whole wait.
    {
        Bus::get().reset();
        Bus::get().attach({BOOTLOADER_PATH, USB_VENDOR_ID, ISP_PRODUCT_ID, std::make_shared<SimBootloader>(), L"0001", EIO});
        FakeClock clock;
        auto failed = wait_for_bootloader({}, clock);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), TIMEOUT_PREFIX + "cannot open ISP device: hidapi error: Failed to open a device with "
                                                   "path '/dev/hidraw-bootloader': Input/output error");
        EXPECT_EQ(Bus::get().stats().open_calls, 101);
    }
    // The library's text holds a lone surrogate, or there is none.
    for (const auto& text : {std::optional<std::wstring>(L"no \xD800 device"), std::optional<std::wstring>()}) {
        Bus::get().reset();
        Bus::get().attach({BOOTLOADER_PATH, USB_VENDOR_ID, ISP_PRODUCT_ID, std::make_shared<SimBootloader>(), L"0001", EIO});
        Bus::get().set_global_error(text);
        FakeClock clock;
        auto failed = wait_for_bootloader({}, clock);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), TIMEOUT_PREFIX + "cannot open ISP device: hidapi error: (could not get error message)");
    }
}

// Only a bootloader that was not there before the tester was sent to its
// own is opened; when two appear, neither is.
TEST_F(Discovery, OnlyABootloaderThatAppearedIsOpened) {
    const std::string left_a = "/dev/hidraw-left-a";
    const std::string left_b = "/dev/hidraw-left-b";
    const std::string fresh = "/dev/hidraw-fresh";
    const std::string twin = "/dev/hidraw-twin";
    struct Case {
        const char* name;
        std::vector<std::string> before;    // attached from the start and listed before
        std::vector<std::string> appearing; // attached at the third enumeration (the wait's second look)
        std::string opened;                 // empty: nothing opens, and the error is
        std::string error;
        int enumerations;                   // the listing before the wait included
    };
    const Case cases[] = {
        {"one left in update mode, the tester's appears", {left_a}, {fresh}, fresh, "", 3},
        {"listed after the one left over", {left_a, left_b}, {fresh}, fresh, "", 3},
        {"none appears", {left_a, left_b}, {}, "",
         TIMEOUT_PREFIX + "no new ISP device appeared (already in update mode before the update, not touched: " +
             left_a + ", " + left_b + ")",
         102},
        {"two appear at once", {left_a}, {fresh, twin}, "",
         "several ISP devices appeared at once (" + fresh + ", " + twin +
             "); nothing was written. Unplug the other testers and retry.",
         3},
    };
    for (const auto& c : cases) {
        Bus::get().reset();
        std::vector<std::shared_ptr<SimBootloader>> sims;
        auto attach = [&](const std::string& path) {
            sims.push_back(std::make_shared<SimBootloader>());
            Bus::get().attach({path, USB_VENDOR_ID, ISP_PRODUCT_ID, sims.back()});
        };
        for (const auto& path : c.before) attach(path);
        Bus::get().on_enumerate([&](int look) {
            if (look == 3) {
                for (const auto& path : c.appearing) attach(path);
            }
        });
        auto before = list_bootloaders();
        ASSERT_TRUE(before) << c.name;
        EXPECT_EQ(before.value(), c.before) << c.name;
        FakeClock clock;
        auto device = wait_for_bootloader(before.value(), clock);
        if (!c.opened.empty()) {
            ASSERT_TRUE(device) << c.name << ": " << device.error();
            EXPECT_EQ(Bus::get().stats().opened_paths, std::vector<std::string>{c.opened}) << c.name;
        } else {
            ASSERT_FALSE(device) << c.name;
            EXPECT_EQ(device.error(), c.error) << c.name;
            EXPECT_EQ(Bus::get().stats().open_calls, 0) << c.name;
        }
        EXPECT_EQ(Bus::get().stats().enumerations, c.enumerations) << c.name;
        device = Err(std::string());
        Bus::get().on_enumerate(nullptr);
    }
}

// A new bootloader that refuses for lack of permission: tried again while
// udev may still be applying its rule, then the update gives up long before
// the whole wait, naming the rule.
TEST_F(Discovery, PermissionRefusalEndsTheWaitSoon) {
    const std::string refusal = "permission denied opening the ISP device /dev/hidraw-bootloader (Linux: firmware "
                                "updates need the KX71R udev rule 70-kx71r.rules; the dialout group is not enough)";
    struct Case {
        const char* name;
        int open_errno;
        int granted_at;  // the look at which the rule applies; 0: never
        bool opens;
        int opens_tried;
    };
    const Case cases[] = {
        // Refused at 0, 200, …, 2000 ms: the eleventh refusal is the last.
        {"refused for good (EACCES)", EACCES, 0, false, 11},
        {"refused for good (EPERM)", EPERM, 0, false, 11},
        {"granted once udev has applied the rule", EACCES, 4, true, 4},
    };
    for (const auto& c : cases) {
        Bus::get().reset();
        auto sim = std::make_shared<SimBootloader>();
        Bus::get().attach({BOOTLOADER_PATH, USB_VENDOR_ID, ISP_PRODUCT_ID, sim, L"0001", c.open_errno});
        Bus::get().on_enumerate([&](int look) {
            if (look == c.granted_at) Bus::get().set_open_errno(BOOTLOADER_PATH, 0);
        });
        FakeClock clock;
        auto device = wait_for_bootloader({}, clock);
        EXPECT_EQ(static_cast<bool>(device), c.opens) << c.name;
        if (!device) {
            EXPECT_EQ(device.error(), refusal) << c.name;
        }
        EXPECT_EQ(Bus::get().stats().open_calls, c.opens_tried) << c.name;
        EXPECT_LE(clock.elapsed(), BOOTLOADER_PERMISSION_GRACE) << c.name;
        EXPECT_TRUE(sim->commands().empty()) << c.name;
        device = Err(std::string());
        Bus::get().on_enumerate(nullptr);
    }
}

// ------------------------------------------------------------ programming

struct Programmed {
    std::shared_ptr<SimBootloader> sim;
    Result<void, std::string> result;
    std::vector<float> progress;
};

// Programs a fresh simulated bootloader, set up by `prepare`, and closes it.
Programmed program(const Bytes& image, const std::function<void(SimBootloader&)>& prepare = {},
            std::uint32_t max_packet_size = 32) {
    Bus::get().reset();
    auto sim = std::make_shared<SimBootloader>(max_packet_size);
    if (prepare) prepare(*sim);
    Bus::get().attach({BOOTLOADER_PATH, USB_VENDOR_ID, ISP_PRODUCT_ID, sim});
    HidDevicePtr device(hid_open(USB_VENDOR_ID, ISP_PRODUCT_ID, nullptr));
    std::vector<float> progress;
    auto result = program_firmware(device.get(), image, [&](float p) { progress.push_back(p); });
    return Programmed{sim, std::move(result), std::move(progress)};
}

Bytes old_flash(std::size_t from, std::size_t to) {
    Bytes out;
    for (std::size_t i = from; i < to; ++i) out.push_back(SimBootloader::old_byte(i));
    return out;
}

TEST(Programming, ExactReportsAndFlashOfAGoodRun) {
    const Bytes image = patterned_image();
    const Programmed run = program(image);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_TRUE(run.sim->violations().empty()) << run.sim->violations().front();

    const auto reports = run.sim->reports();
    ASSERT_EQ(reports.size(), 3u + 2378u + 1u);
    const Bytes get_property{0x01, 0x00, 0x08, 0x00, 0x07, 0x00, 0x00, 0x01, 0x0B, 0x00, 0x00, 0x00};
    const Bytes erase{0x01, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00};
    const Bytes write{0x01, 0x00, 0x0C, 0x00, 0x04, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x30, 0x29, 0x01, 0x00};
    Bytes first_data{0x02, 0x00, 0x20, 0x00};
    first_data.insert(first_data.end(), image.begin(), image.begin() + 32);
    Bytes last_data{0x02, 0x00, 0x10, 0x00};
    last_data.insert(last_data.end(), image.end() - 16, image.end());
    const Bytes reset{0x01, 0x00, 0x04, 0x00, 0x0B, 0x00, 0x00, 0x00};
    EXPECT_EQ(reports[0], get_property);
    EXPECT_EQ(reports[1], erase);
    EXPECT_EQ(reports[2], write);
    EXPECT_EQ(reports[3], first_data);
    EXPECT_EQ(reports[reports.size() - 2], last_data);
    EXPECT_EQ(reports.back(), reset);

    // The image from 0, erased flash up to 0x18000, the old contents beyond.
    const Bytes flash = run.sim->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + IMAGE_LEN, flash.begin() + 0x18000, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(Bytes(flash.begin() + 0x18000, flash.end()), old_flash(0x18000, SimBootloader::FLASH_SIZE));
    EXPECT_TRUE(run.sim->reset_done());

    ASSERT_EQ(run.progress.size(), 2378u);
    EXPECT_EQ(run.progress[0], std::strtof("0.0004206099", nullptr));
    EXPECT_EQ(run.progress[1], std::strtof("0.0008412198", nullptr));
    EXPECT_EQ(run.progress.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end(), std::less_equal<>()));
}

TEST(Programming, PacketSizeFromTheBootloader) {
    struct Case {
        const char* name;
        std::uint32_t reported;
        std::function<void(SimBootloader&)> prepare;
        std::size_t chunk;
    };
    auto answer = [](Bytes packet) { return [packet](SimBootloader& sim) { sim.answer_get_property_with(packet); }; };
    auto fault = [](FaultKind kind) { return [kind](SimBootloader& sim) { sim.fail(Fault{Step::GetProperty, kind}); }; };
    const Case cases[] = {
        {"60", 60, {}, 60},
        {"56", 56, {}, 56},
        {"16", 16, {}, 16},
        {"32", 32, {}, 32},
        {"15", 15, {}, 32},
        {"61", 61, {}, 32},
        {"0", 0, {}, 32},
        {"generic response", 60, answer({0xA0, 0, 0, 2, 0, 0, 0, 0, 7, 0, 0, 0}), 32},
        {"status alone", 60, answer({0xA7, 0, 0, 1, 0, 0, 0, 0}), 32},
        {"non-zero status", 60, answer({0xA7, 0, 0, 2, 1, 0, 0, 0, 60, 0, 0, 0}), 32},
        {"count says 2, one sent", 60, answer({0xA7, 0, 0, 2, 0, 0, 0, 0}), 32},
        {"no answer", 60, fault(FaultKind::NoResponse), 32},
        {"read error", 60, fault(FaultKind::ReadFails), 32},
        {"data abort", 60, fault(FaultKind::DataAbort), 32},
        {"write fails", 60, fault(FaultKind::WriteFails), 32},
    };
    const Bytes image = patterned_image();
    for (const auto& c : cases) {
        const Programmed run = program(image, c.prepare, c.reported);
        ASSERT_TRUE(run.result) << c.name << ": " << run.result.error();
        EXPECT_TRUE(run.sim->violations().empty()) << c.name;
        const auto packets = run.sim->data_packets();
        const std::size_t expected_count = (IMAGE_LEN + c.chunk - 1) / c.chunk;
        ASSERT_EQ(packets.size(), expected_count) << c.name;
        EXPECT_TRUE(std::all_of(packets.begin(), packets.end() - 1, [&](std::size_t n) { return n == c.chunk; })) << c.name;
        EXPECT_EQ(packets.back(), IMAGE_LEN - (expected_count - 1) * c.chunk) << c.name;
        EXPECT_EQ(run.progress.size(), expected_count) << c.name;
        EXPECT_EQ(run.progress.back(), 1.0f) << c.name;
        const Bytes flash = run.sim->flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << c.name;
    }
    // The counts the page sees: 1,268 at 60 (none shorter), 1,359 at 56 (the
    // last of 32), 4,755 at 16.
    EXPECT_EQ(program(image, {}, 60).sim->data_packets().size(), 1268u);
    const auto at56 = program(image, {}, 56).sim->data_packets();
    EXPECT_EQ(at56.size(), 1359u);
    EXPECT_EQ(at56.back(), 32u);
    EXPECT_EQ(program(image, {}, 16).sim->data_packets().size(), 4755u);
}

TEST(Programming, FirstFailureEndsTheSequence) {
    constexpr std::uint8_t GET = 0x07, ERASE = 0x02, WRITE = 0x04, RESET = 0x0B;
    const std::string io = "HID write failed: hidapi error: Input/output error";
    struct Case {
        Fault fault;
        std::string error;  // empty: success
        std::vector<std::uint8_t> commands;
        std::size_t packets;
    };
    const Case cases[] = {
        {{Step::Erase, FaultKind::Status, 5}, "flash-erase-region failed, status 5", {GET, ERASE}, 0},
        {{Step::Erase, FaultKind::WriteFails}, io, {GET}, 0},
        {{Step::Erase, FaultKind::OtherTag}, "unexpected response tag 0xa7 to flash-erase-region", {GET, ERASE}, 0},
        {{Step::Erase, FaultKind::NoResponse}, "no response from ISP device (timeout)", {GET, ERASE}, 0},
        {{Step::Erase, FaultKind::ReadFails}, "HID read failed: hidapi error: Input/output error", {GET, ERASE}, 0},
        {{Step::Erase, FaultKind::DataAbort}, "ISP transaction aborted by device (data abort)", {GET, ERASE}, 0},
        {{Step::Erase, FaultKind::Truncated},
         "truncated ISP response (n=64, plen=3, raw=[03, 00, 03, 00, a0, 00, 00, 00, 00, 00, 00, 00])", {GET, ERASE}, 0},
        {{Step::WriteCommand, FaultKind::Status, 3}, "write-memory command failed, status 3", {GET, ERASE, WRITE}, 0},
        {{Step::WriteCommand, FaultKind::WriteFails}, io, {GET, ERASE}, 0},
        {{Step::DataPacket, FaultKind::WriteFails, 0, 0}, io, {GET, ERASE, WRITE}, 0},
        {{Step::DataPacket, FaultKind::WriteFails, 0, 5}, io, {GET, ERASE, WRITE}, 5},
        {{Step::DataPacket, FaultKind::WriteFails, 0, 2377}, io, {GET, ERASE, WRITE}, 2377},
        {{Step::DataResponse, FaultKind::Status, 2}, "write-memory data failed, status 2", {GET, ERASE, WRITE}, 2378},
        {{Step::DataResponse, FaultKind::NoResponse}, "no response from ISP device (timeout)", {GET, ERASE, WRITE}, 2378},
        {{Step::Reset, FaultKind::WriteFails}, io, {GET, ERASE, WRITE}, 2378},
        // The reset's answer never counts.
        {{Step::Reset, FaultKind::Status, 7}, "", {GET, ERASE, WRITE, RESET}, 2378},
        {{Step::Reset, FaultKind::OtherTag}, "", {GET, ERASE, WRITE, RESET}, 2378},
        {{Step::Reset, FaultKind::NoResponse}, "", {GET, ERASE, WRITE, RESET}, 2378},
        {{Step::Reset, FaultKind::ReadFails}, "", {GET, ERASE, WRITE, RESET}, 2378},
    };
    const Bytes image = patterned_image();
    for (const auto& c : cases) {
        const Programmed run = program(image, [&](SimBootloader& sim) { sim.fail(c.fault); });
        const std::string label = c.error.empty() ? "reset answer" : c.error;
        if (c.error.empty()) {
            EXPECT_TRUE(run.result) << label << ": " << run.result.error();
        } else {
            ASSERT_FALSE(run.result) << label;
            EXPECT_EQ(run.result.error(), c.error);
        }
        EXPECT_EQ(run.sim->commands(), c.commands) << label;
        EXPECT_EQ(run.sim->data_packets().size(), c.packets) << label;
        EXPECT_EQ(run.progress.size(), c.packets) << label;
        EXPECT_TRUE(run.sim->violations().empty()) << label;
        // Erased unless the erase itself failed; written as far as the packets went.
        const Bytes flash = run.sim->flash();
        if (c.fault.step == Step::Erase) {
            EXPECT_EQ(flash, old_flash(0, SimBootloader::FLASH_SIZE)) << label;
        } else {
            const std::size_t written = std::min(c.packets * 32, IMAGE_LEN);
            EXPECT_TRUE(std::equal(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(written), flash.begin()))
                << label;
            EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(written), flash.begin() + 0x18000,
                                    [](std::uint8_t b) { return b == 0xFF; }))
                << label;
        }
    }
}

}  // namespace
}  // namespace kx71r::isp
