// A build that carries a real image (the test pattern, generated and
// embedded by the build's own rule) carries it byte for byte and lets
// update_firmware past the placeholder refusal.
#include <algorithm>

#include <gtest/gtest.h>

#include "pattern_image.hpp"
#include "vedo/firmware_update.hpp"

namespace vedo {
namespace {

TEST(CarriedImage, RealImageIsCarriedByteForByte) {
    const auto expected = test::pattern_image();
    EXPECT_FALSE(FIRMWARE_IMAGE_IS_PLACEHOLDER);
    EXPECT_TRUE(std::equal(FIRMWARE_IMAGE.begin(), FIRMWARE_IMAGE.end(), expected.begin(), expected.end()));
    const FirmwareImage carried = carried_firmware_image();
    EXPECT_FALSE(carried.placeholder);
    EXPECT_EQ(carried.bytes.data(), FIRMWARE_IMAGE.data());
    EXPECT_EQ(carried.bytes.size(), 76080u);
}

}  // namespace
}  // namespace vedo
