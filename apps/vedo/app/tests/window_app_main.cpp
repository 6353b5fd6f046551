// A test build of the program: the same start-up and window around the page
// given at build time (the probe page or the real page), with test commands
// the pages may call and lines on standard error that the window tests read:
//   INVOKE <name> <CLOCK_MONOTONIC ns>   every application command, first seen
//   PROBE-REPORT <json>                   probe_report's argument
//   PROBE-READERS <n>                     reader threads when it was reported
//   PROBE-CONFIRM <json>                  probe_confirm's argument
//   READERS-AFTER-CLOSE <n>               reader threads once the window is gone
//   START-FDS <fd> ...                    descriptors above 2 open at main()
// probe_port answers the simulated tester's port from KX71R_TEST_PORT, or
// null; probe_mode the value of KX71R_TEST_MODE; probe_throw throws;
// probe_break_program replaces this program's file, a copy the test made and
// named in KX71R_TEST_PROGRAM_COPY, with nothing ({as: "missing"}) or with
// an executable file that is no program ({as: "text"}).
// A build with VEDO_MAIN_LOOP_HEARTBEAT also writes the main loop's stalls
// (main_loop_heartbeat.hpp) when KX71R_TEST_HEARTBEAT is set.
#include <dirent.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kx71r/device.hpp"
#include "kx71r/shell/window.hpp"
#include "vedo/app.hpp"

#ifdef VEDO_MAIN_LOOP_HEARTBEAT
#include "main_loop_heartbeat.hpp"
#endif

namespace {

std::string test_port() {
    const char* port = std::getenv("KX71R_TEST_PORT");
    return port != nullptr ? port : "";
}

void line(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct ThreadName {
    std::string tid;
    std::string name;
};

// Every thread of this process with its name.
std::vector<ThreadName> thread_names() {
    std::vector<ThreadName> out;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            ThreadName thread{entry->d_name, ""};
            std::getline(comm, thread.name);
            out.push_back(std::move(thread));
        }
        ::closedir(dir);
    }
    return out;
}

// Every thread as "tid:name", for a report when a reader thread is found
// where none should be.
std::string thread_list() {
    std::string out;
    for (const auto& thread : thread_names()) out += " " + thread.tid + ":" + thread.name;
    return out;
}

// Threads of this process named as the device link names a port's reader.
int reader_threads() {
    const std::string port = test_port();
    if (port.empty()) return 0;
    const std::string name = kx71r::Device::reader_system_thread_name(port);
    int count = 0;
    for (const auto& thread : thread_names()) count += thread.name == name ? 1 : 0;
    return count;
}

// Reader threads once the device is closed. The kernel wakes a thread's
// joiner before it takes the thread out of /proc/self/task, so a reader
// that close() has joined may still be listed for a moment (longer on a
// loaded machine): look again until none is listed; one still listed after
// five seconds has not ended.
int reader_threads_after_close() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int readers = reader_threads();
    while (readers != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        readers = reader_threads();
    }
    return readers;
}

std::string argument_text(const kx71r::shell::Invocation& invocation) {
    const auto* args = std::get_if<kx71r::shell::Json>(&invocation.body);
    return args != nullptr ? kx71r::shell::dump_compact(*args) : "null";
}

// Never the build's own program: only the copy the test named.
std::string break_program(const kx71r::shell::Invocation& invocation) {
    namespace fs = std::filesystem;
    const char* copy = std::getenv("KX71R_TEST_PROGRAM_COPY");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    if (copy == nullptr || self != fs::path(copy)) return "this program is not the test's copy";
    const auto* args = std::get_if<kx71r::shell::Json>(&invocation.body);
    const std::string as = args != nullptr && args->contains("as") ? args->at("as").get<std::string>() : "";
    fs::remove(self);
    if (as == "text") {
        std::ofstream(self) << "not a program\n";
        fs::permissions(self, fs::perms::owner_all);
    }
    return "";
}

bool test_commands(const vedo::Backend&, kx71r::shell::Invocation& invocation) {
    line("INVOKE " + invocation.name + " " + std::to_string(monotonic_ns()));
    if (invocation.name == "probe_port") {
        const std::string port = test_port();
        invocation.resolver->resolve(port.empty() ? kx71r::shell::Json(nullptr) : kx71r::shell::Json(port));
        return true;
    }
    if (invocation.name == "probe_report") {
        line("PROBE-REPORT " + argument_text(invocation));
        line("PROBE-READERS " + std::to_string(reader_threads()));
        invocation.resolver->resolve(nullptr);
        return true;
    }
    if (invocation.name == "probe_mode") {
        const char* mode = std::getenv("KX71R_TEST_MODE");
        invocation.resolver->resolve(kx71r::shell::Json(mode != nullptr ? mode : ""));
        return true;
    }
    if (invocation.name == "probe_throw") throw std::runtime_error("probe failure");
    if (invocation.name == "probe_break_program") {
        const std::string refused = break_program(invocation);
        if (refused.empty()) {
            invocation.resolver->resolve(nullptr);
        } else {
            invocation.resolver->reject(kx71r::shell::Json(refused));
        }
        return true;
    }
    if (invocation.name == "probe_confirm") {
        line("PROBE-CONFIRM " + argument_text(invocation));
        invocation.resolver->resolve(nullptr);
        return true;
    }
    return false;
}

void body() {
#ifdef VEDO_MAIN_LOOP_HEARTBEAT
    vedo::test::start_main_loop_heartbeat();
#endif
    vedo::run_app_with(vedo::StartOptions{vedo::carried_page(), test_commands,
                                          [] {
                                              const int readers = reader_threads_after_close();
                                              line("READERS-AFTER-CLOSE " + std::to_string(readers));
                                              if (readers != 0) line("THREADS" + thread_list());
                                          }});
}

// What a fresh process image holds besides standard input, output and error
// (nothing, unless a restart let descriptors through).
std::string open_descriptors() {
    std::string out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "?";
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) out += ' ' + std::to_string(fd);
    }
    ::closedir(dir);
    return out;
}

}  // namespace

int main() {
    line("START-FDS" + open_descriptors());
    kx71r::shell::end_process(vedo::process_entry_with(&body));
}
