// The program's log: standard output plus one keep-one-rotated file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vedo/identity.hpp"

namespace vedo {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// "$XDG_DATA_HOME/<identifier>/logs" (or ~/.local/share/<identifier>/logs).
std::filesystem::path default_log_dir();

// Installs the log (level Info) writing to standard output and to
// "<log_dir>/<name>.log", the program's "KX71R Vedo.log" unless another
// name is given. Safe to call once per process.
void init_logging(const std::filesystem::path& log_dir, std::string_view name = PRODUCT_NAME);

// A record under an explicit target, such as "kx71r_vedo_lib::events" or
// "webview:{location}"; dropped below the level.
void log_record(LogLevel level, std::string_view target, std::string_view message);

// The target of the page's own records: "webview", or "webview:{location}"
// when the page names one.
std::string webview_log_target(std::string_view location);

}  // namespace vedo
