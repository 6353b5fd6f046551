// Measures, never asserts: the time from exec to the page's first invoke of
// the program (the test build carrying the production page) against the
// time from exec to the first script message of a bare WebKitGTK window on
// an empty page, alternating runs on the same display; and the resident
// memory of the program with its page loaded, its own process and with the
// webview's helper processes. Run inside xvfb-run:
//   vedo_startup_measure [ROUNDS [PROGRAM]]
// ROUNDS defaults to 5; PROGRAM to the test build with the production page
// (any test build of the window will do, vedo_window_app for the probe page).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "x11_window.hpp"

namespace {

using namespace std::chrono_literals;
using vedo::test::ChildProcess;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Milliseconds from the fork to the line's time stamp, or -1.
double until(ChildProcess& child, const std::string& prefix) {
    const auto line = child.wait_prefix(prefix, 120s);
    if (!line) return -1;
    return static_cast<double>(std::strtoll(line->c_str(), nullptr, 10) - child.started_ns()) / 1e6;
}

void close_and_wait(vedo::test::XServer& x, ChildProcess& child, const std::string& title) {
    if (const auto w = x.wait_window(title, 30s)) x.request_close(*w);
    child.wait_exit(30s);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string program = argc > 2 ? argv[2] : VEDO_WINDOW_APP_REAL;
    vedo::test::XServer x;
    const std::string data = vedo::test::make_temp_dir("measure");
    const std::map<std::string, std::optional<std::string>> env{{"XDG_DATA_HOME", data}, {"KX71R_UPDATE_CHECK", "off"}};
    std::vector<double> program_ms, bare_ms, own_kib, total_kib, bare_own_kib, bare_total_kib;
    const auto memory = [](pid_t pid, std::vector<double>& own_out, std::vector<double>& total_out) {
        const long own = vedo::test::resident_kib(pid);
        long total = own;
        for (pid_t p : vedo::test::descendants(pid)) total += vedo::test::resident_kib(p);
        own_out.push_back(static_cast<double>(own));
        total_out.push_back(static_cast<double>(total));
    };
    for (int round = 0; round < rounds; ++round) {
        {
            ChildProcess bare(VEDO_BARE_WEBVIEW, env);
            bare_ms.push_back(until(bare, "FIRST-MESSAGE "));
            std::this_thread::sleep_for(2s);
            memory(bare.pid(), bare_own_kib, bare_total_kib);
            close_and_wait(x, bare, "bare webview");
        }
        {
            ChildProcess app(program, env);
            // The page's first invoke is get_connection.
            const auto line = app.wait_prefix("INVOKE ", 120s);
            program_ms.push_back(line ? static_cast<double>(std::strtoll(line->c_str() + line->find(' ') + 1, nullptr, 10) -
                                                            app.started_ns()) / 1e6
                                      : -1);
            // Let the page settle (its first render and the port list) before
            // reading the memory.
            app.wait_prefix("INVOKE list_ports ", 30s);
            // The probe page waits on a native confirm: answer it.
            if (const auto w = x.wait_window("KX71R Vedo", 1s)) {
                if (const auto dialog = x.wait_other_window(*w, 500ms)) x.request_close(*dialog);
            }
            std::this_thread::sleep_for(2s);
            memory(app.pid(), own_kib, total_kib);
            close_and_wait(x, app, "KX71R Vedo");
        }
        std::printf("round %d: program %.0f ms, bare webview %.0f ms, resident %.0f MiB (with helpers %.0f MiB)\n",
                    round + 1, program_ms.back(), bare_ms.back(), own_kib.back() / 1024, total_kib.back() / 1024);
    }
    const double p = median(program_ms), b = median(bare_ms);
    std::printf("median exec to first invoke: program %.0f ms, bare webview %.0f ms, ratio %.2f\n", p, b,
                b > 0 ? p / b : 0.0);
    std::printf("median resident memory with the page loaded: %.1f MiB (program process), %.1f MiB (with the "
                "webview's helper processes)\n",
                median(own_kib) / 1024, median(total_kib) / 1024);
    std::printf("median resident memory of the bare webview: %.1f MiB (its process), %.1f MiB (with helpers)\n",
                median(bare_own_kib) / 1024, median(bare_total_kib) / 1024);
    std::filesystem::remove_all(data);
    return 0;
}
