// Measures the host's side of programming the tester: program_firmware
// against the simulated bootloader behind the fake hidapi, with no progress
// event, with the fw-update event written as text (a shell with a text
// path), and with the event parsed into a JSON value (a shell without one).
// Reports wall and CPU time per data packet and per image, against the
// ceiling of a full-speed USB HID interrupt endpoint (one report per
// millisecond). The times include the simulated bootloader's own work.
// Measured, not asserted: the exit status is non-zero only when a run fails
// or a packet's event is missing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hid_bootloader_sim/fake_hidapi.hpp"
#include "kx71r/isp.hpp"
#include "vedo/firmware_update.hpp"
#include "kx71r/shell/app.hpp"

namespace {

namespace isp = kx71r::isp;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 15;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A shell that takes the event's text and keeps only its size.
class TextShell final : public kx71r::shell::AppHandle {
public:
    void emit(std::string, kx71r::shell::Json payload) noexcept override {
        bytes += kx71r::shell::dump_compact(payload).size();
        ++events;
    }
    void emit_text(std::string, std::string payload) noexcept override {
        bytes += payload.size();
        ++events;
    }
    std::size_t bytes = 0;
    std::size_t events = 0;
};

// A shell without a text path: the default parses, then the shell writes.
class ValueShell final : public kx71r::shell::AppHandle {
public:
    void emit(std::string, kx71r::shell::Json payload) noexcept override {
        bytes += kx71r::shell::dump_compact(payload).size();
        ++events;
    }
    std::size_t bytes = 0;
    std::size_t events = 0;
};

enum class Events { None, Text, Value };

struct Figures {
    double wall_per_packet_us;
    double cpu_per_packet_us;
    double wall_per_image_ms;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool measure(std::uint32_t chunk, Events events, const std::vector<std::uint8_t>& image, Figures& out) {
    std::vector<double> wall, cpu;
    const std::size_t packets = (image.size() + chunk - 1) / chunk;
    for (int run = 0; run < RUNS; ++run) {
        fake_hid::Bus::get().reset();
        auto boot = std::make_shared<fake_hid::SimBootloader>(chunk);
        fake_hid::Bus::get().attach({"/dev/hidraw-bench", kx71r::USB_VENDOR_ID, isp::ISP_PRODUCT_ID, boot});
        isp::HidDevicePtr device(hid_open(kx71r::USB_VENDOR_ID, isp::ISP_PRODUCT_ID, nullptr));
        TextShell text;
        ValueShell value;
        std::size_t calls = 0;
        const isp::ProgressCallback progress = [&](float p) {
            ++calls;
            if (events == Events::Text) vedo::emit_fw_update(text, "flashing", p, std::nullopt);
            if (events == Events::Value) vedo::emit_fw_update(value, "flashing", p, std::nullopt);
        };
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        auto result = isp::program_firmware(device.get(), image, progress);
        const double cpu_end = thread_cpu_seconds();
        const auto end = Clock::now();
        if (!result) {
            std::fprintf(stderr, "programming failed: %s\n", result.error().c_str());
            return false;
        }
        const std::size_t emitted = events == Events::Text ? text.events : events == Events::Value ? value.events : calls;
        if (calls != packets || emitted != packets || !boot->violations().empty()) {
            std::fprintf(stderr, "%zu progress calls, %zu events for %zu packets\n", calls, emitted, packets);
            return false;
        }
        wall.push_back(std::chrono::duration<double>(end - start).count());
        cpu.push_back(cpu_end - cpu_start);
    }
    const auto n = static_cast<double>(packets);
    out = Figures{median(wall) / n * 1e6, median(cpu) / n * 1e6, median(wall) * 1e3};
    return true;
}

}  // namespace

int main() {
    std::vector<std::uint8_t> image(vedo::FIRMWARE_IMAGE_LEN);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + i / 256);

    fmt::print("programming {} bytes, median of {} runs; times include the simulated bootloader\n", image.size(), RUNS);
    fmt::print("{:>6} {:>8} {:>22} {:>14} {:>13} {:>13} {:>12}\n", "packet", "reports", "progress events",
               "wall/packet", "CPU/packet", "wall/image", "USB ceiling");
    bool ok = true;
    for (std::uint32_t chunk : {32u, 60u}) {
        const std::size_t reports = (image.size() + chunk - 1) / chunk;
        // One report per millisecond on a full-speed interrupt endpoint.
        const double ceiling_ms = static_cast<double>(reports);
        for (auto [events, name] : {std::pair{Events::None, "none"}, std::pair{Events::Text, "JSON text"},
                                    std::pair{Events::Value, "parsed to a value"}}) {
            Figures f{};
            if (!measure(chunk, events, image, f)) {
                ok = false;
                continue;
            }
            fmt::print("{:>5}B {:>8} {:>22} {:>11.2f} us {:>10.2f} us {:>10.2f} ms {:>9.0f} ms  ({:.0f}x below)\n", chunk,
                       reports, name, f.wall_per_packet_us, f.cpu_per_packet_us, f.wall_per_image_ms, ceiling_ms,
                       ceiling_ms / f.wall_per_image_ms);
        }
    }
    return ok ? 0 : 1;
}
