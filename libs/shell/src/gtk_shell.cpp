// The GTK 3 / WebKitGTK 4.1 window: window settings, the custom URI scheme
// that serves the carried page, navigation policy, the page bridge's native
// end and the loop. Every GTK/WebKit callback body runs inside guarded(), so
// no C++ exception unwinds through the toolkit.
#include "kx71r/shell/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <unistd.h>
#include <utility>
#include <vector>

#include "facilities.hpp"
#include "page_scripts.hpp"

namespace kx71r::shell {
namespace {

// Items per page delivery: large enough that a burst of events costs few
// script calls, small enough that one call never holds the page for long.
constexpr std::size_t kBatchItems = 256;

template <class F>
void guarded(const char* where, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kx71r shell: %s failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "kx71r shell: %s failed\n", where);
    }
}

template <class F>
GCallback callback(F* function) {
    return reinterpret_cast<GCallback>(function);
}

// What a drain needs on the main loop; outlives neither the Shell nor the
// window (view becomes null when the window is destroyed).
struct DrainTarget {
    std::shared_ptr<Channel> channel;
    WebKitWebView* view = nullptr;
};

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

void deliver_batch(WebKitWebView* view, const std::string& batch) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
    // The batch travels as an argument value and is parsed by JSON.parse on
    // the page; it is never part of the script text.
    webkit_web_view_call_async_javascript_function(view, "__kx71rDeliver(batch);", -1,
                                                   g_variant_builder_end(&builder),
                                                   detail::kBridgeWorldName, nullptr, nullptr,
                                                   on_delivered, nullptr);
}

gboolean on_drain(gpointer data) {
    auto* weak = static_cast<std::weak_ptr<DrainTarget>*>(data);
    gboolean again = G_SOURCE_REMOVE;
    guarded("page delivery", [&] {
        auto target = weak->lock();
        if (!target) return;
        const bool more = target->channel->drain(kBatchItems, [&](const std::string& batch) {
            if (target->view != nullptr) deliver_batch(target->view, batch);
        });
        again = more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    });
    return again;
}

void free_weak_target(gpointer data) { delete static_cast<std::weak_ptr<DrainTarget>*>(data); }

}  // namespace

struct Shell::Impl {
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
    bool ran = false;

    explicit Impl(ShellConfig c) : config(std::move(c)) {
        origin = origin_of(config.scheme + "://" + config.host + "/");
        std::weak_ptr<DrainTarget> weak = target;
        channel = std::make_shared<Channel>([weak] {
            // g_idle_add is safe from any thread and wakes the default context.
            g_idle_add_full(G_PRIORITY_DEFAULT, on_drain, new std::weak_ptr<DrainTarget>(weak),
                            free_weak_target);
        });
        target->channel = channel;
    }

    void log(LogLevel level, std::string_view message) const {
        if (config.log) {
            config.log(level, "kx71r_shell", message);
        } else if (level >= LogLevel::Warn) {
            std::fprintf(stderr, "kx71r shell: %.*s\n", static_cast<int>(message.size()), message.data());
        }
    }

    void open_externally(const char* uri) {
        if (!config.allow_open_url || !config.allow_open_url(uri)) {
            log(LogLevel::Warn, std::string("refused to open ") + uri);
            return;
        }
        facilities->open_url(uri, nullptr);
    }

    // -- callbacks ---------------------------------------------------------

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        bool finished = false;
        guarded("asset request", [&] {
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
        guarded("navigation policy", [&] {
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
            // Anything else never loads in the window: a link the user
            // clicked, or a new window the page asked for on a user gesture,
            // goes to the system's handler; a dropped file (a file: navigation)
            // and everything else is simply not followed.
            const bool clicked =
                webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
            const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
            webkit_policy_decision_ignore(decision);
            if ((clicked || (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && gesture)) &&
                !is_on_origin(uri, self->origin)) {
                self->open_externally(uri);
            }
        });
        return handled;
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        guarded("page message", [&] {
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
            self->handle_call(std::get<PageCall>(std::move(parsed)));
        });
    }

    void handle_call(PageCall call) {
        auto resolver = channel->resolver_for(call.id);
        try {
            if (auto name = split_shell_command(call.cmd)) {
                const bool allowed =
                    config.allow_shell_command &&
                    config.allow_shell_command(config.window.label, name->module, name->command);
                if (!allowed) {
                    resolver->reject(Json("command " + call.cmd + " not allowed"));
                    return;
                }
                facilities->handle(name->module, name->command, call.args, resolver);
                return;
            }
            const bool taken =
                config.on_command && config.on_command(vedo::Invocation{call.cmd, std::move(call.args), resolver});
            if (!taken) {
                resolver->reject(Json(config.command_not_found ? config.command_not_found(call.cmd)
                                                               : "Command " + call.cmd + " not found"));
            }
        } catch (const std::exception& e) {
            // The page still gets an answer; a resolver already answered
            // ignores this one.
            log(LogLevel::Error, "command " + call.cmd + " failed: " + e.what());
            resolver->reject(Json(std::string(e.what())));
        }
    }

    static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
        auto* self = static_cast<Impl*>(data);
        guarded("web process end", [&] {
            self->log(LogLevel::Error, reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed"
                                                                             : "web process ended");
        });
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        guarded("window destroyed", [&] {
            self->channel->close();
            self->target->view = nullptr;
            self->view = nullptr;
            self->window = nullptr;
            if (self->config.on_window_destroyed) self->config.on_window_destroyed();
        });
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
        WebKitUserScript* page_script =
            webkit_user_script_new(detail::kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        WebKitUserScript* world_script = webkit_user_script_new_for_world(
            detail::kPageBridgeWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, detail::kBridgeWorldName, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, world_script);
        webkit_user_content_manager_add_script(content, page_script);
        webkit_user_script_unref(world_script);
        webkit_user_script_unref(page_script);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, w.devtools ? TRUE : FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_javascript(settings, TRUE);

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

    void request_exit(int code, bool restart) {
        outcome.exit_code = code;
        outcome.restart = restart;
        if (window != nullptr) gtk_widget_destroy(window);
    }
};

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Shell::~Shell() {
    impl_->channel->close();
    if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
    if (impl_->context != nullptr) g_object_unref(impl_->context);
    if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

std::shared_ptr<vedo::AppHandle> Shell::app() const { return impl_->channel; }

void Shell::close_window() {
    if (impl_->window != nullptr) gtk_window_close(GTK_WINDOW(impl_->window));
}

std::string Shell::origin() const { return impl_->origin; }

RunOutcome Shell::run() {
    Impl& d = *impl_;
    if (d.ran) return RunOutcome{1, false, "the shell has already run"};
    d.ran = true;
    if (d.origin.empty()) return RunOutcome{1, false, "invalid scheme or host"};
    if (gtk_init_check(nullptr, nullptr) == FALSE) return RunOutcome{1, false, "cannot open the display"};
    d.facilities = std::make_unique<Facilities>(Facilities::Hooks{
        [&d]() { return d.window != nullptr ? GTK_WINDOW(d.window) : nullptr; },
        [&d](LogLevel level, std::string_view target, std::string_view message) {
            if (d.config.log) d.config.log(level, target, message);
        },
        [&d](int code, bool restart) { d.request_exit(code, restart); },
        [&d](std::string_view uri) { return d.config.allow_open_url && d.config.allow_open_url(uri); },
    });
    std::string error;
    guarded("window creation", [&] { error = d.build_window(); });
    if (!error.empty() || d.window == nullptr) {
        return RunOutcome{1, false, error.empty() ? "cannot create the window" : error};
    }
    d.loop = g_main_loop_new(nullptr, FALSE);
    if (d.config.on_ready) guarded("ready hook", [&] { d.config.on_ready(); });
    if (d.window != nullptr) g_main_loop_run(d.loop);
    d.channel->close();
    return d.outcome;
}

std::string restart_process() {
    gchar* raw = nullptr;
    gsize length = 0;
    if (g_file_get_contents("/proc/self/cmdline", &raw, &length, nullptr) == FALSE) {
        return "cannot read the process arguments";
    }
    const std::string all(raw, length);
    g_free(raw);
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (args.empty()) return "cannot read the process arguments";
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    return std::string("cannot restart: ") + g_strerror(errno);
}

}  // namespace kx71r::shell
