// The GTK 3 / WebKitGTK 4.1 window: window settings, the custom URI scheme
// that serves the carried page, navigation policy, the page bridge's native
// end, the facilities' page scripts, window events and the loop. Every
// GTK/WebKit callback body runs inside Impl::guard, so no C++ exception
// unwinds through the toolkit: a throw ends the loop and run() reports it.
#include "kx71r/shell/window.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "facilities.hpp"
#include "gpu_offer.hpp"
#include "kx71r/shell/restart.hpp"
#include "kx71r/version.hpp"
#include "page_delivery.hpp"
#include "page_scripts.hpp"

namespace kx71r::shell {
namespace {

// Items per page delivery: large enough that a burst of events costs few
// script calls, small enough that one call never holds the page for long.
constexpr std::size_t kBatchItems = 256;

template <class F>
GCallback callback(F* function) {
    return reinterpret_cast<GCallback>(function);
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void on_delivered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A page that is reloading or not yet loaded misses the batch; events are
    // then lost as a failed emission, and answers belong to a page that no
    // longer waits for them.
    if (error != nullptr) g_error_free(error);
    if (value != nullptr) g_object_unref(value);
}

std::string no_display_text() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool has_x11 = x11 != nullptr && *x11 != '\0';
    const bool has_wayland = wayland != nullptr && *wayland != '\0';
    if (!has_x11 && !has_wayland) return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    std::string text = "cannot open the display";
    if (has_wayland) text += std::string(" (WAYLAND_DISPLAY=") + wayland + ")";
    if (has_x11) text += std::string(" (DISPLAY=") + x11 + ")";
    return text;
}

}  // namespace

namespace detail {

void deliver_batch(WebKitWebView* view, const std::string& batch) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
    // The builder's result is floating and WebKit only reads it (it never
    // sinks it), so without this reference every batch, the whole JSON text,
    // would stay in memory for the life of the process.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
    // The batch travels as an argument value and is parsed by JSON.parse on
    // the page; it is never part of the script text.
    webkit_web_view_call_async_javascript_function(view, "__kx71rDeliver(batch);", -1, arguments,
                                                   detail::kBridgeWorldName, nullptr, nullptr,
                                                   on_delivered, nullptr);
    g_variant_unref(arguments);
}

}  // namespace detail

struct Shell::Impl {
    // What a drain needs on the main loop; lives as long as the Impl (drains
    // scheduled after it is gone find nothing to lock). view is null once
    // the window is destroyed.
    struct DrainTarget {
        std::shared_ptr<Channel> channel;
        WebKitWebView* view = nullptr;
        Impl* owner = nullptr;
    };

    ShellConfig config;
    std::string origin;
    std::shared_ptr<DrainTarget> target = std::make_shared<DrainTarget>();
    std::shared_ptr<Channel> channel;
    std::unique_ptr<Facilities> facilities;

    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    RunOutcome outcome;
    // The page's restart calls while a restart is under way; answered only
    // if it fails (resume).
    std::vector<std::shared_ptr<Resolver>> restart_calls;
    bool ran = false;
    bool have_geometry = false;
    GdkRectangle last_geometry{};

    explicit Impl(ShellConfig c) : config(std::move(c)) {
        origin = origin_of(config.scheme + "://" + config.host + "/");
        target->owner = this;
        std::weak_ptr<DrainTarget> weak = target;
        channel = std::make_shared<Channel>([weak] {
            // g_idle_add is safe from any thread and wakes the default context.
            g_idle_add_full(G_PRIORITY_DEFAULT, on_drain, new std::weak_ptr<DrainTarget>(weak),
                            free_weak_target);
        });
        target->channel = channel;
    }

    // Runs a callback body. A throw is the main thread failing: the first one
    // is kept, the loop ends, and run() hands it to the caller.
    template <class F>
    void guard(const char* where, F&& body) noexcept {
        try {
            body();
        } catch (...) {
            fail(where, std::current_exception());
        }
    }

    void fail(const char* where, std::exception_ptr error) noexcept {
        try {
            if (outcome.failure.empty()) outcome.failure = std::string(where) + " failed: " + describe(error);
        } catch (...) {
        }
        if (loop != nullptr) g_main_loop_quit(loop);
    }

    void log(LogLevel level, std::string_view message) const {
        if (level < config.log_level) return;
        if (config.log) {
            config.log(level, "kx71r_shell", message);
        } else if (level >= LogLevel::Warn) {
            std::fprintf(stderr, "kx71r shell: %.*s\n", static_cast<int>(message.size()), message.data());
        }
    }

    bool registered(Facility facility) const {
        for (Facility f : config.facilities) {
            if (f == facility) return true;
        }
        return false;
    }

    void window_event(const WindowEvent& event) {
        if (config.on_window_event) config.on_window_event(config.window.label, event);
    }

    // -- callbacks ---------------------------------------------------------

    static gboolean on_drain(gpointer data) {
        auto* weak = static_cast<std::weak_ptr<DrainTarget>*>(data);
        auto target = weak->lock();
        if (!target) return G_SOURCE_REMOVE;
        gboolean again = G_SOURCE_REMOVE;
        target->owner->guard("page delivery", [&] {
            const bool more = target->channel->drain(kBatchItems, [&](const std::string& batch) {
                if (target->view != nullptr) detail::deliver_batch(target->view, batch);
            });
            again = more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        });
        return again;
    }

    static void free_weak_target(gpointer data) { delete static_cast<std::weak_ptr<DrainTarget>*>(data); }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        bool finished = false;
        self->guard("asset request", [&] {
            const char* path = webkit_uri_scheme_request_get_path(request);
            static const AssetTable empty;
            const AssetTable& table = self->config.assets ? *self->config.assets : empty;
            AssetResponse r = serve_asset(table, path != nullptr ? path : "/", self->config.csp,
                                          self->config.window.page);
            const auto size = static_cast<gint64>(r.body.size());
            GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
            WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
            g_object_unref(stream);
            webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
            webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : r.headers) {
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            }
            webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            finished = true;
        });
        if (!finished) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "asset request failed");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        gboolean handled = FALSE;
        self->guard("navigation policy", [&] {
            if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return;  // WebKit's default
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri == nullptr) uri = "";
            handled = TRUE;
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_on_origin(uri, self->origin)) {
                webkit_policy_decision_use(decision);
                return;
            }
            // Nothing else loads in the window. The links the opener takes
            // were cancelled on the page by its script; what reaches here is
            // a plain navigation elsewhere (a link, a script, a dropped file),
            // which is simply not followed, or a request for a new window,
            // which the opener gets when the user asked for it.
            webkit_policy_decision_ignore(decision);
            const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && gesture && self->registered(Facility::Opener) &&
                !is_on_origin(uri, self->origin)) {
                self->open_externally(uri);
            }
        });
        return handled;
    }

    void open_externally(const char* uri) {
        if (!config.allow_open_url || !config.allow_open_url(uri)) {
            log(LogLevel::Warn, std::string("refused to open ") + uri);
            return;
        }
        facilities->open_url(uri, nullptr);
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->guard("page message", [&] {
            if (self->view == nullptr) return;
            const char* page_uri = webkit_web_view_get_uri(self->view);
            // The handler lives in a script world that only the top frame's
            // bridge script uses; the view's URI is that frame's address.
            if (page_uri == nullptr || !is_on_origin(page_uri, self->origin)) {
                self->log(LogLevel::Warn, "page message from a foreign origin refused");
                return;
            }
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            if (value == nullptr || !jsc_value_is_string(value)) {
                self->log(LogLevel::Warn, "page message that is not a string refused");
                return;
            }
            char* raw = jsc_value_to_string(value);
            std::string text(raw != nullptr ? raw : "");
            g_free(raw);
            auto parsed = parse_page_message(text);
            if (auto* refused = std::get_if<RefusedCall>(&parsed)) {
                if (refused->id) {
                    self->channel->answer(*refused->id, false, Json(refused->reason));
                } else {
                    self->log(LogLevel::Warn, "page message refused: " + refused->reason);
                }
                return;
            }
            self->handle_call(std::get<PageCall>(std::move(parsed)), origin_of(page_uri));
        });
    }

    // A throw here is left to guard(): the call stays unanswered and the
    // process ends, as for any failure on the main thread.
    void handle_call(PageCall call, const std::string& page_origin) {
        auto resolver = channel->resolver_for(call.id);
        if (auto name = split_shell_command(call.cmd)) {
            const ShellCommandCall shell_call{config.window.label, page_origin, page_origin == origin, name->module,
                                              name->command};
            if (!config.allow_shell_command || !config.allow_shell_command(shell_call)) {
                resolver->reject(Json("command " + call.cmd + " not allowed"));
                return;
            }
            facilities->handle(name->module, name->command, call.args, resolver);
            return;
        }
        const bool taken =
            config.on_command && config.on_command(Invocation{call.cmd, std::move(call.args), resolver});
        if (!taken) {
            resolver->reject(Json(config.command_not_found ? config.command_not_found(call.cmd)
                                                           : "Command " + call.cmd + " not found"));
        }
    }

    static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->guard("web process end", [&] {
            self->log(LogLevel::Error, reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed"
                                                                             : "web process ended");
        });
        return FALSE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->guard("window close request", [&] { self->window_event({WindowEventKind::CloseRequested}); });
        return FALSE;  // the window is then destroyed
    }

    static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->guard("window focus", [&] {
            self->window_event({event->in != 0 ? WindowEventKind::Focused : WindowEventKind::Unfocused});
        });
        return FALSE;
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->guard("window configure", [&] {
            const GdkRectangle now{event->x, event->y, event->width, event->height};
            const GdkRectangle before = self->last_geometry;
            const bool first = !self->have_geometry;
            self->have_geometry = true;
            self->last_geometry = now;
            if (first || now.x != before.x || now.y != before.y) {
                self->window_event({WindowEventKind::Moved, now.x, now.y, 0, 0});
            }
            if (first || now.width != before.width || now.height != before.height) {
                self->window_event({WindowEventKind::Resized, 0, 0, now.width, now.height});
            }
        });
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->channel->close();
        self->target->view = nullptr;
        self->view = nullptr;
        self->window = nullptr;
        self->guard("window destroyed", [&] { self->window_event({WindowEventKind::Destroyed}); });
        if (self->loop != nullptr) g_main_loop_quit(self->loop);
    }

    // -- construction ------------------------------------------------------

    std::string build_window() {
        const WindowSettings& w = config.window;
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(window);
        gtk_window_set_title(win, w.title.c_str());
        gtk_window_set_default_size(win, w.inner_size.width, w.inner_size.height);
        GdkGeometry hints{};
        int mask = 0;
        if (w.min_inner_size) {
            hints.min_width = w.min_inner_size->width;
            hints.min_height = w.min_inner_size->height;
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (w.max_inner_size) {
            hints.max_width = w.max_inner_size->width;
            hints.max_height = w.max_inner_size->height;
            mask |= GDK_HINT_MAX_SIZE;
        }
        if (mask != 0) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
        gtk_window_set_resizable(win, w.resizable ? TRUE : FALSE);
        gtk_window_set_deletable(win, w.closable ? TRUE : FALSE);
        gtk_window_set_decorated(win, w.decorations ? TRUE : FALSE);
        gtk_window_set_accept_focus(win, w.focus ? TRUE : FALSE);
        gtk_window_set_focus_on_map(win, w.focus ? TRUE : FALSE);
        gtk_window_set_keep_above(win, w.always_on_top ? TRUE : FALSE);
        gtk_window_set_keep_below(win, w.always_on_bottom ? TRUE : FALSE);
        gtk_window_set_skip_taskbar_hint(win, w.skip_taskbar ? TRUE : FALSE);
        gtk_window_set_skip_pager_hint(win, w.skip_taskbar ? TRUE : FALSE);
        if (w.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        if (w.visible_on_all_workspaces) gtk_window_stick(win);
        if (w.maximized) gtk_window_maximize(win);
        if (w.fullscreen) gtk_window_fullscreen(win);
        if (w.icon && w.icon->width > 0 && w.icon->height > 0 &&
            w.icon->rgba.size() == static_cast<std::size_t>(w.icon->width) * static_cast<std::size_t>(w.icon->height) * 4u) {
            GBytes* bytes = g_bytes_new_static(w.icon->rgba.data(), w.icon->rgba.size());
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, w.icon->width,
                                                          w.icon->height, w.icon->width * 4);
            g_bytes_unref(bytes);
            gtk_window_set_icon(win, pixbuf);
            g_object_unref(pixbuf);
        }
        g_signal_connect(window, "destroy", callback(&on_destroy), this);
        g_signal_connect(window, "delete-event", callback(&on_delete), this);
        g_signal_connect(window, "focus-in-event", callback(&on_focus), this);
        g_signal_connect(window, "focus-out-event", callback(&on_focus), this);
        g_signal_connect(window, "configure-event", callback(&on_configure), this);

        WebKitWebsiteDataManager* data_manager = nullptr;
        if (w.private_browsing) {
            data_manager = webkit_website_data_manager_new_ephemeral();
        } else if (!config.data_dir.empty()) {
            const std::string data = (config.data_dir / "webview").string();
            const std::string cache = (config.data_dir / "webview-cache").string();
            data_manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                           "base-cache-directory", cache.c_str(), nullptr);
        } else {
            data_manager = webkit_website_data_manager_new(nullptr);
        }
        context = webkit_web_context_new_with_website_data_manager(data_manager);
        g_object_unref(data_manager);
        webkit_web_context_register_uri_scheme(context, config.scheme.c_str(), on_scheme_request, this, nullptr);
        // WebKitGTK 2.46 and later keep a custom scheme's pages out of the
        // secure-context features and refuse their module scripts unless the
        // scheme is both secure and CORS-enabled.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, config.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.scheme.c_str());

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        g_signal_connect(content, (std::string("script-message-received::") + detail::kMessageHandlerName).c_str(),
                         callback(&on_script_message), this);
        if (!webkit_user_content_manager_register_script_message_handler_in_world(
                content, detail::kMessageHandlerName, detail::kBridgeWorldName)) {
            g_object_unref(content);
            return "cannot register the page message handler";
        }
        const auto add_script = [content](const char* source, const char* world) {
            WebKitUserScript* script =
                world == nullptr
                    ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                    : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                       nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        };
        add_script(detail::kPageBridgeWorldScript, detail::kBridgeWorldName);
        add_script(detail::kPageBridgeScript, nullptr);
        // The facilities' scripts follow the bridge they use, in the order
        // the facilities were registered.
        for (Facility f : config.facilities) {
            if (f == Facility::Opener) add_script(detail::kOpenerPageScript, nullptr);
            if (f == Facility::Dialog) add_script(detail::kDialogPageScript, nullptr);
        }

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, w.devtools ? TRUE : FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_javascript(settings, TRUE);
        // Accelerated compositing on a software GL doubles the web process's
        // memory and costs several times the CPU per drawn frame, with
        // nothing to show for it. A real GPU keeps WebKit's default, and
        // WebKit's own switch, when set, decides as it always has.
        if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") == nullptr && !offers_hardware_rendering()) {
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
        target->view = view;
        g_signal_connect(view, "decide-policy", callback(&on_decide_policy), this);
        g_signal_connect(view, "web-process-terminated", callback(&on_web_process_terminated), this);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

        const std::string uri = origin + (w.page.empty() || w.page.front() != '/' ? "/" + w.page : w.page);
        webkit_web_view_load_uri(view, uri.c_str());
        if (w.visible) gtk_widget_show_all(window);
        return {};
    }

    std::string make_facilities() {
        std::optional<UpdaterSettings> updater;
        if (registered(Facility::Updater)) {
            const Json empty = Json::object();
            const auto it = config.facility_settings.find("updater");
            auto read = read_updater_settings(it != config.facility_settings.end() ? *it : empty);
            if (const auto* error = std::get_if<ArgsError>(&read)) return "updater settings: " + error->text;
            updater = std::get<UpdaterSettings>(std::move(read));
        }
        facilities = std::make_unique<Facilities>(
            Facilities::Hooks{
                [this]() { return window != nullptr ? GTK_WINDOW(window) : nullptr; },
                [this](LogLevel level, std::string_view target_name, std::string_view message) {
                    if (level >= config.log_level && config.log) config.log(level, target_name, message);
                },
                [this](int code) { request_exit(code); },
                [this](std::shared_ptr<Resolver> call) { request_restart(std::move(call)); },
                [this](std::string_view uri) { return config.allow_open_url && config.allow_open_url(uri); },
                channel,
            },
            config.facilities, updater, config.version.empty() ? std::string(PRODUCT_VERSION) : config.version,
            // The file restart_process runs: an update is installed there.
            recorded_executable());
        return {};
    }

    void request_exit(int code) {
        outcome.exit_code = code;
        outcome.restart = false;
        restart_calls.clear();
        if (window != nullptr) gtk_widget_destroy(window);
    }

    // The window stays until the exec has replaced this process: should it
    // fail, the page is still there to be told (resume). The checks that
    // can be made beforehand refuse at once, before anything has changed.
    void request_restart(std::shared_ptr<Resolver> call) {
        if (auto refused = refuse_restart_target(recorded_executable())) {
            call->reject(Json(*refused));
            return;
        }
        restart_calls.push_back(std::move(call));
        outcome.restart = true;
        if (loop != nullptr) g_main_loop_quit(loop);
    }

    // Runs the loop until the window is gone or the page asks to exit or
    // restart; the page channel stays open while a restart is pending.
    RunOutcome run_loop() {
        if (window != nullptr && outcome.failure.empty() && !outcome.restart) g_main_loop_run(loop);
        if (!outcome.restart) channel->close();
        return outcome;
    }
};

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Shell::~Shell() {
    impl_->channel->close();
    if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
    if (impl_->context != nullptr) g_object_unref(impl_->context);
    if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

std::shared_ptr<AppHandle> Shell::app() const { return impl_->channel; }

void Shell::close_window() {
    if (impl_->window != nullptr) gtk_window_close(GTK_WINDOW(impl_->window));
}

std::string Shell::origin() const { return impl_->origin; }

RunOutcome Shell::run() {
    Impl& d = *impl_;
    if (d.ran) return RunOutcome{1, false, "the shell has already run", {}};
    d.ran = true;
    if (d.origin.empty()) return RunOutcome{1, false, "invalid scheme or host", {}};
    if (gtk_init_check(nullptr, nullptr) == FALSE) return RunOutcome{1, false, no_display_text(), {}};
    std::string error;
    try {
        error = d.make_facilities();
        if (error.empty()) error = d.build_window();
        if (error.empty() && d.window == nullptr) error = "cannot create the window";
        if (error.empty() && d.config.setup) {
            if (auto setup_error = d.config.setup()) error = "setup failed: " + *setup_error;
        }
    } catch (...) {
        error = "building the window failed: " + describe(std::current_exception());
    }
    if (!error.empty()) return RunOutcome{1, false, error, {}};
    d.loop = g_main_loop_new(nullptr, FALSE);
    // A failure or a close during setup has already ended the window.
    return d.run_loop();
}

RunOutcome Shell::resume(const std::string& restart_error) {
    Impl& d = *impl_;
    if (!d.outcome.restart) return RunOutcome{1, false, {}, "resume without a pending restart"};
    d.outcome.restart = false;
    for (auto& call : std::exchange(d.restart_calls, {})) call->reject(Json(restart_error));
    return d.run_loop();
}

void end_process(int code) noexcept {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace kx71r::shell
