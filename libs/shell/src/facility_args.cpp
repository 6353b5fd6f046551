// Reading and checking the shell commands' argument objects.
#include "kx71r/shell/facility_args.hpp"

#include <cstdint>
#include <limits>

#include "kx71r/updater/updater.hpp"

namespace kx71r::shell {
namespace {

// Turns the JSON argument objects of the shell commands, and the updater's settings, into typed
// structs, or into an ArgsError whose text starts with "invalid argument: ". The readers fetch
// keys through field, test the JSON type before converting, and return at the first problem, so a
// caller gets either a complete result or one error. Keys that no reader asks for are ignored. No
// state is kept between calls, so the readers may run in any order.
ArgsError invalid(std::string_view reason) { return ArgsError{"invalid argument: " + std::string(reason)}; }

// Absent and null both mean "not given".
const Json* field(const Json& args, const char* key) {
    // An argument value that is no object, such as a list or a bare string, counts as having no
    // keys: required fields then fail with their own message and optional ones keep their
    // defaults.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    // The pointer leads into args itself, so it holds only while args lives and is not modified.
    return &*it;
}

// False means the key was present with the wrong type, and only then is error written. An absent
// or null key returns true and leaves out untouched, so a default set by the caller survives.
bool read_optional_string(const Json& args, const char* key, std::optional<std::string>& out, ArgsError& error) {
    const Json* v = field(args, key);
    if (v == nullptr) return true;
    if (!v->is_string()) {
        error = invalid(std::string(key) + " must be a string");
        return false;
    }
    out = v->get<std::string>();
    return true;
}

// Follows the same contract as read_optional_string. Nothing is coerced: 1 or "true" is an error,
// not true.
bool read_optional_bool(const Json& args, const char* key, bool& out, ArgsError& error) {
    const Json* v = field(args, key);
    if (v == nullptr) return true;
    if (!v->is_boolean()) {
        error = invalid(std::string(key) + " must be a boolean");
        return false;
    }
    out = v->get<bool>();
    return true;
}

// The value of a JSON integer within 0..max, none when it is out of range.
// Both kinds are looked at: the parser makes a non-negative number
// unsigned, but a value built in C++ is signed, and narrowing either kind
// unchecked would wrap it into range (2^40 into 0).
std::optional<std::uint64_t> integer_up_to(const Json& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n <= max ? std::optional(n) : std::nullopt;
    }
    // The caller must have checked is_number_integer first: a float would be truncated here, and a
    // string would make get throw.
    const auto n = value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned is 18446744073709551615, which
    // would pass if max were that large.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

}  // namespace

ArgsResult<LogArgs> read_log_args(const Json& args) {
    LogArgs out;
    const Json* level = field(args, "level");
    if (level == nullptr || !level->is_number_integer()) return invalid("level must be an integer from 1 to 5");
    const auto n = level->get<std::int64_t>();
    // An unsigned value too large for int64 wraps to a negative one (2^64 - 1 becomes -1), so the
    // lower bound catches it as well. The cast below therefore sees only 1 to 5.
    if (n < 1 || n > 5) return invalid("level must be an integer from 1 to 5");
    out.level = static_cast<LogLevel>(n);
    const Json* message = field(args, "message");
    if (message == nullptr || !message->is_string()) return invalid("message must be a string");
    out.message = message->get<std::string>();
    std::optional<std::string> location;
    ArgsError error;
    if (!read_optional_string(args, "location", location, error)) return error;
    // A location of "app.js:3" gives the target "webview:app.js:3"; an absent, null or empty one
    // gives plain "webview".
    out.target = location && !location->empty() ? "webview:" + *location : "webview";
    return out;
}

ArgsResult<MessageDialogArgs> read_message_dialog_args(const Json& args) {
    MessageDialogArgs out;
    const Json* message = field(args, "message");
    if (message == nullptr || !message->is_string()) return invalid("message must be a string");
    out.message = message->get<std::string>();
    ArgsError error;
    if (!read_optional_string(args, "title", out.title, error)) return error;
    std::optional<std::string> kind;
    if (!read_optional_string(args, "kind", kind, error)) return error;
    // Without a kind, the default in MessageDialogArgs stands. A given one must match exactly:
    // "Info" is refused, not mapped to a fallback.
    if (kind) {
        if (*kind == "info") {
            out.kind = MessageDialogArgs::Kind::Info;
        } else if (*kind == "warning") {
            out.kind = MessageDialogArgs::Kind::Warning;
        } else if (*kind == "error") {
            out.kind = MessageDialogArgs::Kind::Error;
        } else {
            return invalid("kind must be \"info\", \"warning\" or \"error\"");
        }
    }
    std::optional<std::string> buttons;
    if (!read_optional_string(args, "buttons", buttons, error)) return error;
    if (buttons) {
        if (*buttons == "ok") {
            out.buttons = MessageDialogArgs::Buttons::Ok;
        } else if (*buttons == "ok_cancel") {
            out.buttons = MessageDialogArgs::Buttons::OkCancel;
        } else if (*buttons == "yes_no") {
            out.buttons = MessageDialogArgs::Buttons::YesNo;
        } else {
            return invalid("buttons must be \"ok\", \"ok_cancel\" or \"yes_no\"");
        }
    }
    return out;
}

ArgsResult<FileDialogArgs> read_file_dialog_args(const Json& args) {
    FileDialogArgs out;
    ArgsError error;
    if (!read_optional_string(args, "title", out.title, error)) return error;
    if (!read_optional_string(args, "default_path", out.default_path, error)) return error;
    // GTK would take the path only up to the NUL.
    if (out.default_path && out.default_path->find('\0') != std::string::npos) {
        return invalid("default_path contains a NUL character");
    }
    if (!read_optional_bool(args, "directory", out.directory, error)) return error;
    if (!read_optional_bool(args, "multiple", out.multiple, error)) return error;
    if (const Json* filters = field(args, "filters")) {
        if (!filters->is_array()) return invalid("filters must be a list");
        for (const Json& f : *filters) {
            // An entry that is no object yields null for both lookups and is refused by the same
            // check as one with a missing key.
            const Json* name = field(f, "name");
            const Json* extensions = field(f, "extensions");
            if (name == nullptr || !name->is_string() || extensions == nullptr || !extensions->is_array()) {
                return invalid("each filter needs a name and a list of extensions");
            }
            // An empty extensions list is accepted and gives a filter without extensions.
            FileFilter filter{name->get<std::string>(), {}};
            for (const Json& e : *extensions) {
                // The type test must come first, because get_ref throws on a value of another
                // type. One bad extension refuses the whole call.
                if (!e.is_string() || e.get_ref<const std::string&>().empty()) {
                    return invalid("extensions must be non-empty strings");
                }
                filter.extensions.push_back(e.get<std::string>());
            }
            out.filters.push_back(std::move(filter));
        }
    }
    return out;
}

// Only the type is checked here; the text is returned as given.
ArgsResult<std::string> read_open_url_args(const Json& args) {
    const Json* url = field(args, "url");
    if (url == nullptr || !url->is_string()) return invalid("url must be a string");
    return url->get<std::string>();
}

ArgsResult<int> read_exit_args(const Json& args) {
    const Json* code = field(args, "code");
    // A float is no integer here, not even 1.0.
    if (code == nullptr || !code->is_number_integer()) return invalid("code must be an integer");
    // The system keeps only the low eight bits of a status: 256 would end
    // the program as a success, -1 as 255.
    const auto status = integer_up_to(*code, 255);
    if (!status) return invalid("code must be an integer from 0 to 255");
    return static_cast<int>(*status);
}

ArgsResult<std::uint32_t> read_handle_args(const Json& args) {
    const Json* handle = field(args, "handle");
    // The null and type tests guard integer_up_to, which expects an integer. A missing handle,
    // 1.5, "3", -1 and 4294967296 all end as nullopt and share one message.
    const auto value = handle != nullptr && handle->is_number_integer()
                           ? integer_up_to(*handle, std::numeric_limits<std::uint32_t>::max())
                           : std::nullopt;
    if (!value) return invalid("handle must be an integer from 0 to 4294967295");
    return static_cast<std::uint32_t>(*value);
}

ArgsResult<DownloadAndInstallArgs> read_download_and_install_args(const Json& args) {
    auto handle = read_handle_args(args);
    // The handle is checked before the event, so a call wrong in both reports the handle. Past
    // this line the variant holds the number, and the std::get below cannot throw.
    if (auto* error = std::get_if<ArgsError>(&handle)) return std::move(*error);
    const Json* event = field(args, "event");
    if (event == nullptr || !event->is_string() || event->get_ref<const std::string&>().empty()) {
        return invalid("event must be a non-empty string");
    }
    return DownloadAndInstallArgs{std::get<std::uint32_t>(handle), event->get<std::string>()};
}

// make_facilities passes an empty object when the configuration has no updater section, so that
// case fails on the endpoints check.
ArgsResult<UpdaterSettings> read_updater_settings(const Json& settings) {
    UpdaterSettings out;
    const Json* endpoints = field(settings, "endpoints");
    if (endpoints == nullptr || !endpoints->is_array() || endpoints->empty()) {
        return invalid("updater endpoints must be a non-empty list");
    }
    for (const Json& e : *endpoints) {
        if (!e.is_string()) return invalid("updater endpoints must be URLs");
        // refuse_endpoint returns the reason for a refusal, which completes the message. One
        // refused endpoint rejects the settings as a whole instead of being skipped; accepted ones
        // keep their order.
        if (auto refused = updater::refuse_endpoint(e.get_ref<const std::string&>())) {
            return invalid("updater endpoint " + *refused);
        }
        out.endpoints.push_back(e.get<std::string>());
    }
    const Json* pubkey = field(settings, "pubkey");
    if (pubkey == nullptr || !pubkey->is_string() || pubkey->get_ref<const std::string&>().empty()) {
        return invalid("updater pubkey must be a non-empty string");
    }
    out.pubkey = pubkey->get<std::string>();
    // Set before the windows section is read, so that leaving out the section or just its
    // installMode gives "passive".
    out.windows_install_mode = "passive";
    if (const Json* windows = field(settings, "windows")) {
        std::optional<std::string> mode;
        ArgsError error;
        if (!read_optional_string(*windows, "installMode", mode, error)) return error;
        if (mode) {
            if (*mode != "passive" && *mode != "basicUi" && *mode != "quiet") {
                return invalid("updater windows.installMode must be \"passive\", \"basicUi\" or \"quiet\"");
            }
            out.windows_install_mode = *mode;
        }
    }
    return out;
}

// The views point at string literals, so they stay valid for the life of the program. The return
// after the switch serves a value outside the enumerators, which a cast can produce.
std::string_view facility_name(Facility facility) noexcept {
    switch (facility) {
        case Facility::Log: return "log";
        case Facility::Opener: return "opener";
        case Facility::Dialog: return "dialog";
        case Facility::Updater: return "updater";
        case Facility::Process: return "process";
    }
    return "";
}

}  // namespace kx71r::shell
