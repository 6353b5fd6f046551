// The simulated bootloader of --simulated-bootloader, on the fake hidapi's bus.
#include "simulated_bootloader.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include "hid_bootloader_sim/fake_hidapi.hpp"
#include "kx71r/isp.hpp"
#include "vedo/firmware_update.hpp"

namespace testhost {

namespace {

std::array<std::uint8_t, vedo::FIRMWARE_IMAGE_LEN> make_test_image() {
    std::array<std::uint8_t, vedo::FIRMWARE_IMAGE_LEN> image{};
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    return image;
}

}  // namespace

void carry_test_firmware_image() {
    static const auto image = make_test_image();
    vedo::set_firmware_image(std::span<const std::uint8_t>(image));
}

void attach_simulated_bootloader(const std::string& path) {
    auto bootloader = std::make_shared<fake_hid::SimBootloader>();
    // A tester that has been reset runs its firmware again: off the HID bus.
    bootloader->on_reset([path] { fake_hid::Bus::get().detach(path); });
    fake_hid::Bus::get().attach({path, kx71r::USB_VENDOR_ID, kx71r::isp::ISP_PRODUCT_ID, std::move(bootloader)});
}

}  // namespace testhost
