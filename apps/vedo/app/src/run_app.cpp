// run_app: configures the shell (its five facilities in order, the managed
// state, the hooks), has the application context built on a thread of its
// own, builds the window and runs the event loop until the window is gone.
// Writes no log record of its own.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kx71r/shell/restart.hpp"
#include "kx71r/shell/window.hpp"
#include "vedo/app.hpp"
#include "vedo/identity.hpp"
#include "vedo/log.hpp"
#include "vedo/stack_overflow.hpp"
#include "vedo/state.hpp"

namespace vedo {

namespace {

constexpr const char* CONTEXT_THREAD_NAME = "gen-context";

// The result cell that run_app and the context thread share.
struct ContextCell {
    kx71r::shell::CarriedAssets assets;
    std::optional<AppContext> context;
    std::string failure;  // set when building the context threw
};

void* context_thread(void* raw) {
    // Takes over the creator's share of the cell.
    std::unique_ptr<std::shared_ptr<ContextCell>> share(static_cast<std::shared_ptr<ContextCell>*>(raw));
    ContextCell& cell = **share;
    ::pthread_setname_np(::pthread_self(), CONTEXT_THREAD_NAME);
    register_thread_for_overflow_report(CONTEXT_THREAD_NAME, STACK_GUARANTEE);
    try {
        cell.context.emplace(context_thread_main(cell.assets));
    } catch (const std::exception& e) {
        cell.failure = e.what();
    } catch (...) {
        cell.failure = "unknown exception";
    }
    return nullptr;
}

// Builds the context on a thread with CONTEXT_STACK_SIZE of stack and waits
// for it at once.
AppContext build_context_on_thread(kx71r::shell::CarriedAssets assets) {
    auto cell = std::make_shared<ContextCell>();
    cell->assets = assets;
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    int error = ::pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE);
    pthread_t thread{};
    auto* share = new std::shared_ptr<ContextCell>(cell);
    if (error == 0) error = ::pthread_create(&thread, &attr, context_thread, share);
    ::pthread_attr_destroy(&attr);
    if (error != 0) {
        delete share;
        panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    }
    ::pthread_join(thread, nullptr);
    if (!cell->context) {
        std::fprintf(stderr, "the generated context panicked during its creation: %s\n", cell->failure.c_str());
        kx71r::shell::end_process(PANIC_EXIT_STATUS);
    }
    return std::move(*cell->context);
}

LogLevel to_log_level(kx71r::shell::LogLevel level) {
    switch (level) {
        case kx71r::shell::LogLevel::Trace: return LogLevel::Trace;
        case kx71r::shell::LogLevel::Debug: return LogLevel::Debug;
        case kx71r::shell::LogLevel::Info: return LogLevel::Info;
        case kx71r::shell::LogLevel::Warn: return LogLevel::Warn;
        case kx71r::shell::LogLevel::Error: return LogLevel::Error;
    }
    return LogLevel::Error;
}

// The application's folder of local application data; the log folder and
// the webview's data (local storage) lie in it.
std::filesystem::path app_data_dir() { return default_log_dir().parent_path(); }

void register_facility(kx71r::shell::ShellConfig& config, kx71r::shell::Facility facility) {
    if (facility == kx71r::shell::Facility::Log) {
        init_logging(default_log_dir());
        config.log_level = kx71r::shell::LogLevel::Info;
        config.log = [](kx71r::shell::LogLevel level, std::string_view target, std::string_view message) {
            log_record(to_log_level(level), target, message);
        };
    }
    config.facilities.push_back(facility);
}

}  // namespace

AppContext context_thread_main(kx71r::shell::CarriedAssets assets) { return build_app_context(assets); }

std::optional<std::string> setup_hook(const Backend&) { return std::nullopt; }

void window_event_handler(const Backend& backend, std::string_view, const kx71r::shell::WindowEvent& event) {
    if (event.kind != kx71r::shell::WindowEventKind::Destroyed) return;
    if (!backend.state) panic("the application state is not managed");
    on_window_destroyed(backend);
}

void run_app_with(StartOptions options) {
    // 1. The shell's builder with its standing values (scheme, host, the
    // window's defaults).
    kx71r::shell::ShellConfig config;

    // 2. The facilities, in this order.
    using kx71r::shell::Facility;
    for (Facility f : {Facility::Log, Facility::Opener, Facility::Dialog, Facility::Updater, Facility::Process}) {
        register_facility(config, f);
    }

    // 3. The managed state. The application handle is the shell's page
    // channel, known once the shell exists (step 6); every hook below runs
    // after that.
    auto backend = std::make_shared<Backend>();
    backend->state = std::make_shared<AppState>();

    // 4. The hooks.
    config.setup = [backend] { return setup_hook(*backend); };
    config.on_command = [backend, test = options.test_commands](Invocation invocation) {
        if (test && test(*backend, invocation)) return true;
        return dispatch_command(*backend, std::move(invocation));
    };
    config.command_not_found = [](std::string_view name) { return command_not_found_text(name); };
    config.on_window_event = [backend, after = options.after_window_destroyed](
                                 std::string_view window, const kx71r::shell::WindowEvent& event) {
        window_event_handler(*backend, window, event);
        if (after && event.kind == kx71r::shell::WindowEventKind::Destroyed) after();
    };

    // 5. The application context, built on its own thread.
    auto context = std::make_shared<const AppContext>(build_context_on_thread(options.page));

    // 6. The application from the builder and the context.
    config.window = context->window;
    config.csp = context->csp;
    config.assets = std::make_shared<kx71r::shell::AssetTable>(context->assets.files);
    config.facility_settings = context->facility_settings;
    config.data_dir = app_data_dir();
    config.allow_shell_command = [context](const kx71r::shell::ShellCommandCall& call) {
        return command_allowed(context->permissions, call);
    };
    config.allow_open_url = [context](std::string_view url) { return url_allowed(context->permissions, url); };
    kx71r::shell::Shell shell(std::move(config));
    backend->app = shell.app();

    // 7. The event loop, until the window is gone.
    kx71r::shell::RunOutcome outcome = shell.run();
    if (!outcome.error.empty()) panic("error while running " + std::string(PRODUCT_NAME) + ": " + outcome.error);
    while (outcome.failure.empty() && outcome.restart) {
        // Nothing is shut down first: the exec itself ends the window, the
        // tester's port (its lock goes with it) and every thread, and a
        // failed exec leaves all of them as the page last saw them, so the
        // page can show the error and the user work on.
        const std::string error = kx71r::shell::restart_process();
        outcome = shell.resume(error);
    }
    if (!outcome.failure.empty()) panic(outcome.failure);
    kx71r::shell::end_process(outcome.exit_code);
}

}  // namespace vedo
