// --simulated-bootloader: the host runs on the fake hidapi (linked in place of
// the library), carries a test firmware image, and lets a test make a
// simulated ROM bootloader appear on USB HID, as a tester that reboots into
// its update mode does. The backend's firmware update then runs whole: the
// tester's reboot request, the programming and the reconnect.
#pragma once

#include <string>

namespace testhost {

// Makes the backend carry a test image (a pattern of 76,080 bytes) in place
// of the build's own, which may be a placeholder the update refuses.
void carry_test_firmware_image();

// A simulated bootloader appears at `path` (a name only, no file); it
// leaves the bus once it has been reset after programming.
void attach_simulated_bootloader(const std::string& path);

}  // namespace testhost
