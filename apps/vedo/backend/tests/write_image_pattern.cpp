// Writes the test pattern image (76,080 bytes, every byte value many times
// over) to the file named by its argument, for the build with a real image.
#include <cstddef>
#include <cstdio>

#include "pattern_image.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    for (std::size_t i = 0; i < vedo::test::PATTERN_IMAGE_LEN; ++i) {
        if (std::fputc(vedo::test::pattern_byte(i), out) == EOF) return 1;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
