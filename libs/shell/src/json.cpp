// The one JSON writer of the application's payloads and answers: compact,
// keys in the order written, invalid UTF-8 replaced instead of thrown.
#include "kx71r/shell/app.hpp"

namespace kx71r::shell {

std::string dump_compact(const Json& value) noexcept {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        // Only out of memory gets here; "null" needs no allocation beyond
        // the small-string buffer.
        return "null";
    }
}

}  // namespace kx71r::shell
