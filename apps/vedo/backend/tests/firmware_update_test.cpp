// The firmware update end to end in one process: simulated testers on
// pseudo-terminals, the fake hidapi with its simulated bootloader, a
// scripted port listing. The page's view (fw-update and connection-state in
// order), the answer, AppState and the flash contents; the flashing job's
// reboot outcomes; the reconnect on a fake clock; overlapping commands.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "hid_bootloader_sim/fake_clock.hpp"
#include "hid_bootloader_sim/fake_hidapi.hpp"
#include "kx71r/isp.hpp"
#include "kx71r/ports.hpp"
#include "pattern_image.hpp"
#include "support.hpp"
#include "tester_sim/tester_sim.hpp"
#include "vedo/commands.hpp"
#include "vedo/events.hpp"
#include "vedo/firmware_update.hpp"

namespace vedo {
namespace {

namespace isp = kx71r::isp;
using namespace std::chrono_literals;
using fake_hid::Bus;
using fake_hid::FakeClock;
using fake_hid::Fault;
using fake_hid::FaultKind;
using fake_hid::SimBootloader;
using fake_hid::Step;
using kx71r::testing::FAULT_GUARD;
using test::call;
using test::call_async;
using test::Fixture;
using test::tester_port;

constexpr const char* BOOT_PATH = "/dev/hidraw-kx71r-boot";
const std::string ENTERING = "fw-update {\"phase\":\"entering\",\"message\":\"Rebooting into update mode\xE2\x80\xA6\"}";
const std::string FLASHING = "fw-update {\"phase\":\"flashing\",\"progress\":0.0,\"message\":\"Writing firmware\xE2\x80\xA6\"}";
const std::string VERIFYING = "fw-update {\"phase\":\"verifying\",\"message\":\"Waiting for the device to restart\xE2\x80\xA6\"}";
const std::string DISCONNECTED = R"(connection-state {"state":"disconnected"})";
const std::string NO_PORT = "no KX71R device found (no serial port with USB id 1FC9:82A3)";
const std::string IO_ERROR = "HID write failed: hidapi error: Input/output error";

// The per-packet events of a whole image at `chunk` bytes a packet.
std::vector<std::string> progress_events(std::uint32_t chunk) {
    std::vector<std::string> out;
    for (std::uint32_t sent = 0; sent < 76080;) {
        sent = std::min(sent + chunk, 76080u);
        out.push_back(R"(fw-update {"phase":"flashing","progress":)" +
                      float32_json_text(static_cast<float>(sent) / 76080.0f) + "}");
    }
    return out;
}

std::string connected_event(const std::string& port, const char* version) {
    return R"(connection-state {"state":"connected","info":{"port":)" + dump_compact(Json(port)) +
           R"(,"firmware":)" + version + R"(,"serial_number":null}})";
}

tester_sim::Behaviour with_version(kx71r::FirmwareVersion version) {
    tester_sim::Behaviour b;
    b.version = version;
    return b;
}

class FirmwareUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        Bus::get().reset();
        {
            std::lock_guard lock(isp::HID_INIT_STATE.lock);
            isp::HID_INIT_STATE.initialised = false;
        }
        set_firmware_image(std::span<const std::uint8_t>(image));
        kx71r::set_port_lister([this]() -> kx71r::Result<std::vector<kx71r::RawPort>, kx71r::DeviceError> {
            std::lock_guard lock(mu);
            ++listings;
            if (on_listing) on_listing(listings);
            return listing;
        });
        list({sim->path()});
        const auto answer = call(f.backend(), "connect", Json::object({{"port", sim->path()}}));
        ASSERT_TRUE(answer.ok) << answer.text();
        f.app->settle_and_clear();
        sim->clear_received();
    }
    void TearDown() override {
        on_window_destroyed(f.backend());
        set_update_wait_clock(nullptr);
        set_firmware_image(std::nullopt);
        set_device_opener(f.opener());
        kx71r::set_port_lister({});
        EXPECT_EQ(Bus::get().open_handles(), 0) << "a HID device was left open";
        EXPECT_EQ(Bus::get().stats().lists_outstanding, 0);
        EXPECT_TRUE(Bus::get().stats().misuse.empty());
        Bus::get().reset();
    }

    void list(const std::vector<std::string>& paths) {
        std::lock_guard lock(mu);
        listing.clear();
        for (const auto& p : paths) listing.push_back(tester_port(p));
    }
    void list_ports(std::vector<kx71r::RawPort> ports) {
        std::lock_guard lock(mu);
        listing = std::move(ports);
    }
    void attach_bootloader() { Bus::get().attach(boot_device()); }
    // The tester confirms EnterBoot, and by the time the bootloader is
    // looked for it has left its serial port and come up on USB HID.
    void reboot_into_bootloader_at_first_look() { reboot_into({boot_device()}); }
    // Once the tester has been asked to enter its bootloader, the next look
    // for HID devices finds it gone from its serial port and these devices
    // (its bootloader, or others) on USB HID.
    void reboot_into(std::vector<fake_hid::DeviceSpec> appearing) {
        auto appeared = std::make_shared<std::atomic<bool>>(false);
        Bus::get().on_enumerate([this, appearing = std::move(appearing), appeared](int) {
            if (appeared->load() || !asked_to_reboot()) return;
            appeared->store(true);
            sim->hang_up();
            list({});
            for (const auto& d : appearing) Bus::get().attach(d);
        });
    }
    bool asked_to_reboot() const {
        const auto frames = sim->received();
        return std::any_of(frames.begin(), frames.end(),
                           [](const kx71r::Frame& fr) { return fr.endpoint == kx71r::Endpoint::EnterBoot; });
    }
    fake_hid::DeviceSpec boot_device() const { return {BOOT_PATH, kx71r::USB_VENDOR_ID, isp::ISP_PRODUCT_ID, boot}; }
    // A new tester, connected on a listing that gives it this serial number
    // (or none), a new bootloader for it, and an empty HID bus.
    void start_over(std::optional<std::string> serial_number = std::nullopt) {
        Bus::get().reset();
        boot = std::make_shared<SimBootloader>(32);
        sim = std::make_unique<tester_sim::TesterSim>();
        list_ports({tester_port(sim->path(), serial_number)});
        const auto answer = call(f.backend(), "connect", Json::object({{"port", sim->path()}}));
        ASSERT_TRUE(answer.ok) << answer.text();
        ASSERT_EQ(f.state->connection_info()->serial_number, serial_number);
        f.app->settle_and_clear();
    }
    // After its reset the tester comes back on a new pseudo-terminal; the
    // listing then holds `before` and it, then `after`.
    void come_back_with(kx71r::FirmwareVersion version, std::optional<std::string> serial_number = std::nullopt,
                        std::vector<kx71r::RawPort> before = {}, std::vector<kx71r::RawPort> after = {}) {
        boot->on_reset([this, version, serial_number, before, after] {
            Bus::get().detach(BOOT_PATH);
            auto fresh = std::make_unique<tester_sim::TesterSim>(with_version(version));
            std::vector<kx71r::RawPort> ports = before;
            ports.push_back(tester_port(fresh->path(), serial_number));
            ports.insert(ports.end(), after.begin(), after.end());
            {
                std::lock_guard lock(mu);
                back = std::move(fresh);
            }
            list_ports(std::move(ports));
        });
    }
    tester_sim::TesterSim& returned() {
        std::lock_guard lock(mu);
        return *back;
    }
    // fw-update and connection-state events as "name payload", in order.
    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        for (const auto& e : f.app->events()) {
            if (e.event == "fw-update" || e.event == "connection-state") out.push_back(e.event + " " + e.payload);
        }
        return out;
    }
    bool image_in_flash() const {
        const auto flash = boot->flash();
        return std::equal(image.begin(), image.end(), flash.begin()) &&
               std::all_of(flash.begin() + 76080, flash.begin() + 0x18000, [](std::uint8_t b) { return b == 0xFF; });
    }

    std::vector<std::uint8_t> image = test::pattern_image();
    std::unique_ptr<tester_sim::TesterSim> sim = std::make_unique<tester_sim::TesterSim>();
    std::shared_ptr<SimBootloader> boot = std::make_shared<SimBootloader>(32);
    std::mutex mu;
    std::unique_ptr<tester_sim::TesterSim> back;  // guarded by mu
    std::vector<kx71r::RawPort> listing;          // guarded by mu
    int listings = 0;                             // guarded by mu
    std::function<void(int)> on_listing;          // guarded by mu; called under it
    Fixture f;
};

TEST_F(FirmwareUpdate, ReprogramsAndReconnectsTheTester) {
    reboot_into_bootloader_at_first_look();
    come_back_with({1, 3, 0});

    const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    ASSERT_TRUE(answer.ok) << answer.text();
    EXPECT_EQ(answer.text(), R"({"major":1,"minor":3,"patch":0})");

    const std::string port = returned().path();
    std::vector<std::string> expected{ENTERING, FLASHING};
    const auto packets = progress_events(32);
    expected.insert(expected.end(), packets.begin(), packets.end());
    expected.push_back(VERIFYING);
    expected.push_back(connected_event(port, R"({"major":1,"minor":3,"patch":0})"));
    expected.push_back("fw-update {\"phase\":\"done\",\"message\":\"Updated to firmware V1.3.0.\"}");
    EXPECT_EQ(sequence(), expected);
    ASSERT_EQ(packets.size(), 2378u);
    EXPECT_EQ(packets[0], R"(fw-update {"phase":"flashing","progress":0.0004206099})");
    EXPECT_EQ(packets[1], R"(fw-update {"phase":"flashing","progress":0.0008412198})");
    EXPECT_EQ(packets.back(), R"(fw-update {"phase":"flashing","progress":1.0})");

    // The tester was asked once, with the guard word, to enter its bootloader.
    const auto sent = sim->received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].endpoint, kx71r::Endpoint::EnterBoot);
    EXPECT_EQ(sent[0].data, (kx71r::Bytes{'B', 'O', 'O', 'T'}));
    EXPECT_EQ(sent[0].ack, kx71r::AckKind::AckRequest);

    EXPECT_TRUE(image_in_flash());
    EXPECT_TRUE(boot->reset_done());
    EXPECT_TRUE(boot->violations().empty()) << boot->violations().front();

    EXPECT_EQ(f.state->connection_info(), (ConnectionInfo{port, {1, 3, 0}, std::nullopt}));
    ASSERT_TRUE(f.state->current_device());
    EXPECT_EQ(f.state->current_device()->port(), port);
    EXPECT_EQ(call(f.backend(), "ping").text(), R"({"major":1,"minor":3,"patch":0})");
}

TEST_F(FirmwareUpdate, FailedEraseEndsWithErrorAndDisconnected) {
    // This tester drops off the bus instead of confirming: the update goes on.
    sim->modify_behaviour([](tester_sim::Behaviour& b) { b.hang_up_on = kx71r::Endpoint::EnterBoot; });
    reboot_into_bootloader_at_first_look();
    boot->fail(Fault{Step::Erase, FaultKind::Status, 5});

    const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "flash-erase-region failed, status 5");

    const auto seen = sequence();
    ASSERT_EQ(seen.size(), 5u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], ENTERING);
    // The old connection's own end, reported by its reader with the reason.
    const Json ended = Json::parse(seen[1].substr(seen[1].find(' ') + 1));
    EXPECT_EQ(seen[1].substr(0, seen[1].find(' ')), "connection-state");
    EXPECT_EQ(ended["state"], "disconnected");
    EXPECT_TRUE(ended.contains("reason"));
    EXPECT_EQ(seen[2], FLASHING);
    EXPECT_EQ(seen[3], R"(fw-update {"phase":"error","message":"flash-erase-region failed, status 5"})");
    EXPECT_EQ(seen[4], DISCONNECTED);

    EXPECT_FALSE(f.state->connection_info());
    EXPECT_FALSE(f.state->current_device());
    EXPECT_EQ(boot->commands(), (std::vector<std::uint8_t>{0x07, 0x02}));
    EXPECT_EQ(boot->flash()[0], SimBootloader::old_byte(0));
}

TEST_F(FirmwareUpdate, TesterThatDoesNotComeBack) {
    FakeClock clock;
    set_update_wait_clock(&clock);
    sim->modify_behaviour([](tester_sim::Behaviour& b) { b.hang_up_on = kx71r::Endpoint::EnterBoot; });
    reboot_into_bootloader_at_first_look();
    {
        std::lock_guard lock(mu);
        listings = 0;
    }

    const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, NO_PORT);

    auto seen = sequence();
    ASSERT_GE(seen.size(), 3u);
    // The old connection's end, as above, then the rest.
    EXPECT_EQ(seen[1].rfind(R"(connection-state {"state":"disconnected","reason":)", 0), 0u) << seen[1];
    seen.erase(seen.begin() + 1);
    std::vector<std::string> expected{ENTERING, FLASHING};
    const auto packets = progress_events(32);
    expected.insert(expected.end(), packets.begin(), packets.end());
    expected.push_back(VERIFYING);
    expected.push_back("fw-update {\"phase\":\"error\",\"message\":\"Flashed, but the device did not come back: " + NO_PORT +
                       "\"}");
    expected.push_back(DISCONNECTED);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(image_in_flash());
    EXPECT_FALSE(f.state->current_device());
    // 15 s of 300 ms pauses on the fake clock: attempts at 0, 0.3, …, 15 s.
    std::lock_guard lock(mu);
    EXPECT_EQ(listings, 51);
}

TEST_F(FirmwareUpdate, StepThatThrowsAnswersTheTaskFailureAndClosesEverything) {
    reboot_into_bootloader_at_first_look();
    boot->fail(Fault{Step::DataPacket, FaultKind::Throws, 0, 3});

    const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(std::regex_match(answer.value.get<std::string>(),
                                 std::regex(R"(task [0-9]+ failed with message "simulated HID fault")")))
        << answer.text();
    std::vector<std::string> expected{ENTERING, FLASHING};
    const auto packets = progress_events(32);
    expected.insert(expected.end(), packets.begin(), packets.begin() + 3);
    EXPECT_EQ(sequence(), expected);
    EXPECT_EQ(Bus::get().stats().closed, 1);
    EXPECT_FALSE(f.state->current_device());
}

TEST_F(FirmwareUpdate, TwoUpdatesAtOnceFlashOnce) {
    reboot_into_bootloader_at_first_look();
    come_back_with({1, 3, 0});

    auto first = call_async(f.backend(), "update_firmware");
    auto second = call_async(f.backend(), "update_firmware");
    ASSERT_EQ(first.wait_for(FAULT_GUARD), std::future_status::ready);
    ASSERT_EQ(second.wait_for(FAULT_GUARD), std::future_status::ready);
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_NE(a.ok, b.ok) << a.text() << " / " << b.text();
    EXPECT_EQ((a.ok ? b : a).value, "device is not connected");

    const auto commands = boot->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 0x02), 1);
    EXPECT_EQ(sim->received().size(), 1u);
    for (const auto& frame : returned().received()) EXPECT_NE(frame.endpoint, kx71r::Endpoint::EnterBoot);
    EXPECT_EQ(f.state->connection_info()->firmware, (kx71r::FirmwareVersion{1, 3, 0}));
}

TEST_F(FirmwareUpdate, ConnectDuringTheUpdateWaitsForItsEnd) {
    tester_sim::TesterSim other;
    std::promise<std::future<test::Answer>> connecting;
    auto connect_started = connecting.get_future();
    auto started = std::make_shared<std::atomic<bool>>(false);
    Bus::get().on_enumerate([&, started](int) {
        if (started->load() || !asked_to_reboot()) return;
        started->store(true);
        sim->hang_up();
        list({});
        attach_bootloader();
        connecting.set_value(call_async(f.backend(), "connect", Json::object({{"port", other.path()}})));
    });
    come_back_with({1, 3, 0});

    const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    ASSERT_TRUE(answer.ok) << answer.text();
    ASSERT_EQ(connect_started.wait_for(FAULT_GUARD), std::future_status::ready);
    auto connected = connect_started.get();
    ASSERT_EQ(connected.wait_for(FAULT_GUARD), std::future_status::ready);
    ASSERT_TRUE(connected.get().ok);

    // The page sees the update whole, then the connect.
    const auto seen = sequence();
    const auto done = std::find(seen.begin(), seen.end(), "fw-update {\"phase\":\"done\",\"message\":\"Updated to firmware V1.3.0.\"}");
    ASSERT_NE(done, seen.end());
    ASSERT_EQ(seen.end() - done, 3);
    EXPECT_EQ(done[1], R"(connection-state {"state":"connecting","port":)" + dump_compact(Json(other.path())) + "}");
    EXPECT_EQ(Json::parse(done[2].substr(done[2].find(' ') + 1))["state"], "connected");
    EXPECT_EQ(f.state->current_device()->port(), other.path());
    EXPECT_EQ(call(f.backend(), "ping").text(), R"({"major":1,"minor":2,"patch":0})");
    on_window_destroyed(f.backend());
}

TEST_F(FirmwareUpdate, ConnectionStoredMeanwhileIsClosedNotLeaked) {
    tester_sim::TesterSim other;
    DeviceHandle intruder;
    reboot_into_bootloader_at_first_look();
    boot->on_reset([&] {
        // What come_back_with does, and a connection stored meanwhile by a
        // path outside the connection gate.
        Bus::get().detach(BOOT_PATH);
        auto fresh = std::make_unique<tester_sim::TesterSim>(with_version({1, 3, 0}));
        const std::string path = fresh->path();
        {
            std::lock_guard lock(mu);
            back = std::move(fresh);
        }
        list({path});
        auto opened = f.link.open(other.path(), make_event_sink(f.backend(), other.path()));
        ASSERT_TRUE(opened);
        intruder = std::make_shared<const kx71r::Device>(opened.value());
        (void)f.state->set_connected(intruder, ConnectionInfo{other.path(), {1, 2, 0}, std::nullopt});
    });

    const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    ASSERT_TRUE(answer.ok) << answer.text();
    ASSERT_TRUE(intruder);
    auto reply = intruder->identify();
    EXPECT_TRUE(!reply && reply.error().is<kx71r::DeviceError::NotConnected>());
    EXPECT_EQ(f.state->current_device()->port(), returned().path());
    on_window_destroyed(f.backend());
}

// A tester that cannot reboot because a request still waits for its reply:
// the update fails and closes the connection, and its answer comes once that
// request has let go of the port (at the request's deadline), so the page
// can connect again at once.
TEST_F(FirmwareUpdate, RefusedRebootAnswersWithThePortFree) {
    sim->modify_behaviour([](tester_sim::Behaviour& b) { b.silent = true; });
    const std::size_t ping_wait = f.link.waits() + 1;
    std::optional<kx71r::Device> watched = *f.state->current_device();  // a copy, to see the close
    auto request = call_async(f.backend(), "ping");
    ASSERT_TRUE(f.link.observer->started(ping_wait));
    auto updated = test::call_then_open(f.backend(), "update_firmware", Json::object(), sim->path());
    ASSERT_TRUE(test::wait_until_closed(*watched));
    watched.reset();
    f.link.pass_reply_timeout();
    EXPECT_TRUE(f.link.ended_at_deadline(ping_wait));
    ASSERT_EQ(updated.wait_for(FAULT_GUARD), std::future_status::ready);
    const test::OpenedOnAnswer outcome = updated.get();
    EXPECT_FALSE(outcome.answer.ok);
    EXPECT_EQ(outcome.answer.value, "another request (Id) is still pending");
    EXPECT_EQ(outcome.refusal, "");
    ASSERT_EQ(request.wait_for(FAULT_GUARD), std::future_status::ready);
    EXPECT_EQ(request.get().value, "device is not connected");
    EXPECT_EQ(Bus::get().stats().open_calls, 0);
}

TEST_F(FirmwareUpdate, ChecksBeforeAnythingIsTouched) {
    set_firmware_image(std::nullopt);
    if (!carried_firmware_image().placeholder) GTEST_SKIP() << "this build carries a real firmware image";
    const DeviceHandle device = f.state->current_device();
    struct Case {
        kx71r::FirmwareVersion stored;
        bool passes;
    };
    const Case cases[] = {
        {{1, 2, 0}, true},  {{1, 2, 255}, true}, {{1, 3, 0}, true},   {{2, 0, 0}, true},
        {{0, 9, 9}, false}, {{1, 0, 0}, false},  {{1, 1, 0}, false},  {{1, 1, 255}, false},
    };
    for (const auto& c : cases) {
        (void)f.state->set_connected(device, ConnectionInfo{sim->path(), c.stored, std::nullopt});
        const auto answer = call(f.backend(), "update_firmware");
        EXPECT_FALSE(answer.ok);
        if (c.passes) {
            EXPECT_EQ(answer.value, std::string(FIRMWARE_IMAGE_MISSING_TEXT));
        } else {
            EXPECT_EQ(answer.value, "This device (firmware " + c.stored.to_string() +
                                        ") is too old to update over USB. Contact Tessolux for a free update.");
        }
        EXPECT_EQ(f.state->current_device(), device);
    }
    EXPECT_TRUE(sim->received().empty());
    EXPECT_TRUE(f.app->events().empty());
}

// ------------------------------------------------------------ which tester is flashed

bool untouched(const SimBootloader& sim) {
    return sim.commands().empty() && sim.data_packets().empty() && sim.flash()[0] == SimBootloader::old_byte(0);
}

// A tester already in update mode (left there by an earlier failure, say)
// is never flashed in place of the one that was sent to its bootloader.
TEST_F(FirmwareUpdate, OnlyTheBootloaderThatAppearsIsFlashed) {
    const std::string old_path = "/dev/hidraw-kx71r-left-over";
    struct Case {
        const char* name;
        bool appears;
        std::string error;  // empty: the update succeeds
    };
    const Case cases[] = {
        {"the tester's bootloader appears beside it", true, ""},
        {"none appears", false,
         "timed out waiting for the ISP bootloader (1FC9:0021): no new ISP device appeared (already in update mode "
         "before the update, not touched: " + old_path + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        FakeClock clock;
        set_update_wait_clock(&clock);
        auto left_over = std::make_shared<SimBootloader>(32);
        Bus::get().attach({old_path, kx71r::USB_VENDOR_ID, isp::ISP_PRODUCT_ID, left_over});
        if (c.appears) {
            reboot_into({boot_device()});
            come_back_with({1, 3, 0});
        } else {
            reboot_into({});
        }

        const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
        EXPECT_TRUE(untouched(*left_over));
        const auto opened = Bus::get().stats().opened_paths;
        EXPECT_TRUE(std::find(opened.begin(), opened.end(), old_path) == opened.end());
        if (c.error.empty()) {
            ASSERT_TRUE(answer.ok) << answer.text();
            EXPECT_TRUE(image_in_flash());
            EXPECT_EQ(sequence().back(), "fw-update {\"phase\":\"done\",\"message\":\"Updated to firmware V1.3.0.\"}");
        } else {
            ASSERT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, c.error);
            EXPECT_EQ(clock.sleeps().size(), 100u);
        }
        set_update_wait_clock(nullptr);
    }
}

// Two bootloaders appearing at once: there is no telling which one is this
// tester, so neither is opened, and the update ends at once.
TEST_F(FirmwareUpdate, TwoBootloadersAppearingFlashNeither) {
    FakeClock clock;
    set_update_wait_clock(&clock);
    auto other = std::make_shared<SimBootloader>(32);
    const std::string other_path = "/dev/hidraw-kx71r-other";
    reboot_into({boot_device(), {other_path, kx71r::USB_VENDOR_ID, isp::ISP_PRODUCT_ID, other}});

    const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    ASSERT_FALSE(answer.ok);
    const std::string text = "several ISP devices appeared at once (" + std::string(BOOT_PATH) + ", " + other_path +
                             "); nothing was written. Unplug the other testers and retry.";
    EXPECT_EQ(answer.value, text);
    EXPECT_TRUE(untouched(*boot));
    EXPECT_TRUE(untouched(*other));
    EXPECT_TRUE(Bus::get().stats().opened_paths.empty());
    EXPECT_TRUE(clock.sleeps().empty());
    const auto seen = sequence();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], R"(fw-update {"phase":"error","message":)" + dump_compact(Json(text)) + "}");
    EXPECT_EQ(seen.back(), DISCONNECTED);
}

// The dialout group opens the serial port but not the bootloader's hidraw
// node: a bootloader that refuses for lack of permission ends the update
// soon (udev is given a moment to apply its rule), not after the whole wait.
TEST_F(FirmwareUpdate, BootloaderRefusedForPermissionFailsSoonNamingTheRule) {
    FakeClock clock;
    set_update_wait_clock(&clock);
    fake_hid::DeviceSpec refused = boot_device();
    refused.open_errno = EACCES;
    reboot_into({refused});

    const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "permission denied opening the ISP device " + std::string(BOOT_PATH) +
                                " (Linux: firmware updates need the KX71R udev rule 70-kx71r.rules; the dialout "
                                "group is not enough)");
    EXPECT_TRUE(untouched(*boot));
    EXPECT_LE(clock.elapsed(), 2500ms);
}

// Without the list of bootloaders already present there is no telling the
// tester's own from another's: the tester is not sent to its bootloader.
TEST_F(FirmwareUpdate, HidLibraryThatCannotStartStopsBeforeTheReboot) {
    Bus::get().fail_init(1);
    const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "HID init failed: Failed to initialize hidapi");
    EXPECT_TRUE(sim->received().empty());
    EXPECT_EQ(sequence(), (std::vector<std::string>{
                              ENTERING,
                              R"(fw-update {"phase":"error","message":"HID init failed: Failed to initialize hidapi"})",
                              DISCONNECTED}));
}

// After the update the tester with the connection's serial number is
// connected, wherever the listing puts it; another tester never takes its
// place.
TEST_F(FirmwareUpdate, ReconnectsTheTesterWithTheSameSerialNumber) {
    tester_sim::TesterSim other;
    kx71r::RawPort other_port = tester_port(other.path(), "KX-OTHER");
    other_port.usb->interface = 3;  // the higher command interface is listed first

    // Listed first, the other tester is passed over for the flashed one.
    start_over("KX-FLASHED");
    reboot_into({boot_device()});
    come_back_with({1, 3, 0}, "KX-FLASHED", {other_port});
    auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    ASSERT_TRUE(answer.ok) << answer.text();
    EXPECT_EQ(f.state->current_device()->port(), returned().path());
    EXPECT_TRUE(other.received().empty());

    // The flashed tester does not come back; the other one is there.
    start_over("KX-FLASHED");
    reboot_into({boot_device()});
    boot->on_reset([&] {
        Bus::get().detach(BOOT_PATH);
        list_ports({other_port});
    });
    FakeClock clock;
    set_update_wait_clock(&clock);
    answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
    ASSERT_FALSE(answer.ok);
    const std::string text = "no KX71R device found (no serial port with USB id 1FC9:82A3 and serial number KX-FLASHED)";
    EXPECT_EQ(answer.value, text);
    const auto seen = sequence();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2],
              R"(fw-update {"phase":"error","message":"Flashed, but the device did not come back: )" + text + "\"}");
    EXPECT_TRUE(other.received().empty());
    EXPECT_FALSE(f.state->current_device());
}

// The page is not shown the serial number after an update, yet the next
// update finds the tester by it: two updates in a row both go to the tester
// that was connected, though another one is listed first.
TEST_F(FirmwareUpdate, SecondUpdateInARowGoesToTheSameTester) {
    tester_sim::TesterSim other(with_version({1, 2, 7}));
    kx71r::RawPort other_port = tester_port(other.path(), "KX-OTHER");
    other_port.usb->interface = 3;  // the higher command interface is listed first
    start_over("KX-FLASHED");

    const kx71r::FirmwareVersion versions[] = {{1, 3, 0}, {1, 4, 0}};
    for (const auto& version : versions) {
        SCOPED_TRACE("update to " + version.to_string());
        reboot_into({boot_device()});
        come_back_with(version, "KX-FLASHED", {other_port});

        const auto answer = call(f.backend(), "update_firmware", Json::object(), FAULT_GUARD);
        ASSERT_TRUE(answer.ok) << answer.text();
        EXPECT_EQ(answer.value, firmware_version_to_json(version));
        EXPECT_TRUE(image_in_flash());
        const std::string port = returned().path();
        ASSERT_TRUE(f.state->current_device());
        EXPECT_EQ(f.state->current_device()->port(), port);
        // The page is shown what it was shown before: no serial number.
        EXPECT_EQ(f.state->connection_info(), (ConnectionInfo{port, version, std::nullopt}));
        const auto seen = sequence();
        const std::string connected = connected_event(port, dump_compact(firmware_version_to_json(version)).c_str());
        EXPECT_NE(std::find(seen.begin(), seen.end(), connected), seen.end()) << ::testing::PrintToString(seen);
        EXPECT_TRUE(other.received().empty());

        // The next round updates the tester as it came back, on its new
        // port, with a bootloader of its own.
        {
            std::lock_guard lock(mu);
            sim = std::move(back);
        }
        boot = std::make_shared<SimBootloader>(32);
    }
}

// ------------------------------------------------------------ the flashing job

TEST_F(FirmwareUpdate, RebootOutcomesOfTheFlashingJob) {
    FakeClock clock;
    const std::string timeout = "timed out waiting for the ISP bootloader (1FC9:0021): no new ISP device appeared";
    DeviceHandle device = f.state->take_device();
    ASSERT_TRUE(device);

    // Silent tester: no acknowledge at the reply deadline; only "entering";
    // the port is free after.
    sim->modify_behaviour([](tester_sim::Behaviour& b) { b.silent = true; });
    const std::size_t enter_boot = f.link.waits() + 1;
    auto rebooting = std::async(std::launch::async, [&] { return flash_device_firmware(f.app, device, image, clock); });
    const test::EndWaitsOnExit unblocked(f.link);
    const auto waiting = f.link.observer->started(enter_boot);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->endpoint, kx71r::Endpoint::EnterBoot);
    f.link.pass_reply_timeout();
    ASSERT_EQ(rebooting.wait_for(FAULT_GUARD), std::future_status::ready);
    auto result = rebooting.get();
    EXPECT_TRUE(f.link.ended_at_deadline(enter_boot));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no acknowledge for EnterBoot within timeout (device busy? send IDLE)");
    EXPECT_EQ(sequence(), std::vector<std::string>{ENTERING});
    EXPECT_EQ(Bus::get().stats().open_calls, 0);
    auto reply = device->identify();
    EXPECT_TRUE(!reply && reply.error().is<kx71r::DeviceError::NotConnected>());
    device.reset();
    sim->modify_behaviour([](tester_sim::Behaviour& b) { b.silent = false; });
    auto reopened = f.link.open(sim->path(), make_event_sink(f.backend(), sim->path()));
    ASSERT_TRUE(reopened) << reopened.error().message();

    // Another request still pending on the connection, which the refused
    // job closes: the request ends at its deadline.
    f.app->clear();
    sim->modify_behaviour([](tester_sim::Behaviour& b) { b.silent = true; });
    sim->clear_received();
    device = std::make_shared<const kx71r::Device>(reopened.value());
    const std::size_t idle_wait = f.link.waits() + 1;
    std::thread pending([device] { (void)device->idle(); });
    ASSERT_TRUE(f.link.observer->started(idle_wait));
    result = flash_device_firmware(f.app, device, image, clock);
    f.link.pass_reply_timeout();
    EXPECT_TRUE(f.link.ended_at_deadline(idle_wait));
    pending.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "another request (Idle) is still pending");
    EXPECT_EQ(sequence(), std::vector<std::string>{ENTERING});

    // Already closed: the job carries on, and without a bootloader it ends
    // after 20 s (of the fake clock) with the last try's error.
    f.app->clear();
    result = flash_device_firmware(f.app, device, image, clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), timeout);
    EXPECT_EQ(sequence(), (std::vector<std::string>{ENTERING, FLASHING}));
    EXPECT_EQ(clock.sleeps().size(), 100u);

    // A data packet that cannot be written: its progress is not reported,
    // the bootloader is closed.
    f.app->clear();
    const int listed_before = Bus::get().stats().enumerations + 1;
    Bus::get().on_enumerate([&](int n) {
        if (n == listed_before + 1) attach_bootloader();
    });
    boot->fail(Fault{Step::DataPacket, FaultKind::WriteFails, 0, 10});
    result = flash_device_firmware(f.app, device, image, clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IO_ERROR);
    std::vector<std::string> expected{ENTERING, FLASHING};
    const auto packets = progress_events(32);
    expected.insert(expected.end(), packets.begin(), packets.begin() + 10);
    EXPECT_EQ(sequence(), expected);
    EXPECT_EQ(Bus::get().open_handles(), 0);
    EXPECT_FALSE(boot->reset_done());
}

// ------------------------------------------------------------ the reconnect

TEST_F(FirmwareUpdate, ReconnectOnAFakeClock) {
    on_window_destroyed(f.backend());
    tester_sim::TesterSim second;
    const std::string permission = "permission denied opening /dev/vedo-fw-refused (Linux: install the KX71R udev "
                                   "rule or add your user to the dialout group)";
    set_device_opener([this](const std::string& port, kx71r::EventSink sink) -> kx71r::Result<kx71r::Device, kx71r::DeviceError> {
        if (port == "/dev/vedo-fw-refused") return kx71r::Err(kx71r::DeviceError(kx71r::DeviceError::PermissionDenied{port}));
        if (port == "/dev/vedo-fw-mute") return kx71r::Err(kx71r::DeviceError(kx71r::DeviceError::NoAck{kx71r::Endpoint::Id}));
        return f.link.open(port, std::move(sink));
    });
    const std::vector<std::string> nothing;
    const std::vector<std::string> tester{sim->path()};
    const std::vector<std::string> refused{"/dev/vedo-fw-refused"};
    const std::vector<std::string> mute{"/dev/vedo-fw-mute"};
    struct Attempt {
        std::vector<std::string> ports;
        std::chrono::milliseconds ends_at{-1};  // when the listing moves the clock
    };
    struct Case {
        const char* name;
        std::vector<Attempt> attempts;  // the last one repeats
        std::optional<std::string> port;  // the tester opened, or
        std::string error;                // the text
        int made;
        std::size_t pauses;
    };
    const Case cases[] = {
        {"at once", {{tester}}, sim->path(), "", 1, 0},
        {"never", {{nothing}}, std::nullopt, NO_PORT, 51, 50},
        {"an attempt failing exactly at the deadline is the last", {{nothing, 15000ms}}, std::nullopt, NO_PORT, 1, 0},
        {"1 ms before: one more after the deadline, which opens", {{nothing, 14999ms}, {tester}}, sim->path(), "", 2, 1},
        {"1 ms before: one more after the deadline, which fails", {{nothing, 14999ms}, {nothing}}, std::nullopt, NO_PORT, 2, 1},
        {"an attempt that opens after the deadline", {{nothing}, {tester, 20000ms}}, sim->path(), "", 2, 1},
        {"always refused: no early end", {{refused}}, std::nullopt, permission, 51, 50},
        {"only the latest attempt's error", {{mute, 14999ms}, {nothing}}, std::nullopt, NO_PORT, 2, 1},
        {"a port failing, latest attempt", {{nothing, 14999ms}, {mute}}, std::nullopt,
         "no KX71R device found (/dev/vedo-fw-mute: no acknowledge for Id within timeout (device busy? send IDLE))", 2, 1},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        {
            std::lock_guard lock(mu);
            listings = 0;
            on_listing = [&](int n) {
                const Attempt& a = c.attempts[std::min<std::size_t>(static_cast<std::size_t>(n), c.attempts.size()) - 1];
                listing.clear();
                for (const auto& p : a.ports) listing.push_back(tester_port(p));
                if (a.ends_at.count() >= 0) clock.set(a.ends_at);
            };
        }
        auto result = wait_for_device(f.backend(), std::nullopt, clock);
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(listings, c.made) << c.name;
            on_listing = nullptr;
        }
        EXPECT_EQ(clock.sleeps().size(), c.pauses) << c.name;
        for (auto pause : clock.sleeps()) EXPECT_EQ(pause, 300ms) << c.name;
        if (c.port) {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_EQ(result.value().port(), *c.port) << c.name;
            result.value().close();
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }

    // Two testers: the first in the listing's order, whichever was flashed.
    {
        std::lock_guard lock(mu);
        listing = {tester_port(second.path()), tester_port(sim->path())};
    }
    const auto ordered = kx71r::enumerate_ports();
    ASSERT_TRUE(ordered);
    FakeClock clock;
    auto result = wait_for_device(f.backend(), std::nullopt, clock);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value().port(), ordered.value().front().path);
    result.value().close();
}

}  // namespace
}  // namespace vedo
