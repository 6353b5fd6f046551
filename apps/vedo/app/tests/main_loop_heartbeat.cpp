// The main loop's heartbeat (see the header). The beat runs at the loop's
// default priority, as the page deliveries and the window's own work do, so
// a gap is time in which none of them was served.
#include "main_loop_heartbeat.hpp"

#include <glib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace vedo::test {
namespace {

constexpr guint kBeatMs = 5;
constexpr long long kStallNs = 50'000'000;

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long long last_beat_ns = 0;

gboolean beat(gpointer) {
    const long long now = monotonic_ns();
    if (now - last_beat_ns > kStallNs) {
        std::fprintf(stderr, "STALL %.1f %lld\n", static_cast<double>(now - last_beat_ns) / 1e6, now);
        std::fflush(stderr);
    }
    last_beat_ns = now;
    return G_SOURCE_CONTINUE;
}

}  // namespace

void start_main_loop_heartbeat() {
    if (std::getenv("KX71R_TEST_HEARTBEAT") == nullptr) return;
    last_beat_ns = monotonic_ns();
    g_timeout_add(kBeatMs, beat, nullptr);
}

}  // namespace vedo::test
