// The shell's own commands on GTK: dialogs answer asynchronously from their
// response signal (the loop keeps running meanwhile); a dialog that goes away
// without a response answers as cancelled. Callbacks catch everything.
#include "facilities.hpp"

#include <pthread.h>

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "kx71r/thread_start.hpp"
#include "kx71r/shell/restart.hpp"

namespace kx71r::shell {
namespace {

// Serves the page's shell commands by module and command name, and reports results through the
// call's Resolver. handle reads the arguments, rejects bad ones, and either answers at once or
// passes the resolver on to a dialog, a URI launch or the updater's thread, which answer later.
// For the GTK and GIO callbacks the resolver travels in a heap object passed as user data, which
// the receiving side frees. The updater's work runs on a detached thread and captures what it
// needs instead of the Facilities object, so it can outlast that object.
constexpr const char* UPDATER_THREAD_NAME = "kx71r-updater";

// GObject stores handlers under one generic function type and calls them with the signal's real
// arguments, so the function given here must have exactly that signal's signature.
template <class F>
GCallback callback(F* function) {
    return reinterpret_cast<GCallback>(function);
}

// Owned by a dialog's response handler; freed when the handler goes (the
// dialog is destroyed). An unanswered resolver then answers "cancelled".
struct PendingDialog {
    std::shared_ptr<Resolver> resolver;
    // The answer for a dialog that ends without a response: false for a message dialog, null for a
    // file dialog.
    Json cancelled;
    bool multiple = false;
};

// Runs after an answered dialog too. The resolve here is then a second answer, which has no
// effect, so no flag is needed to tell the two cases apart.
void free_pending(gpointer data, GClosure*) {
    auto* pending = static_cast<PendingDialog*>(data);
    try {
        pending->resolver->resolve(pending->cancelled);
    } catch (...) {
    }
    delete pending;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    try {
        // Any other response counts as false, including Cancel, No and closing the dialog by its
        // window button.
        pending->resolver->resolve(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
    } catch (...) {
    }
    // Must come after the answer: destroying the dialog runs free_pending, which would settle the
    // call as cancelled and delete pending.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Answers null unless the user accepted. An accepted choice is an array of paths if several were
// allowed, even when one was picked, and otherwise a single string.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    try {
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            Json list = Json::array();
            for (GSList* it = files; it != nullptr; it = it->next) {
                list.push_back(std::string(static_cast<const char*>(it->data)));
            }
            // The caller owns both the list and its strings; they were copied into the JSON array
            // above.
            g_slist_free_full(files, g_free);
            if (pending->multiple) {
                answer = std::move(list);
            } else if (!list.empty()) {
                answer = list.front();
            }
        }
        pending->resolver->resolve(std::move(answer));
    } catch (...) {
    }
    // Drops the last reference; the handler's data goes with the dialog.
    g_object_unref(dialog);
}

// Receives the heap-held shared_ptr made by open_url and deletes it on the way out, whether the
// launch worked or not.
void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    auto* resolver = static_cast<std::shared_ptr<Resolver>*>(data);
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri_finish(result, &error) != FALSE;
    try {
        if (*resolver) {
            if (ok) {
                (*resolver)->resolve(nullptr);
            } else {
                (*resolver)->reject(Json(std::string(error != nullptr ? error->message : "cannot open")));
            }
        }
    } catch (...) {
    }
    // Freed only after the message has been copied into the answer.
    if (error != nullptr) g_error_free(error);
    delete resolver;
}

// Call this only from inside a catch block: the bare throw rethrows the exception being handled,
// and with none active it would end the process.
std::string describe_current(const char* what) {
    try {
        throw;
    } catch (const std::exception& e) {
        return std::string(what) + ": " + e.what();
    } catch (...) {
        return what;
    }
}

// Rejects the call itself when the arguments were bad, so the caller just returns. After a false
// result the variant holds the parsed value and std::get cannot throw.
template <class T>
bool failed(const ArgsResult<T>& r, const std::shared_ptr<Resolver>& resolver) {
    if (const auto* error = std::get_if<ArgsError>(&r)) {
        resolver->reject(Json(error->text));
        return true;
    }
    return false;
}

}  // namespace

bool Facilities::registered(std::string_view module) const noexcept {
    for (Facility f : registered_) {
        if (facility_name(f) == module) return true;
    }
    return false;
}

void Facilities::handle(std::string_view module, std::string_view command, const Json& args,
                        const std::shared_ptr<Resolver>& resolver) {
    const auto not_found = [&] {
        resolver->reject(Json("Command " + std::string(module) + "|" + std::string(command) + " not found"));
    };
    // window and resources are handled before the registration test, so their close commands work
    // even when those modules are not registered.
    if (module == "window") {
        if (command != "close") return not_found();
        // With no window there is nothing to close, and the call still succeeds.
        if (GtkWindow* window = hooks_.parent ? hooks_.parent() : nullptr) gtk_window_close(window);
        resolver->resolve(nullptr);
        return;
    }
    if (module == "resources") {
        // The updater's offers are the only resources the shell hands out.
        if (command != "close") return not_found();
        auto r = read_handle_args(args);
        if (failed(r, resolver)) return;
        const auto handle = std::get<std::uint32_t>(r);
        // Without updater settings there is no updater, so any handle is rejected.
        if (!updater_ || !updater_->close(handle)) {
            resolver->reject(Json("no resource with handle " + std::to_string(handle)));
            return;
        }
        resolver->resolve(nullptr);
        return;
    }
    // An unregistered module gets the same text as an unknown command, so the page cannot tell
    // them apart.
    if (!registered(module)) return not_found();
    if (module == "log" && command == "log") {
        auto r = read_log_args(args);
        if (failed(r, resolver)) return;
        const auto& record = std::get<LogArgs>(r);
        if (hooks_.log) hooks_.log(record.level, record.target, record.message);
        resolver->resolve(nullptr);
    } else if (module == "opener" && command == "open_url") {
        auto r = read_open_url_args(args);
        if (failed(r, resolver)) return;
        const auto& url = std::get<std::string>(r);
        // Without the hook every URL is refused; opening needs an explicit yes.
        if (!hooks_.allow_open_url || !hooks_.allow_open_url(url)) {
            resolver->reject(Json("not allowed to open " + url));
            return;
        }
        open_url(url.c_str(), resolver);
    } else if (module == "dialog" && command == "message") {
        auto r = read_message_dialog_args(args);
        if (failed(r, resolver)) return;
        message_dialog(std::get<MessageDialogArgs>(r), resolver);
    } else if (module == "dialog" && (command == "open" || command == "save")) {
        auto r = read_file_dialog_args(args);
        if (failed(r, resolver)) return;
        file_dialog(std::get<FileDialogArgs>(r), command == "save", resolver);
    } else if (module == "updater" && (command == "check" || command == "download_and_install")) {
        updater_command(command, args, resolver);
    } else if (module == "process" && command == "exit") {
        auto r = read_exit_args(args);
        if (failed(r, resolver)) return;
        // Answered before the hook runs, because exiting may leave no later chance to do so.
        resolver->resolve(nullptr);
        if (hooks_.exit) hooks_.exit(std::get<int>(r));
    } else if (module == "process" && command == "restart") {
        if (hooks_.restart) {
            // The hook takes over the resolver and with it the duty to answer.
            hooks_.restart(resolver);
        } else {
            resolver->reject(Json(std::string(RESTART_NOT_RECORDED)));
        }
    } else {
        not_found();
    }
}

Facilities::Facilities(Hooks hooks, std::vector<Facility> registered, const std::optional<UpdaterSettings>& updater,
                       const std::string& version, const std::filesystem::path& executable)
    : hooks_(std::move(hooks)), registered_(std::move(registered)) {
    if (!updater) return;
    // The parameter updater does not hide the namespace here: a name before :: is looked up only
    // among namespaces, types and templates.
    updater::Settings settings;
    settings.endpoints = updater->endpoints;
    settings.pubkey = updater->pubkey;
    settings.current_version = version;
    settings.executable = executable;
    updater_ = std::make_shared<updater::Updater>(std::move(settings));
}

// Bad arguments are rejected on the calling thread, before any thread starts. The work captures
// its own shared_ptr to the updater and not this object.
void Facilities::updater_command(std::string_view command, const Json& args,
                                 const std::shared_ptr<Resolver>& resolver) {
    std::function<void()> work;
    if (command == "check") {
        work = [service = updater_, resolver] {
            // There are three outcomes: a failed check rejects with its error, a successful one
            // without an offer answers null, and an offer is sent as JSON.
            auto offer = service->check();
            if (!offer) {
                resolver->reject(Json(offer.error()));
            } else if (!offer.value()) {
                resolver->resolve(nullptr);
            } else {
                resolver->resolve(Json(updater::to_json(*offer.value())));
            }
        };
    } else {
        auto r = read_download_and_install_args(args);
        if (failed(r, resolver)) return;
        work = [service = updater_, page = hooks_.page, call = std::get<DownloadAndInstallArgs>(std::move(r)),
                resolver] {
            // The events and then the answer, from this one thread into the
            // one ordered channel: the page sees them in this order.
            auto done = service->download_and_install(call.handle, [&](const updater::DownloadEvent& event) {
                if (page) page->emit(call.event, Json(updater::to_json(event)));
            });
            if (!done) {
                resolver->reject(Json(done.error()));
            } else {
                resolver->resolve(nullptr);
            }
        };
    }
    try {
        // Detached: a transfer may outlast the window; it holds the updater
        // and answers through the channel, which drops what comes too late.
        std::thread([work = std::move(work), resolver] {
            ::pthread_setname_np(::pthread_self(), UPDATER_THREAD_NAME);
            kx71r::thread_started(UPDATER_THREAD_NAME);
            try {
                work();
            } catch (...) {
                // Out of memory on the way: the call must still end (a second
                // answer is ignored).
                try {
                    resolver->reject(Json(describe_current("the updater failed")));
                } catch (...) {
                }
            }
        }).detach();
    } catch (const std::exception& e) {
        // std::thread throws when the system cannot start a thread. The closure took a copy of the
        // resolver, so this one can still reject the call.
        resolver->reject(Json(std::string("cannot start the updater's work: ") + e.what()));
    }
}

// The C callback carries only a raw pointer, so a shared_ptr on the heap keeps the resolver alive
// until on_launched deletes it.
void Facilities::open_url(const char* uri, std::shared_ptr<Resolver> resolver) {
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, on_launched,
                                            new std::shared_ptr<Resolver>(std::move(resolver)));
}

void Facilities::message_dialog(const MessageDialogArgs& args, const std::shared_ptr<Resolver>& resolver) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (args.kind == MessageDialogArgs::Kind::Warning) type = GTK_MESSAGE_WARNING;
    if (args.kind == MessageDialogArgs::Kind::Error) type = GTK_MESSAGE_ERROR;
    GtkButtonsType buttons = GTK_BUTTONS_OK;
    if (args.buttons == MessageDialogArgs::Buttons::OkCancel) buttons = GTK_BUTTONS_OK_CANCEL;
    if (args.buttons == MessageDialogArgs::Buttons::YesNo) buttons = GTK_BUTTONS_YES_NO;
    GtkWindow* parent = hooks_.parent ? hooks_.parent() : nullptr;
    // The message is passed as an argument to "%s", so a percent sign in it, as in "50% done", is
    // shown and not read as a format. If the parent is destroyed the dialog goes with it, and
    // free_pending then answers false.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
        "%s", args.message.c_str());
    if (args.title) gtk_window_set_title(GTK_WINDOW(dialog), args.title->c_str());
    // The signal connection owns the PendingDialog; GObject calls free_pending when the handler is
    // removed, which happens at the latest when the dialog is destroyed.
    g_signal_connect_data(dialog, "response", callback(&on_message_response),
                          new PendingDialog{resolver, Json(false), false}, free_pending,
                          static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);
}

void Facilities::file_dialog(const FileDialogArgs& args, bool save,
                             const std::shared_ptr<Resolver>& resolver) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (save) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
    } else if (args.directory) {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    }
    GtkWindow* parent = hooks_.parent ? hooks_.parent() : nullptr;
    const char* title = args.title ? args.title->c_str() : (save ? "Save" : "Open");
    // The new object's reference belongs to this code and is kept past the end of this method,
    // until on_file_response drops it.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!save) gtk_file_chooser_set_select_multiple(chooser, args.multiple ? TRUE : FALSE);
    for (const auto& f : args.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions are expected without a dot: "png" becomes "*.png", while ".png" would become
        // "*..png".
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (args.default_path && !args.default_path->empty()) {
        const std::string& path = *args.default_path;
        // An existing directory becomes the starting folder, whether opening or saving.
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (save) {
            // For saving, "/tmp/out/a.txt" starts in "/tmp/out" with "a.txt" as the suggested
            // name. If that folder does not exist, the name is still suggested. Both parts are
            // newly allocated strings and are freed here.
            gchar* dir = g_path_get_dirname(path.c_str());
            gchar* base = g_path_get_basename(path.c_str());
            if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
            gtk_file_chooser_set_current_name(chooser, base);
            g_free(dir);
            g_free(base);
        } else {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    // multiple is forced to false for saving, so a saved path is answered as one string even if
    // the arguments asked for several.
    g_signal_connect_data(native, "response", callback(&on_file_response),
                          new PendingDialog{resolver, Json(nullptr), !save && args.multiple}, free_pending,
                          static_cast<GConnectFlags>(0));
    // Returns without waiting for the user; the answer comes later from the response handler.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace kx71r::shell
