// Writes the packaging icons from the program's icon drawing:
//   vedo_make_icons DIR
// gives DIR/32x32.png, 128x128.png, 128x128@2x.png (256 by 256), icon.ico
// (six PNG images, 16 to 256) and icon.icns (PNG images 32 to 512).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vedo/window_icon.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Renders the icon at one size and encodes it as a PNG in memory. When encoding fails it prints
// the reason and returns an empty buffer.
template <std::size_t Size>
Bytes png() {
    // The pixbuf borrows these pixels instead of copying them, so they must outlive it; the null
    // destroy callback below leaves their ownership here.
    static const auto rgba = vedo::render_icon<Size>();
    // Rows are packed RGBA without padding, so the stride is four bytes per pixel: 128 bytes for
    // the 32-pixel icon.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(Size),
                                                 static_cast<int>(Size), static_cast<int>(Size * 4), nullptr, nullptr);
    gchar* data = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    Bytes out;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &data, &length, "png", &error, nullptr) != FALSE) {
        out.assign(data, data + length);
        // The encoder allocated this buffer for the caller, so it is freed once its bytes are in
        // out.
        g_free(data);
    } else {
        std::fprintf(stderr, "vedo_make_icons: %s\n", error->message);
        g_error_free(error);
    }
    g_object_unref(pixbuf);
    return out;
}

// Low byte first, as the ICO format stores its numbers: 32 becomes 20 00 in hex.
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}
void put32le(Bytes& b, std::size_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}
// High byte first, for the lengths in an ICNS file.
void put32be(Bytes& b, std::size_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

// An icon directory whose images are PNG streams.
Bytes ico(const std::vector<std::pair<unsigned, Bytes>>& images) {
    Bytes out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<unsigned>(images.size()));
    // Image data starts after the 6-byte header and one 16-byte entry per image; with six images
    // the first offset is 6 + 96 = 102.
    std::size_t offset = 6 + 16 * images.size();
    for (const auto& [size, data] : images) {
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 means 256
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        out.push_back(0);  // no palette
        out.push_back(0);
        put16(out, 1);   // planes
        put16(out, 32);  // bits per pixel
        put32le(out, data.size());
        put32le(out, offset);
        offset += data.size();
    }
    // The images must follow in the order of their entries, because each offset was summed from
    // the sizes before it.
    for (const auto& image : images) out.insert(out.end(), image.second.begin(), image.second.end());
    return out;
}

// Each type must be exactly four characters, since it is copied without padding or a check.
Bytes icns(const std::vector<std::pair<std::string, Bytes>>& chunks) {
    Bytes body;
    for (const auto& [type, data] : chunks) {
        body.insert(body.end(), type.begin(), type.end());
        // The length includes the chunk's own 8-byte header, so a 100-byte PNG is recorded as 108.
        put32be(body, data.size() + 8);
        body.insert(body.end(), data.begin(), data.end());
    }
    Bytes out{'i', 'c', 'n', 's'};
    put32be(out, body.size() + 8);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool write(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!file) std::fprintf(stderr, "vedo_make_icons: cannot write %s\n", path.c_str());
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vedo_make_icons DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // Each size is rendered once and shared: the 32 and 256 pixel images each go into three of the
    // outputs.
    const Bytes p16 = png<16>(), p24 = png<24>(), p32 = png<32>(), p48 = png<48>(), p64 = png<64>(),
                p128 = png<128>(), p256 = png<256>(), p512 = png<512>();
    bool ok = write(dir / "32x32.png", p32) && write(dir / "128x128.png", p128) &&
              write(dir / "128x128@2x.png", p256);
    // After a failed write, the short circuit skips the remaining files and the exit status
    // becomes 1.
    ok = ok && write(dir / "icon.ico", ico({{16, p16}, {24, p24}, {32, p32}, {48, p48}, {64, p64}, {256, p256}}));
    ok = ok && write(dir / "icon.icns", icns({{"icp5", p32}, {"icp6", p64}, {"ic07", p128}, {"ic08", p256},
                                             {"ic09", p512}}));
    return ok ? 0 : 1;
}
