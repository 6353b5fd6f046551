// The page bridge, engine-neutral: parsing of the page's call messages, the
// origin check, and the one ordered outgoing channel that carries answers
// and events to the page. The GTK window drains the channel on its main loop.
//
// Wire format (JSON text in both directions, never pasted into script code):
//   page -> shell: {"id": <integer 1..2^53>, "cmd": "<name>", "args": {...}}
//   shell -> page: a batch, a JSON array of
//     {"id": <id>, "ok": true|false, "value": <any JSON>}   (an answer)
//     {"event": "<name>", "payload": <any JSON>}          (an event)
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kx71r/shell/app.hpp"

namespace kx71r::shell {

// Limits on what the page may send: a deeper or larger message is refused
// before it is parsed (a deeply nested array would otherwise exhaust the
// main thread's stack inside the JSON parser).
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024u * 1024u;
inline constexpr std::size_t kMaxMessageDepth = 128;
inline constexpr std::size_t kMaxCommandNameBytes = 256;

struct PageCall {
    std::uint64_t id = 0;
    std::string cmd;
    Json args = Json::object();
};

// A message that is not a well-formed call. With an id the page is waiting
// for an answer, and the shell rejects that call with `reason`.
struct RefusedCall {
    std::optional<std::uint64_t> id;
    std::string reason;
};

std::variant<PageCall, RefusedCall> parse_page_message(std::string_view text);

// "scheme://host[:port]" of an absolute URI, scheme and host in lower case;
// empty when the URI has no authority or carries user information.
std::string origin_of(std::string_view uri);

// True only when `uri` lies on exactly `origin` (as origin_of gives it).
bool is_on_origin(std::string_view uri, std::string_view origin);

// A shell facility command is written "module|command" ("dialog|save");
// every other name belongs to the application's command handler.
struct ShellCommandName {
    std::string_view module;
    std::string_view command;
};
std::optional<ShellCommandName> split_shell_command(std::string_view cmd) noexcept;

// The ordered channel to the page. emit() and the resolvers it hands out may
// be used from any thread and never wait for the main loop; drain() runs on
// the main loop only. One queue keeps answers and events in one FIFO order.
class Channel final : public AppHandle, public std::enable_shared_from_this<Channel> {
public:
    // Called, from whichever thread queued, when the channel needs a drain
    // that is not yet scheduled. It must only schedule, never drain inline.
    using Wake = std::function<void()>;
    using Deliver = std::function<void(const std::string& batch)>;

    explicit Channel(Wake wake);

    void emit(std::string event, Json payload) noexcept override;
    // The payload text goes to the page exactly as written (the fw-update
    // progress keeps the digits the backend chose). Text that is not one
    // JSON value is dropped like a failed emission: it would spoil the whole
    // batch it travels in, answers included.
    void emit_text(std::string event, std::string payload) noexcept override;
    void answer(std::uint64_t id, bool ok, const Json& value) noexcept;
    // A one-shot resolver for call `id`. It holds the channel weakly, so an
    // answer given after the window is gone is dropped.
    std::shared_ptr<Resolver> resolver_for(std::uint64_t id);

    // Hands up to `max_items` queued messages to `deliver` as one batch.
    // Returns true when more remain (the caller drains again; no further
    // wake comes for them); false when the queue is empty.
    bool drain(std::size_t max_items, const Deliver& deliver);

    // Drops what is queued and everything queued later.
    void close() noexcept;
    bool closed() const noexcept;

private:
    void push(std::string item) noexcept;

    Wake wake_;
    mutable std::mutex mutex_;
    std::deque<std::string> queue_;  // encoded items, oldest first
    bool scheduled_ = false;         // a drain is pending on the main loop
    bool closed_ = false;
};

// The JSON text of one answer or event item (invalid UTF-8 replaced).
std::string encode_answer(std::uint64_t id, bool ok, const Json& value);
std::string encode_event(std::string_view event, const Json& payload);
// The same with a payload that is already JSON text, taken as it is; the
// caller has checked that it is one JSON value.
std::string encode_event_text(std::string_view event, std::string_view payload_text);

}  // namespace kx71r::shell
