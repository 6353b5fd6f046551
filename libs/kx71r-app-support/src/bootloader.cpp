// Finding and opening the tester's ROM bootloader on USB HID, and the
// programming sequence (packet size, erase, write, data phase, reset). Runs
// on the flashing job's thread; the HID initialisation lock is the only lock
// and is never held across an open, a report, a pause or the building of a
// text. Only the bootloader that appeared after the tester was sent to it is
// ever opened: another tester may be in update mode at the same time.
#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "hid_access.hpp"
#include "kx71r/isp.hpp"

namespace kx71r::isp {

HidInitState HID_INIT_STATE;

namespace {

std::wstring copy_wide(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// One look for the bootloader: `done` ends the wait at once, with the device
// or with an error that waiting would not mend.
struct Look {
    Result<HidDevicePtr, std::string> outcome;
    bool done = false;
    explicit operator bool() const noexcept { return done; }
};

Look keep_waiting(std::string error) { return Look{Err(std::move(error)), false}; }
Look give_up(std::string error) { return Look{Err(std::move(error)), true}; }

std::string no_new_bootloader_text(std::span<const std::string> present_before) {
    if (present_before.empty()) return "no new ISP device appeared";
    return fmt::format("no new ISP device appeared (already in update mode before the update, not touched: {})",
                       fmt::join(present_before, ", "));
}

std::string permission_text(const std::string& path) {
    return fmt::format(
        "permission denied opening the ISP device {} (Linux: firmware updates need the KX71R udev rule "
        "70-kx71r.rules; the dialout group is not enough)",
        path);
}

// The looks of one wait; remembers since when the new bootloader has been
// refused for lack of permission.
class BootloaderSearch {
public:
    BootloaderSearch(std::span<const std::string> present_before, const WaitClock& clock)
        : present_before_(present_before), clock_(clock) {}

    Look look() {
        auto listed = list_bootloaders();
        if (!listed) return keep_waiting(std::move(listed).error());
        std::vector<std::string> fresh;
        for (auto& path : listed.value()) {
            if (std::find(present_before_.begin(), present_before_.end(), path) == present_before_.end()) {
                fresh.push_back(std::move(path));
            }
        }
        if (fresh.empty()) return keep_waiting(no_new_bootloader_text(present_before_));
        // Two testers rebooted at the same moment: nothing tells which is ours.
        if (fresh.size() > 1) {
            return give_up(fmt::format(
                "several ISP devices appeared at once ({}); nothing was written. Unplug the other testers and retry.",
                fmt::join(fresh, ", ")));
        }
        return open(fresh.front());
    }

private:
    Look open(const std::string& path) {
        errno = 0;
        hid_device* device = hid_open_path(path.c_str());
        const int open_errno = errno;
        if (device != nullptr) return Look{HidDevicePtr(device), true};
        std::string reason = hid_error_text(hid_error(nullptr));
        if (!open_refused_for_permission(path, open_errno)) {
            refused_ = false;
            return keep_waiting(fmt::format("cannot open ISP device: {}", reason));
        }
        const WaitClock::TimePoint now = clock_.now();
        if (!refused_) {
            refused_ = true;
            refused_since_ = now;
        }
        if (now - refused_since_ >= BOOTLOADER_PERMISSION_GRACE) return give_up(permission_text(path));
        return keep_waiting(permission_text(path));
    }

    std::span<const std::string> present_before_;
    const WaitClock& clock_;
    // Not a std::optional: g++ 12's optimiser reports a false
    // -Wmaybe-uninitialized on one here.
    bool refused_ = false;
    WaitClock::TimePoint refused_since_{};
};

}  // namespace

Result<HidContext, std::string> HidContext::create() {
    HidContext context;
    std::unique_lock lock(HID_INIT_STATE.lock);
    if (!HID_INIT_STATE.initialised) {
        if (hid_init() == -1) {
            lock.unlock();
            return Err(std::string("Failed to initialize hidapi"));
        }
        HID_INIT_STATE.initialised = true;
    }
    hid_device_info* list = hid_enumerate(0, 0);
    // Free the list even if a copy throws.
    const std::unique_ptr<hid_device_info, void (*)(hid_device_info*)> owned(list, [](hid_device_info* l) {
        if (l != nullptr) hid_free_enumeration(l);
    });
    for (const hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
        context.devices.push_back(HidDeviceEntry{entry->path ? std::string(entry->path) : std::string(),
                                                 entry->vendor_id, entry->product_id,
                                                 copy_wide(entry->serial_number), entry->interface_number});
    }
    return context;
}

Result<std::vector<std::string>, std::string> list_bootloaders() {
    auto context = HidContext::create();
    if (!context) return Err(fmt::format("HID init failed: {}", std::move(context).error()));
    std::vector<std::string> paths;
    for (auto& entry : context.value().devices) {
        if (entry.vendor_id == USB_VENDOR_ID && entry.product_id == ISP_PRODUCT_ID) paths.push_back(std::move(entry.path));
    }
    return paths;
}

Result<HidDevicePtr, std::string> wait_for_bootloader(std::span<const std::string> present_before,
                                                      const WaitClock& clock) {
    BootloaderSearch search(present_before, clock);
    Look last = retry_until_deadline(clock, BOOTLOADER_WAIT_TIMEOUT, BOOTLOADER_POLL_INTERVAL,
                                     [&search] { return search.look(); });
    if (last) return std::move(last.outcome);
    return Err(fmt::format("timed out waiting for the ISP bootloader ({:04X}:{:04X}): {}", USB_VENDOR_ID,
                           ISP_PRODUCT_ID, std::move(last.outcome).error()));
}

std::uint32_t query_max_packet_size(hid_device* device) {
    const std::array<std::uint32_t, 1> params{PROPERTY_MAX_PACKET_SIZE};
    const Bytes packet = build_command_packet(static_cast<std::uint8_t>(IspCommandTag::GetProperty), 0, params);
    if (!write_report(device, REPORT_ID_COMMAND_OUT, packet)) return DEFAULT_MAX_PACKET_SIZE;
    auto response = read_response(device);
    if (!response) return DEFAULT_MAX_PACKET_SIZE;
    const IspResponse& r = response.value();
    if (r.tag != GET_PROPERTY_RESPONSE_TAG || r.params.size() < 2 || r.params[0] != 0) return DEFAULT_MAX_PACKET_SIZE;
    const std::uint32_t size = r.params[1];
    return size >= MIN_PACKET_SIZE && size <= MAX_PACKET_SIZE ? size : DEFAULT_MAX_PACKET_SIZE;
}

Result<void, std::string> program_firmware(hid_device* device, std::span<const std::uint8_t> image,
                                           const ProgressCallback& progress) {
    const auto total = static_cast<std::uint32_t>(image.size());
    const std::uint32_t chunk = query_max_packet_size(device);

    const std::array<std::uint32_t, 2> erase{0, FLASH_ERASE_LENGTH};
    auto done = write_report(device, REPORT_ID_COMMAND_OUT,
                             build_command_packet(static_cast<std::uint8_t>(IspCommandTag::FlashEraseRegion), 0, erase));
    if (done) done = expect_generic_response(device, "flash-erase-region");
    if (!done) return done;

    const std::array<std::uint32_t, 2> write{0, total};
    done = write_report(device, REPORT_ID_COMMAND_OUT,
                        build_command_packet(static_cast<std::uint8_t>(IspCommandTag::WriteMemory),
                                             FLAG_HAS_DATA_PHASE, write));
    if (done) done = expect_generic_response(device, "write-memory command");
    if (!done) return done;

    // The data phase streams: the bootloader answers once, after the last packet.
    std::uint32_t sent = 0;
    while (sent < total) {
        const std::uint32_t n = std::min(chunk, total - sent);
        done = write_report(device, REPORT_ID_DATA_OUT, image.subspan(sent, n));
        if (!done) return done;
        sent += n;
        progress(static_cast<float>(sent) / static_cast<float>(total));
    }
    done = expect_generic_response(device, "write-memory data");
    if (!done) return done;

    static constexpr std::uint8_t RESET[] = {static_cast<std::uint8_t>(IspCommandTag::Reset), 0x00, 0x00, 0x00};
    done = write_report(device, REPORT_ID_COMMAND_OUT, RESET);
    if (!done) return done;
    // The tester may restart before it answers: whatever comes, or nothing, is done.
    (void)expect_generic_response(device, "reset");
    return {};
}

}  // namespace kx71r::isp
