// Page message parsing, origin checks and the ordered outgoing channel.
#include "kx71r/shell/bridge.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kx71r::shell {
namespace {

// Carries JSON messages both ways between the page and the shell. Incoming text passes the size
// and depth limits before it is parsed, and ends as a PageCall or as a RefusedCall that carries
// the call id once one is known. Outgoing answers and events become JSON text in one queue, which
// drain joins into array batches in order of arrival. The queue and its closed and scheduled flags
// share one mutex, while the wake callback and the delivery run outside it.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53);

// Ill-formed UTF-8 is written as the replacement character; the library's default is to throw,
// which would lose the whole answer or event.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Nesting depth of a JSON text, counted outside strings; stops early once
// the limit is passed. Malformed text is left for the parser to refuse.
bool depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets after it stay uncounted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The test on depth below keeps a stray closing bracket from wrapping the unsigned
            // counter.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::variant<PageCall, RefusedCall> parse_page_message(std::string_view text) {
    if (text.size() > kMaxMessageBytes) return RefusedCall{std::nullopt, "message too large"};
    if (!depth_within(text, kMaxMessageDepth)) return RefusedCall{std::nullopt, "message nested too deeply"};
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
    Json message = Json::parse(text.begin(), text.end(), nullptr, false);
    if (message.is_discarded()) return RefusedCall{std::nullopt, "message is not JSON"};
    if (!message.is_object()) return RefusedCall{std::nullopt, "message is not an object"};

    const auto id_it = message.find("id");
    if (id_it == message.end() || !id_it->is_number_integer()) {
        return RefusedCall{std::nullopt, "message has no call id"};
    }
    std::uint64_t id = 0;
    // Zero and negative ids leave id at 0, which is refused below. A number written as 1.0 is a
    // float and has already failed the integer test.
    if (id_it->is_number_unsigned()) {
        id = id_it->get<std::uint64_t>();
    } else if (id_it->get<std::int64_t>() > 0) {
        id = static_cast<std::uint64_t>(id_it->get<std::int64_t>());
    }
    // The page's numbers are doubles: an id above 2^53 could not be matched
    // back to its promise.
    if (id == 0 || id > kMaxSafeInteger) return RefusedCall{std::nullopt, "message has no call id"};

    const auto cmd_it = message.find("cmd");
    if (cmd_it == message.end() || !cmd_it->is_string() || cmd_it->get_ref<const std::string&>().empty() ||
        cmd_it->get_ref<const std::string&>().size() > kMaxCommandNameBytes) {
        return RefusedCall{id, "invalid message: cmd must be a command name"};
    }
    PageCall call;
    call.id = id;
    call.cmd = cmd_it->get<std::string>();
    // Absent args keep PageCall's default, but an explicit null is refused because it is not an
    // object.
    const auto args_it = message.find("args");
    if (args_it != message.end()) {
        if (!args_it->is_object()) return RefusedCall{id, "invalid message: args must be an object"};
        call.args = std::move(*args_it);
    }
    return call;
}

std::string origin_of(std::string_view uri) {
    const auto sep = uri.find("://");
    if (sep == std::string_view::npos || sep == 0) return {};
    const std::string_view scheme = uri.substr(0, sep);
    const bool scheme_ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.';
    });
    if (!scheme_ok) return {};
    const std::string_view rest = uri.substr(sep + 3);
    // Without a path, query or fragment find_first_of returns npos, and substr then takes the
    // whole rest.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    std::string origin;
    origin.reserve(sep + 3 + authority.size());
    for (char c : scheme) origin.push_back(lower(c));
    origin += "://";
    for (char c : authority) origin.push_back(lower(c));
    return origin;
}

// The first test keeps a URI without an origin from matching an empty expected origin. The
// expected origin must be in lower case, as origin_of lowers its result and the comparison is
// exact.
bool is_on_origin(std::string_view uri, std::string_view origin) {
    return !origin.empty() && origin_of(uri) == origin;
}

// Splits at the first bar only: "a|b|c" gives "a" and "b|c". Both parts are views into cmd, which
// must outlive them.
std::optional<ShellCommandName> split_shell_command(std::string_view cmd) noexcept {
    const auto bar = cmd.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return ShellCommandName{cmd.substr(0, bar), cmd.substr(bar + 1)};
}

std::string encode_answer(std::uint64_t id, bool ok, const Json& value) {
    std::string out = "{\"id\":";
    out += std::to_string(id);
    out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"value\":";
    out += dump(value);
    out += '}';
    return out;
}

std::string encode_event(std::string_view event, const Json& payload) {
    std::string out = "{\"event\":";
    out += dump(Json(std::string(event)));
    out += ",\"payload\":";
    out += dump(payload);
    out += '}';
    return out;
}

// The payload goes in verbatim, so it must already be one complete JSON value; emit_text checks
// that before calling.
std::string encode_event_text(std::string_view event, std::string_view payload_text) {
    std::string out = "{\"event\":";
    out += dump(Json(std::string(event)));
    out += ",\"payload\":";
    out += payload_text;
    out += '}';
    return out;
}

Channel::Channel(Wake wake) : wake_(std::move(wake)) {}

void Channel::emit(std::string event, Json payload) noexcept {
    try {
        push(encode_event(event, payload));
    } catch (...) {
        // A failed emission is dropped (allocation failure while encoding).
    }
}

void Channel::emit_text(std::string event, std::string payload) noexcept {
    try {
        // accept() also refuses ill-formed UTF-8 and raw control characters,
        // which the delivery to the webview could not carry; but it takes a
        // NUL for the end of the text, and the delivery would cut the batch there.
        if (payload.find('\0') != std::string::npos || !Json::accept(payload)) return;
        push(encode_event_text(event, payload));
    } catch (...) {
    }
}

void Channel::answer(std::uint64_t id, bool ok, const Json& value) noexcept {
    try {
        push(encode_answer(id, ok, value));
    } catch (...) {
    }
}

// The weak reference lets a call stay pending without keeping the channel alive, and an answer
// after the channel is gone is dropped. The channel must be owned by a shared_ptr, or the weak
// reference is empty and no answer arrives.
std::shared_ptr<Resolver> Channel::resolver_for(std::uint64_t id) {
    std::weak_ptr<Channel> weak = weak_from_this();
    return std::make_shared<Resolver>([weak, id](bool ok, Json value) {
        if (auto channel = weak.lock()) channel->answer(id, ok, value);
    });
}

void Channel::push(std::string item) noexcept {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(item));
        // The flag stays set from the first queued item until drain empties the queue, so a burst
        // of three items causes one wake.
        if (!scheduled_) {
            scheduled_ = true;
            wake = true;
        }
    }
    // Called after the lock is released, so a wake that re-enters the channel does not deadlock on
    // the mutex.
    if (wake && wake_) {
        try {
            wake_();
        } catch (...) {
        }
    }
}

// A true result means items remain and scheduled_ is still set, so no new wake will come and the
// caller must drain again. Five items with a maximum of 2 go out as 2, 2 and 1, returning true,
// true and false. Overlapping calls could deliver batches out of order.
bool Channel::drain(std::size_t max_items, const Deliver& deliver) {
    std::string batch;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        // A maximum of 0 counts as 1, so that a call on a filled queue makes progress.
        const std::size_t n = std::min(std::max<std::size_t>(max_items, 1), queue_.size());
        if (n == 0) {
            scheduled_ = false;
            return false;
        }
        // Two bytes for the brackets and one per item for a comma: items of 10 and 20 bytes
        // reserve 34 and use 33.
        std::size_t bytes = 2;
        for (std::size_t i = 0; i < n; ++i) bytes += queue_[i].size() + 1;
        batch.reserve(bytes);
        batch += '[';
        for (std::size_t i = 0; i < n; ++i) {
            if (i != 0) batch += ',';
            batch += queue_.front();
            queue_.pop_front();
        }
        batch += ']';
        more = !queue_.empty();
        // Cleared under the lock that saw the queue empty, so the next push is sure to wake again.
        if (!more) scheduled_ = false;
    }
    // Delivered outside the lock: other threads keep queueing meanwhile.
    deliver(batch);
    return more;
}

// Queued items are discarded and later pushes ignored, but a batch that drain has already taken is
// still delivered.
void Channel::close() noexcept {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
}

bool Channel::closed() const noexcept {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace kx71r::shell
