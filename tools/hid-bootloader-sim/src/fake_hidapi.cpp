// The fake hidapi library and the simulated bootloader (see fake_hidapi.hpp).
// The C entry points at the bottom keep the real header's signatures, so the
// code under test compiles and links exactly as against the library.
#include "hid_bootloader_sim/fake_hidapi.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <stdexcept>

#include <hidapi.h>

struct hid_device_ {
    std::string path;
    std::shared_ptr<fake_hid::Peer> peer;
};

namespace fake_hid {

namespace {

constexpr std::uint8_t REPORT_ID_IN = 3;
constexpr std::uint8_t TAG_ERASE = 0x02;
constexpr std::uint8_t TAG_WRITE = 0x04;
constexpr std::uint8_t TAG_GET_PROPERTY = 0x07;
constexpr std::uint8_t TAG_RESET = 0x0B;
constexpr std::uint32_t PROPERTY_MAX_PACKET_SIZE = 0x0B;
// Status codes of NXP's bootloader.
constexpr std::uint32_t STATUS_UNKNOWN_COMMAND = 10000;
constexpr std::uint32_t STATUS_UNKNOWN_PROPERTY = 10300;
constexpr std::uint32_t STATUS_OUT_OF_RANGE = 105;

void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get_u32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

Bytes response_packet(std::uint8_t tag, std::initializer_list<std::uint32_t> params) {
    Bytes p{tag, 0x00, 0x00, static_cast<std::uint8_t>(params.size())};
    for (std::uint32_t v : params) put_u32(p, v);
    return p;
}

// A full 64-byte input report, as the bootloader's interrupt endpoint sends it.
Bytes padded(Bytes report) {
    report.resize(64, 0);
    return report;
}

}  // namespace

Bytes response_report(const Bytes& packet) {
    // Appended in order: GCC 12 warns falsely on an insert after a braced
    // list (-Warray-bounds) and on indexing a vector sized by a sum
    // (-Wnull-dereference at -O3).
    Bytes r;
    r.reserve(4 + packet.size());
    r.push_back(REPORT_ID_IN);
    r.push_back(0x00);
    r.push_back(static_cast<std::uint8_t>(packet.size()));
    r.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
    r.insert(r.end(), packet.begin(), packet.end());
    return r;
}

// ---------------------------------------------------------------- ScriptedPeer

int ScriptedPeer::write(const Bytes& report) {
    std::lock_guard lock(mu_);
    writes_.push_back(report);
    if (pending_write_results_.empty()) return static_cast<int>(report.size());
    const int result = pending_write_results_.front();
    pending_write_results_.erase(pending_write_results_.begin());
    return result;
}

Read ScriptedPeer::read(std::size_t length, int timeout_ms) {
    std::lock_guard lock(mu_);
    reads_.emplace_back(length, timeout_ms);
    if (pending_reads_.empty()) return Read::timeout();
    Read r = std::move(pending_reads_.front());
    pending_reads_.erase(pending_reads_.begin());
    return r;
}

void ScriptedPeer::push_read(Read read) {
    std::lock_guard lock(mu_);
    pending_reads_.push_back(std::move(read));
}

void ScriptedPeer::push_write_result(int result) {
    std::lock_guard lock(mu_);
    pending_write_results_.push_back(result);
}

std::vector<Bytes> ScriptedPeer::writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

std::vector<std::pair<std::size_t, int>> ScriptedPeer::reads() const {
    std::lock_guard lock(mu_);
    return reads_;
}

// ---------------------------------------------------------------- SimBootloader

struct SimBootloader::State {
    std::uint32_t max_packet_size = 32;
    Bytes flash;
    std::vector<Fault> faults;
    std::optional<Bytes> property_packet;
    std::function<void()> reset_hook;
    std::deque<Read> out;
    std::vector<std::string> violations;
    std::vector<std::uint8_t> commands;
    std::vector<std::size_t> data_packets;
    std::vector<Bytes> reports;
    bool in_data_phase = false;
    std::uint32_t write_address = 0;
    std::uint32_t write_remaining = 0;
    std::size_t data_index = 0;
    bool reset = false;
};

SimBootloader::SimBootloader(std::uint32_t max_packet_size) : s_(std::make_unique<State>()) {
    s_->max_packet_size = max_packet_size;
    s_->flash.resize(FLASH_SIZE);
    for (std::size_t i = 0; i < FLASH_SIZE; ++i) s_->flash[i] = old_byte(i);
}

SimBootloader::~SimBootloader() = default;

const Fault* SimBootloader::fault_for(const State& s, Step step) const {
    for (const Fault& f : s.faults) {
        if (f.step != step) continue;
        if (step == Step::DataPacket && f.packet != s.data_index) continue;
        return &f;
    }
    return nullptr;
}

void SimBootloader::respond(State& s, const Bytes& packet) { s.out.push_back(Read::report(padded(response_report(packet)))); }

void SimBootloader::respond_generic(State& s, std::uint32_t status, std::uint8_t command) {
    respond(s, response_packet(0xA0, {status, command}));
}

bool SimBootloader::apply_answer_fault(State& s, Step step, std::uint8_t command) {
    const Fault* f = fault_for(s, step);
    if (f == nullptr) return false;
    switch (f->kind) {
        case FaultKind::WriteFails:
        case FaultKind::Throws:
            return false;
        case FaultKind::Status:
            respond_generic(s, f->status, command);
            return true;
        case FaultKind::OtherTag:
            respond(s, response_packet(0xA7, {0, 0}));
            return true;
        case FaultKind::NoResponse:
            return true;
        case FaultKind::ReadFails:
            s.out.push_back(Read::failure());
            return true;
        case FaultKind::DataAbort:
            s.out.push_back(Read::report(padded({REPORT_ID_IN, 0x00, 0x00, 0x00})));
            return true;
        case FaultKind::Truncated:
            s.out.push_back(Read::report(padded({REPORT_ID_IN, 0x00, 0x03, 0x00, 0xA0, 0x00, 0x00})));
            return true;
    }
    return false;
}

int SimBootloader::write(const Bytes& report) {
    std::function<void()> after;
    int result = static_cast<int>(report.size());
    {
        std::lock_guard lock(mu_);
        State& s = *s_;
        auto violation = [&](std::string what) { s.violations.push_back(std::move(what)); };
        if (s.reset) {
            violation("report after the reset");
            return result;
        }
        if (report.size() < 4) {
            violation("report shorter than its header");
            return result;
        }
        const std::uint8_t id = report[0];
        if (report[1] != 0) violation("reserved header byte not 0");
        const std::size_t length = report[2] | static_cast<std::size_t>(report[3]) << 8;
        if (length != report.size() - 4) violation("length field " + std::to_string(length) + " for a payload of " +
                                                   std::to_string(report.size() - 4));
        const Bytes payload(report.begin() + 4, report.end());

        if (id == 2) {
            if (!s.in_data_phase) {
                violation("data report outside a data phase");
                return result;
            }
            if (const Fault* f = fault_for(s, Step::DataPacket)) {
                if (f->kind == FaultKind::WriteFails) return -1;
                if (f->kind == FaultKind::Throws) throw std::runtime_error("simulated HID fault");
            }
            s.reports.push_back(report);
            const bool reported_usable = s.max_packet_size >= 16 && s.max_packet_size <= 60;
            if (payload.size() > 60 || (reported_usable && payload.size() > s.max_packet_size)) {
                violation("data packet of " + std::to_string(payload.size()) + " bytes");
            }
            if (payload.size() > s.write_remaining) violation("data beyond the write's length");
            const std::size_t n = std::min<std::size_t>(payload.size(), s.write_remaining);
            for (std::size_t i = 0; i < n; ++i) s.flash[s.write_address + i] &= payload[i];
            s.write_address += static_cast<std::uint32_t>(n);
            s.write_remaining -= static_cast<std::uint32_t>(n);
            s.data_packets.push_back(payload.size());
            ++s.data_index;
            if (s.write_remaining == 0) {
                s.in_data_phase = false;
                if (!apply_answer_fault(s, Step::DataResponse, TAG_WRITE)) respond_generic(s, 0, TAG_WRITE);
            }
            return result;
        }
        if (id != 1) {
            violation("report id " + std::to_string(id));
            return result;
        }
        if (payload.size() < 4) {
            violation("command packet shorter than 4 bytes");
            return result;
        }
        const std::uint8_t tag = payload[0];
        const std::uint8_t flags = payload[1];
        const std::size_t count = payload[3];
        const Step step = tag == TAG_GET_PROPERTY ? Step::GetProperty
                          : tag == TAG_ERASE      ? Step::Erase
                          : tag == TAG_WRITE      ? Step::WriteCommand
                                                  : Step::Reset;
        if (tag == TAG_GET_PROPERTY || tag == TAG_ERASE || tag == TAG_WRITE || tag == TAG_RESET) {
            if (const Fault* f = fault_for(s, step)) {
                if (f->kind == FaultKind::WriteFails) return -1;
                if (f->kind == FaultKind::Throws) throw std::runtime_error("simulated HID fault");
            }
        }
        s.reports.push_back(report);
        if (s.in_data_phase) violation("command during the data phase");
        if (payload[2] != 0) violation("reserved packet byte not 0");
        if (payload.size() != 4 + 4 * count) violation("parameter count " + std::to_string(count) + " in " +
                                                       std::to_string(payload.size()) + " bytes");
        std::vector<std::uint32_t> params;
        for (std::size_t i = 0; i < count && 8 + 4 * i <= payload.size(); ++i) params.push_back(get_u32(payload, 4 + 4 * i));
        s.commands.push_back(tag);
        const std::uint8_t expected_flags = tag == TAG_WRITE ? 0x01 : 0x00;
        if (flags != expected_flags) violation("flags " + std::to_string(flags) + " on command " + std::to_string(tag));

        switch (tag) {
            case TAG_GET_PROPERTY:
                if (params.size() != 1) violation("get-property with " + std::to_string(params.size()) + " parameters");
                if (s.property_packet) {
                    respond(s, *s.property_packet);
                } else if (!apply_answer_fault(s, step, tag)) {
                    if (!params.empty() && params[0] == PROPERTY_MAX_PACKET_SIZE) {
                        respond(s, response_packet(0xA7, {0, s.max_packet_size}));
                    } else {
                        respond(s, response_packet(0xA7, {STATUS_UNKNOWN_PROPERTY}));
                    }
                }
                break;
            case TAG_ERASE:
                if (params.size() != 2) violation("erase with " + std::to_string(params.size()) + " parameters");
                if (apply_answer_fault(s, step, tag)) break;
                if (params.size() == 2 && std::uint64_t{params[0]} + params[1] <= FLASH_SIZE) {
                    std::fill_n(s.flash.begin() + params[0], params[1], std::uint8_t{0xFF});
                    respond_generic(s, 0, tag);
                } else {
                    respond_generic(s, STATUS_OUT_OF_RANGE, tag);
                }
                break;
            case TAG_WRITE:
                if (params.size() != 2) violation("write-memory with " + std::to_string(params.size()) + " parameters");
                if (apply_answer_fault(s, step, tag)) break;
                if (params.size() == 2 && std::uint64_t{params[0]} + params[1] <= FLASH_SIZE) {
                    s.in_data_phase = params[1] > 0;
                    s.write_address = params[0];
                    s.write_remaining = params[1];
                    respond_generic(s, 0, tag);
                } else {
                    respond_generic(s, STATUS_OUT_OF_RANGE, tag);
                }
                break;
            case TAG_RESET:
                if (!params.empty()) violation("reset with parameters");
                if (!apply_answer_fault(s, step, tag)) respond_generic(s, 0, tag);
                s.reset = true;
                after = s.reset_hook;
                break;
            default:
                violation("unknown command " + std::to_string(tag));
                respond_generic(s, STATUS_UNKNOWN_COMMAND, tag);
        }
    }
    if (after) after();
    return result;
}

Read SimBootloader::read(std::size_t length, int timeout_ms) {
    std::lock_guard lock(mu_);
    if (length != 64 || timeout_ms != 5000) {
        s_->violations.push_back("read of " + std::to_string(length) + " bytes, " + std::to_string(timeout_ms) + " ms");
    }
    if (s_->out.empty()) return Read::timeout();
    Read r = std::move(s_->out.front());
    s_->out.pop_front();
    return r;
}

void SimBootloader::fail(Fault fault) {
    std::lock_guard lock(mu_);
    s_->faults.push_back(fault);
}

void SimBootloader::answer_get_property_with(Bytes packet) {
    std::lock_guard lock(mu_);
    s_->property_packet = std::move(packet);
}

void SimBootloader::on_reset(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    s_->reset_hook = std::move(hook);
}

Bytes SimBootloader::flash() const {
    std::lock_guard lock(mu_);
    return s_->flash;
}

std::vector<std::string> SimBootloader::violations() const {
    std::lock_guard lock(mu_);
    return s_->violations;
}

std::vector<std::uint8_t> SimBootloader::commands() const {
    std::lock_guard lock(mu_);
    return s_->commands;
}

std::vector<std::size_t> SimBootloader::data_packets() const {
    std::lock_guard lock(mu_);
    return s_->data_packets;
}

std::vector<Bytes> SimBootloader::reports() const {
    std::lock_guard lock(mu_);
    return s_->reports;
}

bool SimBootloader::reset_done() const {
    std::lock_guard lock(mu_);
    return s_->reset;
}

// ---------------------------------------------------------------- Bus

Bus& Bus::get() {
    static Bus bus;
    return bus;
}

void Bus::reset() {
    std::lock_guard lock(mu_);
    init_failures_ = 0;
    devices_.clear();
    global_error_ = L"No HID devices with requested VID/PID found in the system.";
    device_error_ = L"Input/output error";
    on_open_ = nullptr;
    on_enumerate_ = nullptr;
    open_error_.reset();
    global_error_chosen_ = false;
    stats_ = Stats{};
}

void Bus::fail_init(int n) {
    std::lock_guard lock(mu_);
    init_failures_ = n;
}

void Bus::attach(DeviceSpec device) {
    std::lock_guard lock(mu_);
    devices_.push_back(std::move(device));
}

void Bus::detach(const std::string& path) {
    std::lock_guard lock(mu_);
    std::erase_if(devices_, [&](const DeviceSpec& d) { return d.path == path; });
}

void Bus::set_open_errno(const std::string& path, int open_errno) {
    std::lock_guard lock(mu_);
    for (DeviceSpec& d : devices_) {
        if (d.path == path) d.open_errno = open_errno;
    }
}

void Bus::set_global_error(std::optional<std::wstring> text) {
    std::lock_guard lock(mu_);
    global_error_ = std::move(text);
    global_error_chosen_ = true;
}

void Bus::set_device_error(std::optional<std::wstring> text) {
    std::lock_guard lock(mu_);
    device_error_ = std::move(text);
}

void Bus::on_open(std::function<void(int)> hook) {
    std::lock_guard lock(mu_);
    on_open_ = std::move(hook);
}

void Bus::on_enumerate(std::function<void(int)> hook) {
    std::lock_guard lock(mu_);
    on_enumerate_ = std::move(hook);
}

Stats Bus::stats() const {
    std::lock_guard lock(mu_);
    return stats_;
}

int Bus::open_handles() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(handles_.size());
}

int Bus::init() {
    std::lock_guard lock(mu_);
    ++stats_.init_calls;
    if (init_failures_ > 0) {
        --init_failures_;
        return -1;
    }
    return 0;
}

hid_device_info* Bus::enumerate(unsigned short vendor_id, unsigned short product_id) {
    std::function<void(int)> hook;
    int call = 0;
    {
        std::lock_guard lock(mu_);
        call = ++stats_.enumerations;
        hook = on_enumerate_;
    }
    if (hook) hook(call);
    std::lock_guard lock(mu_);
    if (vendor_id != 0 || product_id != 0) stats_.misuse.push_back("hid_enumerate with ids");
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    for (const DeviceSpec& d : devices_) {
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        if (info == nullptr) break;
        info->path = strdup(d.path.c_str());
        info->vendor_id = d.vendor_id;
        info->product_id = d.product_id;
        info->serial_number = wcsdup(d.serial_number.c_str());
        info->interface_number = 0;
        info->bus_type = HID_API_BUS_USB;
        *tail = info;
        tail = &info->next;
    }
    if (head != nullptr) ++stats_.lists_outstanding;
    return head;
}

void Bus::free_enumeration(hid_device_info* list) {
    {
        std::lock_guard lock(mu_);
        if (list != nullptr) --stats_.lists_outstanding;
    }
    while (list != nullptr) {
        hid_device_info* next = list->next;
        std::free(list->path);
        std::free(list->serial_number);
        std::free(list);
        list = next;
    }
}

void Bus::before_open() {
    std::function<void(int)> hook;
    int call = 0;
    {
        std::lock_guard lock(mu_);
        call = ++stats_.open_calls;
        hook = on_open_;
        open_error_.reset();
    }
    if (hook) hook(call);
}

hid_device* Bus::open_device(const DeviceSpec& device, int& refused) {
    if (device.open_errno != 0) {
        refused = device.open_errno;
        const std::string text = "Failed to open a device with path '" + device.path + "': " + std::strerror(refused);
        open_error_ = std::wstring(text.begin(), text.end());
        return nullptr;
    }
    auto* handle = new hid_device_{device.path, device.peer};
    handles_.push_back(handle);
    ++stats_.opened;
    stats_.opened_paths.push_back(device.path);
    return handle;
}

hid_device* Bus::open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial) {
    before_open();
    int refused = 0;
    hid_device* handle = nullptr;
    {
        std::lock_guard lock(mu_);
        stats_.open_ids.emplace_back(vendor_id, product_id);
        if (serial != nullptr) stats_.misuse.push_back("hid_open with a serial number");
        // As the library does: the first device with these ids, whether or not it opens.
        for (const DeviceSpec& d : devices_) {
            if (d.vendor_id != vendor_id || d.product_id != product_id) continue;
            handle = open_device(d, refused);
            break;
        }
    }
    if (refused != 0) errno = refused;
    return handle;
}

hid_device* Bus::open_path(const char* path) {
    before_open();
    int refused = ENOENT;
    hid_device* handle = nullptr;
    {
        std::lock_guard lock(mu_);
        stats_.open_paths.emplace_back(path);
        const auto found = std::find_if(devices_.begin(), devices_.end(), [&](const DeviceSpec& d) { return d.path == path; });
        if (found != devices_.end()) {
            refused = 0;
            handle = open_device(*found, refused);
        } else {
            const std::string text(path);
            open_error_ = L"Failed to open a device with path '" + std::wstring(text.begin(), text.end()) +
                          L"': No such file or directory";
        }
    }
    // Set last, as the library leaves it: after everything that could change it.
    if (refused != 0) errno = refused;
    return handle;
}

std::shared_ptr<Peer> Bus::peer_of(hid_device* device, const char* call) {
    std::lock_guard lock(mu_);
    if (std::find(handles_.begin(), handles_.end(), device) == handles_.end()) {
        stats_.misuse.push_back(std::string(call) + " on an unknown handle");
        return nullptr;
    }
    return device->peer;
}

int Bus::write(hid_device* device, const unsigned char* data, std::size_t length) {
    auto peer = peer_of(device, "hid_write");
    if (!peer) return -1;
    return peer->write(Bytes(data, data + length));
}

int Bus::read(hid_device* device, unsigned char* data, std::size_t length, int milliseconds) {
    auto peer = peer_of(device, "hid_read_timeout");
    if (!peer) return -1;
    Read r = peer->read(length, milliseconds);
    if (!r.bytes.empty()) std::memcpy(data, r.bytes.data(), std::min(length, r.bytes.size()));
    return r.result;
}

const wchar_t* Bus::error(hid_device* device) {
    // Valid until this thread's next call, as the library's own texts are.
    thread_local std::wstring text;
    std::lock_guard lock(mu_);
    const std::optional<std::wstring>& global = open_error_ && !global_error_chosen_ ? open_error_ : global_error_;
    const std::optional<std::wstring>& chosen = device == nullptr ? global : device_error_;
    if (!chosen) return nullptr;
    text = *chosen;
    return text.c_str();
}

void Bus::close(hid_device* device) {
    std::lock_guard lock(mu_);
    auto it = std::find(handles_.begin(), handles_.end(), device);
    if (it == handles_.end()) {
        stats_.misuse.push_back("hid_close on an unknown handle");
        return;
    }
    handles_.erase(it);
    delete device;
    ++stats_.closed;
}

}  // namespace fake_hid

// ---------------------------------------------------------------- the C functions

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) { return fake_hid::Bus::get().init(); }

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    return fake_hid::Bus::get().enumerate(vendor_id, product_id);
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
    fake_hid::Bus::get().free_enumeration(devs);
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
    return fake_hid::Bus::get().open(vendor_id, product_id, serial_number);
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) { return fake_hid::Bus::get().open_path(path); }

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    return fake_hid::Bus::get().write(dev, data, length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    return fake_hid::Bus::get().read(dev, data, length, milliseconds);
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) { return fake_hid::Bus::get().error(dev); }

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) { fake_hid::Bus::get().close(dev); }

}  // extern "C"
