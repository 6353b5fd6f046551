// The program's icon, drawn in code so that every size comes from one
// drawing: the window icon is rendered at compile time (32 by 32 RGBA,
// carried in the executable), the packaging icons by tools/make_icons.
// Straight (not premultiplied) alpha, rows top to bottom.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vedo {

namespace icon_detail {

struct Colour {
    double r, g, b;
};

constexpr Colour BACKGROUND{0x1e, 0x3a, 0x5f};
constexpr Colour SHELL{0xcf, 0xd8, 0xdc};
constexpr Colour FACE{0x26, 0x32, 0x38};
constexpr Colour PIN{0xff, 0xc1, 0x07};

constexpr bool in_rounded_square(double x, double y) {
    constexpr double lo = 0.03;
    constexpr double hi = 0.97;
    constexpr double r = 0.2;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    const double cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
    const double cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The connector's D-shaped shell: wider at the top than at the bottom.
constexpr bool in_trapezoid(double x, double y, double inset) {
    const double top = 0.30 + inset;
    const double bottom = 0.70 - inset;
    if (y < top || y > bottom) return false;
    const double t = (y - 0.30) / 0.40;
    const double left = 0.10 + 0.10 * t + inset;
    const double right = 0.90 - 0.10 * t - inset;
    return x >= left && x <= right;
}

constexpr bool in_pin(double x, double y) {
    constexpr double r = 0.045;
    for (int i = 0; i < 5; ++i) {  // upper row
        const double cx = 0.26 + 0.12 * i;
        if ((x - cx) * (x - cx) + (y - 0.43) * (y - 0.43) <= r * r) return true;
    }
    for (int i = 0; i < 4; ++i) {  // lower row, between the upper pins
        const double cx = 0.32 + 0.12 * i;
        if ((x - cx) * (x - cx) + (y - 0.57) * (y - 0.57) <= r * r) return true;
    }
    return false;
}

// The colour at a point of the unit square, or nothing (transparent).
constexpr bool sample(double x, double y, Colour& out) {
    if (!in_rounded_square(x, y)) return false;
    out = BACKGROUND;
    if (in_trapezoid(x, y, 0.0)) out = SHELL;
    if (in_trapezoid(x, y, 0.04)) out = FACE;
    if (in_pin(x, y)) out = PIN;
    return true;
}

constexpr std::uint8_t to_byte(double v) {
    const double c = v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
    return static_cast<std::uint8_t>(c + 0.5);
}

}  // namespace icon_detail

// RGBA of a size by size rendering, 4 by 4 samples per pixel.
template <std::size_t Size>
constexpr std::array<std::uint8_t, Size * Size * 4> render_icon() {
    std::array<std::uint8_t, Size * Size * 4> out{};
    constexpr int samples = 4;
    for (std::size_t py = 0; py < Size; ++py) {
        for (std::size_t px = 0; px < Size; ++px) {
            double r = 0, g = 0, b = 0;
            int covered = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    const double x = (static_cast<double>(px) + (sx + 0.5) / samples) / static_cast<double>(Size);
                    const double y = (static_cast<double>(py) + (sy + 0.5) / samples) / static_cast<double>(Size);
                    icon_detail::Colour c{};
                    if (icon_detail::sample(x, y, c)) {
                        r += c.r;
                        g += c.g;
                        b += c.b;
                        ++covered;
                    }
                }
            }
            const std::size_t i = (py * Size + px) * 4;
            if (covered > 0) {
                out[i] = icon_detail::to_byte(r / covered);
                out[i + 1] = icon_detail::to_byte(g / covered);
                out[i + 2] = icon_detail::to_byte(b / covered);
                out[i + 3] = icon_detail::to_byte(255.0 * covered / (samples * samples));
            }
        }
    }
    return out;
}

inline constexpr int WINDOW_ICON_SIZE = 32;
inline constexpr std::array<std::uint8_t, 32 * 32 * 4> WINDOW_ICON_RGBA = render_icon<32>();
static_assert(WINDOW_ICON_RGBA.size() == 4096);

}  // namespace vedo
