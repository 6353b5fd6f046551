// The patterned firmware image of the tests: every byte value, shifted on
// each 256-byte row, so that a lost, doubled or misplaced packet shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vedo::test {

inline constexpr std::size_t PATTERN_IMAGE_LEN = 76080;

inline int pattern_byte(std::size_t i) { return static_cast<int>((i + i / 256 * 7) & 0xFF); }

inline std::vector<std::uint8_t> pattern_image() {
    std::vector<std::uint8_t> image(PATTERN_IMAGE_LEN);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(pattern_byte(i));
    return image;
}

}  // namespace vedo::test
