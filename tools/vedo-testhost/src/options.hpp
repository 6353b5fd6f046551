// The command line of vedo-testhost. Refuses every listen address that is not
// a numeric loopback address, so the host can never be reached from outside
// the machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace testhost {

inline constexpr int USAGE_EXIT_CODE = 2;

inline constexpr const char* USAGE =
    "usage: vedo-testhost --listen 127.0.0.1:PORT [--tester PATH]... [--page DIR]\n"
    "                     [--simulated-bootloader] [--event-delay MS] [--drop-stalled-after MS]\n"
    "                     [--reply-timeout MS]\n"
    "                     [--update-endpoint URL... --update-pubkey TEXT --update-target PATH\n"
    "                      [--update-current-version V]]\n"
    "  --listen ADDR:PORT  loopback address (127.x.x.x or [::1]); PORT 0 picks a free port\n"
    "  --tester PATH       list PATH as a tester port instead of the machine's ports (repeatable)\n"
    "  --page DIR          serve the built page from DIR at /\n"
    "  --simulated-bootloader\n"
    "                      carry a test firmware image; POST /test/bootloader with {\"path\":P}\n"
    "                      then makes a simulated tester bootloader appear on USB HID at P\n"
    "                      (the host never sees the machine's own HID devices in any case)\n"
    "  --event-delay MS    every event stream writes its events at least MS milliseconds late\n"
    "                      while answers go at once (0 to 60000; tests of the page's order)\n"
    "  --drop-stalled-after MS\n"
    "                      end an event stream whose client has taken nothing for MS milliseconds\n"
    "                      (1 to 86400000; default 30000), and log that it was dropped\n"
    "  --reply-timeout MS  how long each request to a tester waits for its confirmation, the\n"
    "                      connect's identify included (1 to 86400000; default 500, the program's)\n"
    "  --update-endpoint URL\n"
    "                      the update manifest's address (repeatable, tried in order); https, or\n"
    "                      http to a loopback address; without it the updater commands refuse\n"
    "  --update-pubkey TEXT\n"
    "                      base64 of the minisign public-key file that verifies packages\n"
    "  --update-target PATH\n"
    "                      the file an install replaces (never the test host itself)\n"
    "  --update-current-version V\n"
    "                      the running version the feed is compared with (default: the program's)\n"
    "  GET /test/restarts answers how many process restarts the page has asked for and the host\n"
    "                      did not refuse (a missing or not executable --update-target is refused)\n"
    "The host logs to standard output and to vedo-testhost.log beside the program's log, in\n"
    "$XDG_DATA_HOME/com.tessolux.kx71r-vedo/logs (~/.local/share/... without it).\n";

// The message is meant for standard error, followed by USAGE.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ListenAddress {
    std::string host;      // as the socket layer takes it: "127.0.0.1", "::1"
    std::string url_host;  // as a URL writes it: "127.0.0.1", "[::1]"
    int port = 0;
};

struct Options {
    bool help = false;
    ListenAddress listen;
    std::vector<std::string> testers;
    std::optional<std::filesystem::path> page_dir;
    bool simulated_bootloader = false;
    std::chrono::milliseconds event_delay{0};
    // How long an event stream's write may wait for its client to take
    // anything before the stream is dropped.
    std::chrono::milliseconds drop_stalled_after{30000};
    // The device link's wait for a confirmation; the program's own unless
    // given (a test whose simulated tester answers from a process it holds
    // up sets it beyond its own waits).
    std::optional<std::chrono::milliseconds> reply_timeout;
    // The application updater; off without an endpoint.
    std::vector<std::string> update_endpoints;
    std::string update_pubkey;
    std::string update_current_version;  // the program's version unless given
    std::filesystem::path update_target;
};

// Throws UsageError.
ListenAddress parse_listen_address(const std::string& text);

// The arguments after the program name. Throws UsageError.
Options parse_options(std::span<const char* const> args);

}  // namespace testhost
