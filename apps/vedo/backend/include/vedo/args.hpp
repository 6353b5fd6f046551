// The shell's side of a command task's arguments: taking the managed state
// and each JSON argument, with the shell's own failure texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx71r/result.hpp"
#include "vedo/entry_points.hpp"
#include "vedo/shell_api.hpp"

namespace vedo::args {

template <class T>
using Taken = kx71r::Result<T, std::string>;

// "command {cmd} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{cmd}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// "command {cmd} expected a value for key {key} but the call carried raw bytes"
std::string raw_bytes_text(std::string_view command, std::string_view key);
// "state not managed for field `state` on command `{cmd}`"
std::string unmanaged_state_text(std::string_view command);
// "invalid argument: {what} contains a NUL character": a name the system
// would cut at the NUL, and so act on another file than the one named.
std::string nul_character_text(std::string_view what);

// The JSON reader's reason for a value that is not what was expected, in
// plain words: "invalid type: floating point `2.5`, expected u8".
std::string type_reason(const Json& value, std::string_view expected);

Taken<std::shared_ptr<AppState>> state(const Backend& backend, std::string_view command);
// A JSON integer from 0 to 255.
Taken<std::uint8_t> u8(const Invocation& call, std::string_view command, std::string_view key);
// A JSON array of such integers.
Taken<std::vector<std::uint8_t>> u8_list(const Invocation& call, std::string_view command, std::string_view key);
Taken<std::string> string(const Invocation& call, std::string_view command, std::string_view key);
// A string, or nothing for null or an absent key.
Taken<std::optional<std::string>> optional_string(const Invocation& call, std::string_view command,
                                                  std::string_view key);

}  // namespace vedo::args
