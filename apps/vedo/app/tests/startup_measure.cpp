// Measures, never asserts: the program's start-up against a bare WebKitGTK
// window, alternating the two on the same display in one run, and prints
// each figure's median with the ratio to the bare window:
//   - exec to the first frame drawn: for the program, the frame with the
//     page's disconnected view in place (the production page with the
//     start-up probe, which calls nothing before it); for the bare window,
//     the first frame of its empty page;
//   - exec to the first backend call: the page's first application command
//     as the program receives it; for the bare window, the first script
//     message as it receives it;
//   - resident memory of all processes (the window's and WebKit's helpers')
//     once the page has settled.
// The bare window is vedo_bare_webview: GTK 3, WebKitGTK 4.1 with WebKit's
// default settings, the program's window size (1200×850), an empty page.
// Run inside xvfb-run:
//   vedo_startup_measure [--webkit-default] [ROUNDS [PROGRAM]]
// ROUNDS defaults to 7; PROGRAM to the test build with the production page
// and the start-up probe (another build of the window gives no paint time).
// --webkit-default adds a third run to each round: the program with
// WEBKIT_DISABLE_COMPOSITING_MODE=0, which leaves compositing to WebKit's
// default instead of the program's choice for this machine.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "kx71r/testing/temp_dir.hpp"
#include "x11_window.hpp"

namespace {

using namespace std::chrono_literals;
using vedo::test::ChildProcess;

using vedo::test::median;

// A reading that was not taken (the line never came).
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// CLOCK_REALTIME minus CLOCK_MONOTONIC, in nanoseconds: the pages time their
// frames in milliseconds since the epoch.
long long realtime_offset_ns() {
    timespec real{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return (real.tv_sec - mono.tv_sec) * 1000000000LL + (real.tv_nsec - mono.tv_nsec);
}

// Milliseconds from the fork to an epoch time in milliseconds.
double since_start(const ChildProcess& child, double epoch_ms) {
    return (epoch_ms * 1e6 - static_cast<double>(realtime_offset_ns() + child.started_ns())) / 1e6;
}

double since_start_ns(const ChildProcess& child, long long monotonic_ns) {
    return static_cast<double>(monotonic_ns - child.started_ns()) / 1e6;
}

// KiB resident in the process and in all of its processes.
struct Memory {
    double own = kMissing;
    double all = kMissing;
};

Memory memory(pid_t pid) {
    const long own = vedo::test::resident_kib(pid);
    long all = own;
    for (pid_t p : vedo::test::descendants(pid)) all += vedo::test::resident_kib(p);
    return {static_cast<double>(own), static_cast<double>(all)};
}

void close_and_wait(vedo::test::XServer& x, ChildProcess& child, const std::string& title) {
    if (const auto w = x.wait_window(title, 30s)) x.request_close(*w);
    child.wait_exit(30s);
}

struct Series {
    std::vector<double> paint, call, own_kib, all_kib;
    std::map<std::string, std::vector<double>> stages;
};

// The probe's report: when the first paint was done, and its stage times
// ({"paint": epoch ms, "stages": {"name": epoch ms or null, ...}}), as
// milliseconds since the fork.
void read_report(const ChildProcess& child, const std::optional<std::string>& line, Series& out) {
    const auto report = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
    const auto time = [&](const nlohmann::json& value) {
        return value.is_number() ? since_start(child, value.get<double>()) : kMissing;
    };
    out.paint.push_back(report.is_object() ? time(report.value("paint", nlohmann::json())) : kMissing);
    if (!report.is_object() || !report.contains("stages") || !report["stages"].is_object()) return;
    for (const auto& [name, value] : report["stages"].items()) out.stages[name].push_back(time(value));
}

void ratio_line(const char* what, const char* unit, double program, double bare, double scale = 1) {
    std::printf("%-34s program %8.1f %s   bare %8.1f %s   ratio %.2f\n", what, program / scale, unit, bare / scale,
                unit, bare > 0 ? program / bare : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool webkit_default = argc > 1 && std::strcmp(argv[1], "--webkit-default") == 0;
    if (webkit_default) first = 2;
    const int rounds = argc > first ? std::atoi(argv[first]) : 7;
    const std::string program = argc > first + 1 ? argv[first + 1] : VEDO_WINDOW_APP_STARTUP;
    vedo::test::XServer x;
    const kx71r::testing::TempDir data_dir("kx71r-measure");
    const std::string data = data_dir.path().string();
    const std::map<std::string, std::optional<std::string>> env{{"XDG_DATA_HOME", data}, {"KX71R_UPDATE_CHECK", "off"}};
    std::printf("baseline: vedo_bare_webview, a bare WebKitGTK 4.1 window (GTK 3, WebKit's default settings, "
                "1200x850, an empty page), started alternately with %s\n",
                std::filesystem::path(program).filename().c_str());
    Series app_s, bare_s, default_s;
    const std::map<std::string, std::optional<std::string>> default_env{
        {"XDG_DATA_HOME", data}, {"KX71R_UPDATE_CHECK", "off"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}};
    // The program once: its figures go to `out`.
    const auto run_program = [&](const std::map<std::string, std::optional<std::string>>& program_env, Series& out) {
        ChildProcess app(program, program_env);
        // The first application command that is not the probe's.
        const auto call = app.wait_line(
            [](const std::string& l) { return l.rfind("INVOKE ", 0) == 0 && l.rfind("INVOKE probe_", 0) != 0; },
            120s);
        out.call.push_back(
            call ? since_start_ns(app, std::strtoll(call->c_str() + call->rfind(' ') + 1, nullptr, 10)) : kMissing);
        read_report(app, app.wait_prefix("PROBE-REPORT ", 30s), out);
        // Let the page settle (its start-up calls answered, the port
        // list shown) before reading the memory.
        app.wait_prefix("INVOKE list_ports ", 30s);
        std::this_thread::sleep_for(2s);
        const Memory m = memory(app.pid());
        out.own_kib.push_back(m.own);
        out.all_kib.push_back(m.all);
        close_and_wait(x, app, "KX71R Vedo");
    };
    for (int round = 0; round < rounds; ++round) {
        // The two go first in turn, so neither always has the warmer caches.
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0)) {
                ChildProcess bare(VEDO_BARE_WEBVIEW, env);
                const auto message = bare.wait_prefix("FIRST-MESSAGE ", 120s);
                bare_s.call.push_back(message ? since_start_ns(bare, std::strtoll(message->c_str(), nullptr, 10))
                                              : kMissing);
                const auto paint = bare.wait_prefix("FIRST-PAINT ", 30s);
                bare_s.paint.push_back(paint ? since_start(bare, std::strtod(paint->c_str(), nullptr)) : kMissing);
                std::this_thread::sleep_for(2s);
                const Memory m = memory(bare.pid());
                bare_s.own_kib.push_back(m.own);
                bare_s.all_kib.push_back(m.all);
                close_and_wait(x, bare, "bare webview");
            } else {
                run_program(env, app_s);
            }
        }
        if (webkit_default) run_program(default_env, default_s);
        std::printf("round %d: first paint %.0f / %.0f ms, first call %.0f / %.0f ms, resident (all processes) "
                    "%.0f / %.0f MiB  (program / bare)\n",
                    round + 1, app_s.paint.back(), bare_s.paint.back(), app_s.call.back(), bare_s.call.back(),
                    app_s.all_kib.back() / 1024, bare_s.all_kib.back() / 1024);
        std::fflush(stdout);
    }
    std::printf("medians of %d rounds:\n", rounds);
    ratio_line("exec to first paint", "ms", median(app_s.paint), median(bare_s.paint));
    ratio_line("exec to first backend call", "ms", median(app_s.call), median(bare_s.call));
    ratio_line("resident memory, all processes", "MiB", median(app_s.all_kib), median(bare_s.all_kib), 1024);
    ratio_line("resident memory, window process", "MiB", median(app_s.own_kib), median(bare_s.own_kib), 1024);
    if (webkit_default) {
        std::printf("the program with WebKit's default compositing (WEBKIT_DISABLE_COMPOSITING_MODE=0):\n");
        ratio_line("  exec to first paint", "ms", median(default_s.paint), median(bare_s.paint));
        ratio_line("  exec to first backend call", "ms", median(default_s.call), median(bare_s.call));
        ratio_line("  resident memory, all processes", "MiB", median(default_s.all_kib), median(bare_s.all_kib), 1024);
    }
    std::printf("program's steps to its first paint (medians, ms since exec):");
    for (const auto& [name, times] : app_s.stages) std::printf(" %s %.0f", name.c_str(), median(times));
    std::printf("\n");
    return 0;
}
