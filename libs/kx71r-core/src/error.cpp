// Texts of DeviceError and FirmwareVersion: what the user finally reads.
#include "kx71r/error.hpp"

#include <fmt/format.h>

namespace kx71r {

// Builds the text of a firmware version and of a device error, choosing the error's wording by the
// alternative it holds and filling in the details stored with it.
std::string FirmwareVersion::to_string() const { return fmt::format("V{}.{}.{}", major, minor, patch); }

std::string DeviceError::message() const {
    // There is no catch-all overload, so a new alternative that none of these accepts stops the
    // build at std::visit.
    struct Visitor {
        std::string operator()(const Serial& e) const { return fmt::format("serial port error: {}", e.description); }
        std::string operator()(const Io& e) const { return fmt::format("I/O error: {}", e.text); }
        // Endpoint::name() gives the mixed-case form, "MesStatic", not the wire form "MES_STATIC".
        std::string operator()(const NoAck& e) const {
            return fmt::format("no acknowledge for {} within timeout (device busy? send IDLE)", e.endpoint.name());
        }
        std::string operator()(const Busy& e) const {
            return fmt::format("another request ({}) is still pending", e.endpoint.name());
        }
        std::string operator()(const NotConnected&) const { return "device is not connected"; }
        std::string operator()(const UnexpectedReply& e) const {
            return fmt::format("unexpected reply to {}: {}", e.endpoint.name(), e.reason);
        }
        // The reason comes from the list parsers: a pair list with count 2 but 6 bytes behind it
        // ends in "count 2 implies 12 bytes, got 6". decode_event passes on this whole text as its
        // own error.
        std::string operator()(const InvalidPayload& e) const {
            return fmt::format("invalid payload for {}: {}", e.endpoint.name(), e.reason);
        }
        std::string operator()(const InvalidArgument& e) const { return fmt::format("invalid argument: {}", e.reason); }
        std::string operator()(const NoDevice& e) const { return fmt::format("no KX71R device found ({})", e.reason); }
        std::string operator()(const PermissionDenied& e) const {
            return fmt::format(
                "permission denied opening {} (Linux: install the KX71R udev rule or add your user to the dialout group)",
                e.port);
        }
        // Nests the codec's text: ACK byte 7 reads "frame error: invalid ACK byte 0x07".
        std::string operator()(const Frame& e) const { return fmt::format("frame error: {}", e.error.message()); }
    };
    return std::visit(Visitor{}, v_);
}

}  // namespace kx71r
