// Finding and opening the tester's ROM bootloader on USB HID, and the
// programming sequence (packet size, erase, write, data phase, reset). Runs
// on the flashing job's thread; the HID initialisation lock is the only lock
// and is never held across an open, a report, a pause or the building of a
// text.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "kx71r/isp.hpp"

namespace kx71r::isp {

HidInitState HID_INIT_STATE;

namespace {

std::wstring copy_wide(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// One try: the library ready, every HID device listed, then the open.
Result<HidDevicePtr, std::string> try_open_bootloader() {
    {
        auto context = HidContext::create();
        if (!context) return Err(fmt::format("HID init failed: {}", std::move(context).error()));
    }
    // The list is not needed for the open: the context is gone before it.
    if (hid_device* device = hid_open(USB_VENDOR_ID, ISP_PRODUCT_ID, nullptr)) return HidDevicePtr(device);
    return Err(fmt::format("cannot open ISP device: {}", hid_error_text(hid_error(nullptr))));
}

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

Result<HidDevicePtr, std::string> wait_for_bootloader(const WaitClock& clock) {
    auto opened = retry_until_deadline(clock, BOOTLOADER_WAIT_TIMEOUT, BOOTLOADER_POLL_INTERVAL, try_open_bootloader);
    if (opened) return opened;
    return Err(fmt::format("timed out waiting for the ISP bootloader ({:04X}:{:04X}): {}", USB_VENDOR_ID,
                           ISP_PRODUCT_ID, std::move(opened).error()));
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
