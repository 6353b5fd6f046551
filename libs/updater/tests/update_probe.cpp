// A small program that updates itself the way the real one does: it checks
// the feed named in its environment, downloads and installs the offered
// release archive, then restarts by executing its own path as it was at
// start. Built twice, with two versions, for the install-and-restart test.
// Every step is one line on standard output. Other tests install it as the
// new version of their program; with KX71R_PROBE_NOTE set, its first line
// with the arguments after it is also written to that file, where a test
// that cannot read the restarted program's output finds it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kx71r/updater/updater.hpp"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Recorded before anything can replace the file, as the shell does.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    say(std::string("running ") + KX71R_PROBE_VERSION);
    if (const char* note = std::getenv("KX71R_PROBE_NOTE")) {
        std::ofstream out(note, std::ios::trunc);
        out << "running " << KX71R_PROBE_VERSION;
        for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
        out << '\n';
    }
    const char* feed = std::getenv("KX71R_PROBE_FEED");
    const char* pubkey = std::getenv("KX71R_PROBE_PUBKEY");
    if (feed == nullptr || pubkey == nullptr || std::getenv("KX71R_PROBE_RESTARTED") != nullptr) return 0;

    kx71r::updater::Settings settings;
    settings.endpoints = {feed};
    settings.pubkey = pubkey;
    settings.current_version = KX71R_PROBE_VERSION;
    settings.archive_executable = "bin/update-probe";
    settings.release_name = "update-probe";
    kx71r::updater::Updater updater(settings);

    auto offer = updater.check();
    if (!offer) {
        say("check failed: " + offer.error());
        return 1;
    }
    if (!offer.value()) {
        say("offer null");
        return 0;
    }
    say("offer " + kx71r::updater::to_json(*offer.value()).dump());
    auto done = updater.download_and_install(
        offer.value()->handle, [](const kx71r::updater::DownloadEvent& e) { say("event " + to_json(e).dump()); });
    if (!done) {
        say("failed: " + done.error());
        return 1;
    }
    say("installed");
    updater.close(offer.value()->handle);

    ::setenv("KX71R_PROBE_RESTARTED", "1", 1);
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    ::execv(self.c_str(), args.data());
    say("restart failed");
    return 1;
}
