// Measures, never asserts: the real window under a flood from the simulated
// tester. The program is the test build with the production page and the
// flood probe, which connects, shows the raw-frame list and watches the
// page's main thread; the program's own main loop beats (its heartbeat)
// and reports its stalls. The tester floods OnInsert frames (NO_ACK) at a
// steady rate, paced in 10 ms slices that catch up with the wall clock, for
// a given time, then sends one other frame: once the page draws that one as
// its newest row it has caught up. Printed for each round:
//   - resident memory (VmRSS) of the program and of each WebKit helper
//     process every 10 s of the flood, at its end and 5 s after the page
//     has caught up, and the growth from 10 s to the end;
//   - CPU time (utime + stime) of each process per frame sent, from the
//     flood's start until the page has caught up;
//   - main-thread stalls over 50 ms of the program's loop and of the page
//     (its timer heartbeat and its animation frames), and the longest run
//     of the bridge's delivery handler;
//   - frames sent and frames that reached the page's listeners.
// Each round runs the program once in each mode asked for, in turn, and the
// medians of each mode are printed with their ratio to the first mode's:
//   off      WEBKIT_DISABLE_COMPOSITING_MODE=1: WebKit draws without
//            accelerated compositing
//   on       WEBKIT_DISABLE_COMPOSITING_MODE=0: WebKit's own choice, which
//            under Xvfb is compositing on a software GL
//   default  the variable unset: the program's choice (compositing off where
//            the machine has no GPU render node)
// Run inside xvfb-run:
//   xvfb-run -a -s "-screen 0 1600x1200x24" vedo_flood_measure
//       [--seconds S] [--rate FRAMES_PER_S] [--rounds N] [--modes off,on,default]
//       [--animation-loop on|off] [--program PATH]
// Defaults: 60 s, 16500 frames/s (ten times the link's ceiling), 1 round,
// modes off,on, the page's animation-frame loop on (it asks for a drawn
// frame every refresh, which costs the web process CPU of its own: off
// leaves the page's own drawing alone, without its gaps).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "kx71r/testing/temp_dir.hpp"
#include "tester_sim/tester_sim.hpp"
#include "x11_window.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vedo::test::ChildProcess;
using vedo::test::median;

struct Options {
    double seconds = 60;
    double rate = 16500;
    int rounds = 1;
    std::vector<std::string> modes{"off", "on"};
    std::string program = VEDO_WINDOW_APP_FLOOD;
    bool animation_loop = true;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--seconds") {
            o.seconds = std::atof(value.c_str());
        } else if (key == "--rate") {
            o.rate = std::atof(value.c_str());
        } else if (key == "--rounds") {
            o.rounds = std::atoi(value.c_str());
        } else if (key == "--modes") {
            o.modes.clear();
            std::istringstream list(value);
            for (std::string mode; std::getline(list, mode, ',');) {
                if (mode != "off" && mode != "on" && mode != "default") return std::nullopt;
                o.modes.push_back(mode);
            }
            if (o.modes.empty()) return std::nullopt;
        } else if (key == "--program") {
            o.program = value;
        } else if (key == "--animation-loop") {
            if (value != "on" && value != "off") return std::nullopt;
            o.animation_loop = value == "on";
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || o.seconds <= 0 || o.rate <= 0 || o.rounds <= 0) return std::nullopt;
    return o;
}

// WEBKIT_DISABLE_COMPOSITING_MODE for a mode.
std::optional<std::string> compositing_variable(const std::string& mode) {
    if (mode == "off") return "1";
    if (mode == "on") return "0";
    return std::nullopt;
}

std::string mode_name(const std::string& mode) {
    if (mode == "off") return "compositing off";
    if (mode == "on") return "compositing on";
    return "program's default";
}

std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// utime + stime of a process in seconds, or -1 when it is gone.
double cpu_seconds(pid_t pid) {
    const std::string stat = read_first_line("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Sample {
    std::string name;
    double rss_kib = -1;
    double cpu_s = -1;
};

// The program and every process under it, by pid.
std::map<pid_t, Sample> sample(pid_t program) {
    std::map<pid_t, Sample> out;
    std::vector<pid_t> pids{program};
    for (pid_t p : vedo::test::descendants(program)) pids.push_back(p);
    for (pid_t p : pids) {
        Sample s{read_first_line("/proc/" + std::to_string(p) + "/comm"),
                 static_cast<double>(vedo::test::resident_kib(p)), cpu_seconds(p)};
        if (!s.name.empty()) out[p] = s;
    }
    return out;
}

struct ProcessFigures {
    std::string name;
    double at10 = -1, at_end = -1, after = -1;  // MiB
    double cpu_us_per_frame = -1;
};

struct Stalls {
    int count = 0;
    double max_ms = 0;
};

struct Round {
    std::string mode;
    bool ok = false;
    std::string failure;
    std::size_t sent = 0;
    double reached = 0;
    std::vector<ProcessFigures> processes;
    Stalls loop, timer, animation;
    double delivery_max_ms = 0, delivery_mean_ms = 0;
    double received_ms = 0, drawn_ms = 0;
    std::string page_top_stalls, animation_top_gaps;
};

Stalls loop_stalls(const ChildProcess& app, long long from_ns, long long to_ns) {
    Stalls s;
    for (const auto& line : app.lines()) {
        if (line.rfind("STALL ", 0) != 0) continue;
        char* end = nullptr;
        const double ms = std::strtod(line.c_str() + 6, &end);
        const long long at = std::strtoll(end, nullptr, 10);
        if (at < from_ns || at > to_ns) continue;
        ++s.count;
        s.max_ms = std::max(s.max_ms, ms);
    }
    return s;
}

Stalls page_stalls(const nlohmann::json& gaps) {
    return {gaps.value("count", 0), gaps.value("max", 0.0)};
}

Round run_round(const Options& o, const std::string& mode, vedo::test::XServer& x, const std::string& data) {
    Round r;
    r.mode = mode;
    tester_sim::TesterSim sim;
    std::map<std::string, std::optional<std::string>> env{
        {"XDG_DATA_HOME", data},         {"KX71R_UPDATE_CHECK", "off"}, {"KX71R_TEST_PORT", sim.path()},
        {"KX71R_TEST_MODE", o.animation_loop ? "flood" : "flood without-animation-loop"},    {"KX71R_TEST_HEARTBEAT", "1"},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", compositing_variable(mode)}};
    ChildProcess app(o.program, env);
    const auto report = [&app](const char* phase) {
        return app.wait_line(
            [phase](const std::string& l) {
                return l.rfind("PROBE-REPORT ", 0) == 0 &&
                       (l.find(std::string("\"phase\":\"") + phase + "\"") != std::string::npos ||
                        l.find("\"phase\":\"error\"") != std::string::npos);
            },
            600s);
    };
    const auto ready = report("ready");
    if (!ready || ready->find("\"error\"") != std::string::npos) {
        r.failure = ready ? *ready : "the probe never reported ready:\n" + app.output();
        return r;
    }

    // The flood, paced on its own thread: each 10 ms slice sends what the
    // wall clock says is due, so a slice that had to wait is made up.
    const auto duration = std::chrono::duration<double>(o.seconds);
    const auto start = Clock::now();
    const long long start_ns = vedo::test::monotonic_ns();
    std::atomic<std::size_t> sent{0};
    std::thread flooder([&] {
        auto next = start;
        for (;;) {
            const auto now = Clock::now();
            if (now - start >= duration) break;
            const auto due = static_cast<std::size_t>(o.rate * std::chrono::duration<double>(now - start).count());
            if (due > sent) {
                tester_sim::Flood f;
                f.count = due - sent;
                f.duration = std::chrono::duration_cast<std::chrono::milliseconds>(duration - (now - start)) + 1ms;
                sent += sim.flood(f);
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    const auto before = sample(app.pid());
    // For a profiler attached by hand.
    std::printf("flood started, %s:", mode_name(mode).c_str());
    for (const auto& [pid, s] : before) std::printf(" %s %d", s.name.c_str(), static_cast<int>(pid));
    std::printf("\n");
    std::fflush(stdout);
    // Every 10 s of the flood, the resident memory of each process: the web
    // process's figure rises and falls with its collector, and the trace
    // tells that apart from growth.
    std::map<pid_t, Sample> at10;
    for (auto at = 10s; at < duration; at += 10s) {
        std::this_thread::sleep_until(start + at);
        const auto now = sample(app.pid());
        if (at == 10s) at10 = now;
        std::printf("  at %3d s, resident MiB:", static_cast<int>(at.count()));
        for (const auto& [pid, s] : now) std::printf(" %s %.1f", s.name.c_str(), s.rss_kib / 1024);
        std::printf("\n");
        std::fflush(stdout);
    }
    flooder.join();
    const auto at_end = sample(app.pid());
    r.sent = sent;
    sim.send_calib_done();
    const auto done = report("done");
    const long long done_ns = vedo::test::monotonic_ns();
    const auto caught_up = sample(app.pid());
    std::this_thread::sleep_for(5s);
    const auto after = sample(app.pid());
    if (!done || done->find("\"phase\":\"done\"") == std::string::npos) {
        r.failure = done ? *done : "the page never caught up";
    } else {
        const auto j = nlohmann::json::parse(done->substr(std::strlen("PROBE-REPORT ")));
        r.reached = j.value("frames", 0.0);
        r.timer = page_stalls(j["timer"]);
        r.animation = page_stalls(j["animationFrame"]);
        r.delivery_max_ms = j["delivery"].value("maxMs", 0.0);
        r.delivery_mean_ms = j["delivery"].value("meanMs", 0.0);
        r.received_ms = j.value("receivedMs", 0.0);
        r.drawn_ms = j.value("drawnMs", 0.0);
        r.page_top_stalls = j["timer"]["top"].dump();
        r.animation_top_gaps = j["animationFrame"]["top"].dump();
        r.ok = true;
    }
    r.loop = loop_stalls(app, start_ns, done_ns);
    for (const auto& [pid, s] : before) {
        ProcessFigures p{s.name + " (" + std::to_string(pid) + ")"};
        const auto mib = [pid](const std::map<pid_t, Sample>& m) {
            const auto it = m.find(pid);
            return it != m.end() ? it->second.rss_kib / 1024 : -1.0;
        };
        p.at10 = mib(at10);
        p.at_end = mib(at_end);
        p.after = mib(after);
        if (const auto it = caught_up.find(pid); it != caught_up.end() && r.sent > 0) {
            p.cpu_us_per_frame = (it->second.cpu_s - s.cpu_s) * 1e6 / static_cast<double>(r.sent);
        }
        r.processes.push_back(p);
    }
    if (const auto w = x.wait_window("KX71R Vedo", 10s)) x.request_close(*w);
    app.wait_exit(30s);
    return r;
}

void print_round(int n, const Options& o, const Round& r) {
    std::printf("round %d, %s:\n", n, mode_name(r.mode).c_str());
    if (!r.ok) {
        std::printf("  failed: %s\n", r.failure.c_str());
        return;
    }
    std::printf("  frames sent %zu (%.0f/s), reached the page %.0f; the last one arrived %.1f s after the first, "
                "drawn %.0f ms later\n",
                r.sent, static_cast<double>(r.sent) / o.seconds, r.reached, r.received_ms / 1000, r.drawn_ms);
    std::printf("  %-34s %9s %9s %9s %12s %14s\n", "resident MiB", "at 10 s", "at end", "after", "growth", "CPU us/frame");
    double t10 = 0, tend = 0, tafter = 0, tcpu = 0;
    for (const auto& p : r.processes) {
        std::printf("  %-34s %9.1f %9.1f %9.1f %12.1f %14.1f\n", p.name.c_str(), p.at10, p.at_end, p.after,
                    p.at_end - p.at10, p.cpu_us_per_frame);
        t10 += p.at10;
        tend += p.at_end;
        tafter += p.after;
        tcpu += p.cpu_us_per_frame;
    }
    std::printf("  %-34s %9.1f %9.1f %9.1f %12.1f %14.1f\n", "all", t10, tend, tafter, tend - t10, tcpu);
    std::printf("  stalls over 50 ms: program's main loop %d (longest %.0f ms); page timer %d (longest %.0f ms); "
                "page animation frames %d (longest %.0f ms)\n",
                r.loop.count, r.loop.max_ms, r.timer.count, r.timer.max_ms, r.animation.count, r.animation.max_ms);
    std::printf("  bridge delivery handler: longest %.1f ms, mean %.2f ms\n", r.delivery_max_ms, r.delivery_mean_ms);
    // Each gap with what the probe saw run in it (ms since the flood's first
    // frame reached the page).
    std::printf("  longest page timer gaps: %s\n", r.page_top_stalls.c_str());
    std::printf("  longest animation-frame gaps: %s\n", r.animation_top_gaps.c_str());
    std::fflush(stdout);
}

// The figures a mode's medians are taken of.
struct Figures {
    std::vector<double> growth, after, web_cpu, loop_max, timer_max, animation_max, reached_share;
};

bool is_web_process(const std::string& name) { return name.rfind("WebKitWebProces", 0) == 0; }

void add(Figures& f, const Round& r) {
    if (!r.ok) return;
    double growth = 0, after = 0, web = 0;
    for (const auto& p : r.processes) {
        growth += p.at_end - p.at10;
        after += p.after;
        if (is_web_process(p.name)) web += p.cpu_us_per_frame;
    }
    f.growth.push_back(growth);
    f.after.push_back(after);
    f.web_cpu.push_back(web);
    f.loop_max.push_back(r.loop.max_ms);
    f.timer_max.push_back(r.timer.max_ms);
    f.animation_max.push_back(r.animation.max_ms);
    f.reached_share.push_back(r.sent > 0 ? r.reached / static_cast<double>(r.sent) : 0);
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s [--seconds S] [--rate FRAMES_PER_S] [--rounds N] [--modes off,on,default] "
                     "[--animation-loop on|off] [--program PATH]\n",
                     argv[0]);
        return 2;
    }
    const Options& o = *options;
    vedo::test::XServer x;
    const kx71r::testing::TempDir data_dir("kx71r-flood");
    const std::string data = data_dir.path().string();
    std::printf("flood of %.0f frames/s for %.0f s, %s\n", o.rate, o.seconds,
                std::filesystem::path(o.program).filename().c_str());
    std::map<std::string, Figures> figures;
    int n = 0;
    for (int round = 0; round < o.rounds; ++round) {
        for (const auto& mode : o.modes) {
            const Round r = run_round(o, mode, x, data);
            print_round(++n, o, r);
            add(figures[mode], r);
        }
    }
    // A column per mode, in the order asked for, and each later mode's ratio
    // to the first.
    std::printf("medians of %d round(s):%12s", o.rounds, "");
    for (const auto& mode : o.modes) std::printf("%20s", mode_name(mode).c_str());
    std::printf("\n");
    const auto row = [&](const char* what, std::vector<double> Figures::*field) {
        std::printf("  %-32s", what);
        for (const auto& mode : o.modes) std::printf("%20.2f", median(figures[mode].*field));
        const double first = median(figures[o.modes.front()].*field);
        for (std::size_t i = 1; i < o.modes.size(); ++i) {
            if (first != 0) {
                std::printf("   %s / %s %.2f", o.modes[i].c_str(), o.modes.front().c_str(),
                            median(figures[o.modes[i]].*field) / first);
            }
        }
        std::printf("\n");
    };
    row("growth 10 s to end, MiB", &Figures::growth);
    row("resident after, all, MiB", &Figures::after);
    row("web process CPU us/frame", &Figures::web_cpu);
    row("longest main-loop stall, ms", &Figures::loop_max);
    row("longest page timer gap, ms", &Figures::timer_max);
    row("longest animation-frame gap, ms", &Figures::animation_max);
    row("frames reached / sent", &Figures::reached_share);
    std::printf("goals: growth under 5 MiB between 10 s and the end of a 60 s flood; no stall over 50 ms\n");
    return 0;
}
