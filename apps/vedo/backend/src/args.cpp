// The shell's argument contract of the command tasks: the state comes first,
// then the JSON keys in the command's order; the first failure is the answer.
#include "vedo/args.hpp"

#include <limits>
#include <variant>

#include <fmt/format.h>

namespace vedo::args {

namespace {

// What follows "expected" in a reason. The u8 wording serves both a wrong type and a number out of
// range.
constexpr std::string_view EXPECTED_U8 = "u8";
constexpr std::string_view EXPECTED_SEQUENCE = "a sequence";
constexpr std::string_view EXPECTED_STRING = "a string";

// A float always shows a decimal point, so 3.0 is not mistaken for 3.
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // fmt prints 3.0 as "3", which gets ".0" appended. The search for "e" leaves "1e+30" alone,
    // and "n" does the same for "nan" and "inf".
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// What the value is, in the reason's words.
std::string unexpected(const Json& value) {
    // Scalars are shown with their value. Arrays, objects and binary values are named by kind
    // alone, so their contents never swell the answer.
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string: return fmt::format("string {}", dump_compact(value));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        // Leaves the switch for the general word below.
        case Json::value_t::discarded: break;
    }
    return "value";
}

// The value under `key`, or the failure: raw bytes, or a missing key (also
// when the arguments are not an object).
Taken<const Json*> lookup(const Invocation& call, std::string_view command, std::string_view key) {
    // Null when the body holds something other than JSON, which is answered as raw bytes.
    const auto* json = std::get_if<Json>(&call.body);
    if (!json) return kx71r::Err(raw_bytes_text(command, key));
    if (!json->is_object()) return kx71r::Err(missing_key_text(command, key));
    const auto it = json->find(key);
    if (it == json->end()) return kx71r::Err(missing_key_text(command, key));
    // Points into the body of `call`, without a copy: the invocation must stay alive and unchanged
    // while the pointer is in use.
    return &*it;
}

// The u8 reading of one value: the reason when it is not one.
Taken<std::uint8_t> read_u8(const Json& value) {
    // Must come before the signed test, because is_number_integer() is also true for unsigned
    // values: 18446744073709551615 read as int64 would be reported as -1.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint8_t>::max()) return static_cast<std::uint8_t>(n);
        return kx71r::Err(fmt::format("invalid value: integer `{}`, expected {}", n, EXPECTED_U8));
    }
    // Signed storage holds negative numbers, but may also hold a small positive one set from a C++
    // int, so 0 to 255 is accepted here too. -1 gives "invalid value: integer `-1`, expected u8".
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0 && n <= std::numeric_limits<std::uint8_t>::max()) return static_cast<std::uint8_t>(n);
        return kx71r::Err(fmt::format("invalid value: integer `{}`, expected {}", n, EXPECTED_U8));
    }
    // Floats end here even when whole: 3.0 gives "invalid type: floating point `3.0`, expected
    // u8".
    return kx71r::Err(type_reason(value, EXPECTED_U8));
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string raw_bytes_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the call carried raw bytes", command, key);
}

std::string unmanaged_state_text(std::string_view command) {
    return fmt::format("state not managed for field `state` on command `{}`", command);
}

std::string nul_character_text(std::string_view what) {
    return fmt::format("invalid argument: {} contains a NUL character", what);
}

// Gives the reason alone; the readers below wrap it with invalid_args_text to name the key and the
// command.
std::string type_reason(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

// Hands out a shared copy, so the state lives at least as long as the caller keeps the result.
Taken<std::shared_ptr<AppState>> state(const Backend& backend, std::string_view command) {
    if (!backend.state) return kx71r::Err(unmanaged_state_text(command));
    return backend.state;
}

Taken<std::uint8_t> u8(const Invocation& call, std::string_view command, std::string_view key) {
    auto value = lookup(call, command, key);
    // The error from lookup is already a whole answer and passes through unchanged, while the one
    // from read_u8 is a bare reason that still needs the key and command.
    if (!value) return kx71r::Err(std::move(value).error());
    auto n = read_u8(*value.value());
    if (!n) return kx71r::Err(invalid_args_text(command, key, n.error()));
    return n.value();
}

Taken<std::vector<std::uint8_t>> u8_list(const Invocation& call, std::string_view command, std::string_view key) {
    auto value = lookup(call, command, key);
    if (!value) return kx71r::Err(std::move(value).error());
    const Json& list = *value.value();
    if (!list.is_array()) return kx71r::Err(invalid_args_text(command, key, type_reason(list, EXPECTED_SEQUENCE)));
    std::vector<std::uint8_t> out;
    out.reserve(list.size());
    // Stops at the first bad element and drops what was read: [1, 256, "x"] fails on 256. The text
    // names the key but not the position. An empty array gives an empty list.
    for (const Json& element : list) {
        auto n = read_u8(element);
        if (!n) return kx71r::Err(invalid_args_text(command, key, n.error()));
        out.push_back(n.value());
    }
    return out;
}

Taken<std::string> string(const Invocation& call, std::string_view command, std::string_view key) {
    auto value = lookup(call, command, key);
    if (!value) return kx71r::Err(std::move(value).error());
    const Json& text = *value.value();
    if (!text.is_string()) return kx71r::Err(invalid_args_text(command, key, type_reason(text, EXPECTED_STRING)));
    // Any string passes, including an empty one or one with a NUL inside; a command that cannot
    // take those must check for itself, as connect does for its port.
    return text.get<std::string>();
}

Taken<std::optional<std::string>> optional_string(const Invocation& call, std::string_view command,
                                                  std::string_view key) {
    // Does not go through lookup, which would turn a missing key into a failure. Arguments that
    // are no object, an absent key and an explicit null all mean "not given"; raw bytes and values
    // of another type still fail. An empty string counts as given.
    const auto* json = std::get_if<Json>(&call.body);
    if (!json) return kx71r::Err(raw_bytes_text(command, key));
    if (!json->is_object()) return std::optional<std::string>{};
    const auto it = json->find(key);
    if (it == json->end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return kx71r::Err(invalid_args_text(command, key, type_reason(*it, EXPECTED_STRING)));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace vedo::args
