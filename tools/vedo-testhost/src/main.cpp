// vedo-testhost: runs the real backend behind loopback HTTP so that the page
// and the backend can be tested without a window. Test-only; never installed.
// Signals are taken by sigwait on the main thread, so no handler runs in an
// arbitrary thread.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "event_hub.hpp"
#include "host_server.hpp"
#include "kx71r/ports.hpp"
#include "options.hpp"
#include "simulated_bootloader.hpp"
#include "update_commands.hpp"
#include "vedo/commands.hpp"
#include "vedo/entry_points.hpp"
#include "vedo/log.hpp"
#include "vedo/state.hpp"

namespace {

// What --tester makes port discovery see: each path as a tester's command
// port, in the order given, and nothing of the machine's own ports.
void list_only_testers(std::vector<std::string> paths) {
    kx71r::set_port_lister([paths = std::move(paths)]() -> kx71r::Result<std::vector<kx71r::RawPort>, kx71r::DeviceError> {
        std::vector<kx71r::RawPort> ports;
        for (const auto& path : paths) {
            kx71r::RawPort::Usb usb;
            usb.vid = kx71r::USB_VENDOR_ID;
            usb.pid = kx71r::USB_PRODUCT_ID;
            usb.interface = 2;
            ports.push_back({path, usb});
        }
        return ports;
    });
}

// Every device the backend opens waits `reply_timeout` for each confirmation.
void open_devices_with(std::chrono::milliseconds reply_timeout) {
    vedo::set_device_opener([reply_timeout](const std::string& port, kx71r::EventSink sink) {
        kx71r::LinkSettings settings;
        settings.reply_timeout = reply_timeout;
        return kx71r::Device::open(port, std::move(sink), std::move(settings));
    });
}

int run(const testhost::Options& options, const sigset_t& signals) {
    if (!options.testers.empty()) list_only_testers(options.testers);
    if (options.reply_timeout) open_devices_with(*options.reply_timeout);
    // Beside the program's log, under a name of its own: someone trying the
    // page by hand never finds the host's records in the program's log.
    // default_log_dir follows XDG_DATA_HOME, which the tests point at a
    // folder of their own.
    vedo::init_logging(vedo::default_log_dir(), "vedo-testhost");

    if (options.simulated_bootloader) testhost::carry_test_firmware_image();

    auto hub = std::make_shared<testhost::EventHub>();
    testhost::HostServer host(vedo::Backend{hub, std::make_shared<vedo::AppState>()}, hub, options.page_dir,
                              std::make_shared<testhost::UpdateCommands>(options, hub), options.simulated_bootloader,
                              options.event_delay, options.drop_stalled_after);

    const auto port = host.bind(options.listen);
    if (!port) {
        std::fprintf(stderr, "vedo-testhost: cannot listen on %s:%d\n", options.listen.url_host.c_str(),
                     options.listen.port);
        return 1;
    }

    bool serve_failed = false;
    std::thread serving([&] {
        if (!host.run()) {
            serve_failed = true;
            kill(getpid(), SIGTERM);  // wakes the sigwait below
        }
    });
    std::printf("listening on http://%s:%d\n", options.listen.url_host.c_str(), *port);
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&signals, &signal_number);

    host.stop();
    serving.join();
    host.close_backend();
    std::fflush(stdout);
    if (serve_failed) {
        std::fprintf(stderr, "vedo-testhost: the server stopped unexpectedly\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread exists, so every thread inherits the mask and
    // only the sigwait in run() receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that goes away mid-response must not end the process.
    signal(SIGPIPE, SIG_IGN);

    testhost::Options options;
    try {
        options = testhost::parse_options(
            std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
    } catch (const testhost::UsageError& e) {
        std::fprintf(stderr, "vedo-testhost: %s\n%s", e.what(), testhost::USAGE);
        return testhost::USAGE_EXIT_CODE;
    }
    if (options.help) {
        std::fputs(testhost::USAGE, stdout);
        return 0;
    }

    try {
        return run(options, signals);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vedo-testhost: %s\n", e.what());
        return 1;
    }
}
