// Argument records of the shell's own commands, read from the page's JSON.
// Engine-neutral so that the checks can be tested without a display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kx71r/shell/bridge.hpp"
#include "kx71r/shell/window.hpp"

namespace kx71r::shell {

// Failures read "invalid argument: " and the reason.
struct ArgsError {
    std::string text;
};
template <class T>
using ArgsResult = std::variant<T, ArgsError>;

struct LogArgs {
    LogLevel level = LogLevel::Info;
    std::string target;  // "webview" or "webview:<location>"
    std::string message;
};
// {level: 1..5 (trace..error), message: string, location?: string}
ArgsResult<LogArgs> read_log_args(const Json& args);

struct MessageDialogArgs {
    enum class Kind { Info, Warning, Error } kind = Kind::Info;
    enum class Buttons { Ok, OkCancel, YesNo } buttons = Buttons::Ok;
    std::string message;
    std::optional<std::string> title;
};
// {message: string, title?: string, kind?: "info"|"warning"|"error",
//  buttons?: "ok"|"ok_cancel"|"yes_no"}; answers true for OK or Yes.
ArgsResult<MessageDialogArgs> read_message_dialog_args(const Json& args);

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};
struct FileDialogArgs {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool directory = false;  // open only
    bool multiple = false;   // open only
};
// {title?, default_path?, filters?: [{name, extensions: [string]}],
//  directory?: bool, multiple?: bool}; answers a path, a list of paths
// (multiple) or null when cancelled.
ArgsResult<FileDialogArgs> read_file_dialog_args(const Json& args);

// {url: string}
ArgsResult<std::string> read_open_url_args(const Json& args);

// {code: integer 0..255}, the exit status
ArgsResult<int> read_exit_args(const Json& args);

// {handle: integer 0..2^32-1}: a handle the shell gave the page
// (resources|close).
ArgsResult<std::uint32_t> read_handle_args(const Json& args);

struct DownloadAndInstallArgs {
    std::uint32_t handle = 0;
    std::string event;  // the page's name for the progress events
};
// {handle: integer 0..2^32-1, event: non-empty string}
ArgsResult<DownloadAndInstallArgs> read_download_and_install_args(const Json& args);

// The updater facility's settings, as the configuration gives them.
struct UpdaterSettings {
    std::vector<std::string> endpoints;  // https URLs (http to loopback) of the update manifest
    std::string pubkey;                  // base64 of a minisign public-key file
    std::string windows_install_mode;    // "passive", "basicUi" or "quiet"
};
// {endpoints: [URL, ...] (at least one, each https or http to loopback),
//  pubkey: non-empty string,
//  windows?: {installMode?: "passive"|"basicUi"|"quiet"}}
ArgsResult<UpdaterSettings> read_updater_settings(const Json& settings);

}  // namespace kx71r::shell
