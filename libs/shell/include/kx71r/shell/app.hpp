// The application shell's interfaces to the application behind it: an
// application handle that emits page events, and an invocation with its
// one-shot resolver. The real window (GTK/WebKitGTK) and the loopback test
// host both implement these; nothing here needs a platform header, so the
// application includes this without depending on the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx71r::shell {

// Ordered: payload keys keep the order in which they were written.
using Json = nlohmann::ordered_json;

// Compact JSON text (no blanks); never throws: invalid UTF-8 is replaced.
std::string dump_compact(const Json& value) noexcept;

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends a named event to every webview. Callable from any thread, never
    // blocks, and keeps one first-in-first-out order with the answers of
    // resolvers. A failed emission is dropped silently.
    virtual void emit(std::string event, Json payload) noexcept = 0;
    // The same for a payload that is already JSON text (the fw-update
    // progress, whose numbers are written to the float's own shortest form).
    // A shell that can pass the text on unchanged overrides this; this one
    // parses it and emits the value, whose numbers then take the JSON
    // library's own form. Unreadable text is dropped like a failed emission.
    virtual void emit_text(std::string event, std::string payload) noexcept {
        try {
            emit(std::move(event), Json::parse(payload));
        } catch (...) {
        }
    }
};

// The one-shot answer channel of one page call. The first answer wins;
// later ones are ignored.
class Resolver {
public:
    using Deliver = std::function<void(bool ok, Json value)>;
    explicit Resolver(Deliver deliver) : deliver_(std::move(deliver)) {}

    void resolve(Json value) noexcept { answer(true, std::move(value)); }
    void reject(Json error) noexcept { answer(false, std::move(error)); }
    bool answered() const noexcept { return answered_.load(); }

private:
    void answer(bool ok, Json value) noexcept {
        if (answered_.exchange(true)) return;
        try {
            deliver_(ok, std::move(value));
        } catch (...) {
        }
    }

    Deliver deliver_;
    std::atomic<bool> answered_{false};
};

struct Invocation {
    std::string name;
    // The page's argument object, or raw bytes (no backend command takes those).
    std::variant<Json, std::vector<std::uint8_t>> body = Json::object();
    std::shared_ptr<Resolver> resolver;
};

}  // namespace kx71r::shell
