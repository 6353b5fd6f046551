// A fake of the hidapi functions the bootloader link calls (hid_init,
// hid_enumerate, hid_free_enumeration, hid_open, hid_open_path, hid_write,
// hid_read_timeout, hid_error, hid_close), compiled against the real hidapi
// header and linked into test programs in place of the library, and a
// simulated ROM bootloader behind it that models the flash. The code under
// test is the code that ships; only the library underneath is replaced.
// Thread-safe: the flashing thread and the test's threads use it at once.
// No callback of the fake runs with its lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <hidapi.h>

namespace fake_hid {

using Bytes = std::vector<std::uint8_t>;

// What one hid_read_timeout gives: -1, 0 (nothing within the time) or the
// bytes placed at the start of the caller's buffer (result = their count,
// unless `result` says otherwise).
struct Read {
    int result = 0;
    Bytes bytes;
    static Read failure() { return {-1, {}}; }
    static Read timeout() { return {0, {}}; }
    static Read report(Bytes b) { return {static_cast<int>(b.size()), std::move(b)}; }
};

// The far end of one fake HID device.
class Peer {
public:
    virtual ~Peer() = default;
    // The report as hid_write got it; -1 or a count.
    virtual int write(const Bytes& report) = 0;
    virtual Read read(std::size_t length, int timeout_ms) = 0;
};

// Records the writes, answers each with the next scripted result (default:
// the report's length) and each read with the next scripted read (default:
// timeout).
class ScriptedPeer final : public Peer {
public:
    int write(const Bytes& report) override;
    Read read(std::size_t length, int timeout_ms) override;

    void push_read(Read read);
    void push_write_result(int result);
    std::vector<Bytes> writes() const;
    // (length, timeout) of every read.
    std::vector<std::pair<std::size_t, int>> reads() const;

private:
    mutable std::mutex mu_;
    std::vector<Bytes> writes_;
    std::vector<std::pair<std::size_t, int>> reads_;
    std::vector<Read> pending_reads_;
    std::vector<int> pending_write_results_;
};

// The steps of a programming run, as the simulated bootloader sees them.
enum class Step { GetProperty, Erase, WriteCommand, DataPacket, DataResponse, Reset };

// How a step goes wrong. Answer-kind faults replace the step's answer;
// WriteFails and Throws hit the report write itself.
enum class FaultKind {
    WriteFails,   // hid_write gives -1 (the report is not taken)
    Throws,       // hid_write throws std::runtime_error("simulated HID fault")
    Status,       // a generic response with the fault's status
    OtherTag,     // a get-property response (0xA7) instead of a generic one
    NoResponse,   // nothing: the read times out
    ReadFails,    // the read gives -1
    DataAbort,    // a report whose length field is 0
    Truncated,    // a report whose length field is 3
};

struct Fault {
    Step step;
    FaultKind kind;
    std::uint32_t status = 0;
    std::size_t packet = 0;  // for Step::DataPacket: which data packet (0 = first)
};

// A ROM bootloader in the manner of NXP's MCU bootloader over USB HID:
// get-property (maximum packet size), flash-erase-region, write-memory with
// its data phase, and reset, over a flash of FLASH_SIZE bytes. It checks
// every report (ids, reserved bytes, length fields, parameter counts, the
// data phase) and records what breaks the protocol as violations. Flash
// bits only go from 1 to 0 when written, as on real flash.
class SimBootloader final : public Peer {
public:
    static constexpr std::size_t FLASH_SIZE = 0x20000;
    // Byte i of the flash before anything is erased ("the old firmware").
    static std::uint8_t old_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }

    explicit SimBootloader(std::uint32_t max_packet_size = 32);
    ~SimBootloader() override;

    int write(const Bytes& report) override;
    Read read(std::size_t length, int timeout_ms) override;

    void fail(Fault fault);
    // Replaces the get-property answer by this packet (placed in a report).
    void answer_get_property_with(Bytes packet);
    // Called (without the fake's lock) once the reset has been answered.
    void on_reset(std::function<void()> hook);

    Bytes flash() const;
    std::vector<std::string> violations() const;
    // The command tags received, in order (data packets not included).
    std::vector<std::uint8_t> commands() const;
    // The payload length of each data packet, in order.
    std::vector<std::size_t> data_packets() const;
    std::vector<Bytes> reports() const;
    bool reset_done() const;

private:
    struct State;
    void respond(State& s, const Bytes& packet);
    void respond_generic(State& s, std::uint32_t status, std::uint8_t command);
    bool apply_answer_fault(State& s, Step step, std::uint8_t command);
    const Fault* fault_for(const State& s, Step step) const;

    mutable std::mutex mu_;
    std::unique_ptr<State> s_;
};

// A HID device as the fake library lists and opens it.
struct DeviceSpec {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::shared_ptr<Peer> peer;
    std::wstring serial_number = L"0001";
    // Not 0: every open fails with this errno and the library's text for it
    // (EACCES: a hidraw node the user may not open).
    int open_errno = 0;
};

struct Stats {
    int init_calls = 0;
    int enumerations = 0;
    int lists_outstanding = 0;  // hid_enumerate lists not yet freed
    int open_calls = 0;  // hid_open and hid_open_path
    int opened = 0;
    int closed = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> open_ids;  // (vid, pid) of every hid_open
    std::vector<std::string> open_paths;    // the argument of every hid_open_path
    std::vector<std::string> opened_paths;  // every device opened, by either call
    std::vector<std::string> misuse;  // unknown handles, double closes, serials passed to hid_open
};

// The fake library's process-wide state.
class Bus {
public:
    static Bus& get();

    // Forgets devices, errors, failures and statistics. Handles still open
    // stay valid until closed.
    void reset();
    // The next `n` hid_init calls give -1.
    void fail_init(int n);
    void attach(DeviceSpec device);
    void detach(const std::string& path);
    // The open_errno of an attached device changes (0 when udev has applied
    // a rule that grants access).
    void set_open_errno(const std::string& path, int open_errno);
    // What hid_error(NULL) returns after a failed open; nothing = null.
    // Until this is called: "No HID devices with requested VID/PID found in
    // the system." after a hid_open that found nothing, and the library's
    // "Failed to open a device with path …" text after a refused open.
    void set_global_error(std::optional<std::wstring> text);
    // What hid_error(device) returns for every open device; nothing = null.
    void set_device_error(std::optional<std::wstring> text);
    // Called (without the lock) at each hid_open and hid_open_path, before
    // the bus is looked at: a test can attach the bootloader "while the
    // tester reboots".
    void on_open(std::function<void(int open_call)> hook);
    // The same at each hid_enumerate (1, 2, …): devices attached here are in
    // the list it returns.
    void on_enumerate(std::function<void(int enumeration)> hook);

    Stats stats() const;
    int open_handles() const;

    // The C functions' bodies.
    int init();
    hid_device_info* enumerate(unsigned short vendor_id, unsigned short product_id);
    void free_enumeration(hid_device_info* list);
    hid_device* open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial);
    hid_device* open_path(const char* path);
    int write(hid_device* device, const unsigned char* data, std::size_t length);
    int read(hid_device* device, unsigned char* data, std::size_t length, int milliseconds);
    const wchar_t* error(hid_device* device);
    void close(hid_device* device);

private:
    Bus() { reset(); }
    std::shared_ptr<Peer> peer_of(hid_device* device, const char* call);
    // The open of one listed device, under the lock; sets `refused` to the
    // errno value when it fails.
    hid_device* open_device(const DeviceSpec& device, int& refused);
    // Calls the open hook and counts the call.
    void before_open();

    mutable std::mutex mu_;
    int init_failures_ = 0;
    std::vector<DeviceSpec> devices_;
    std::optional<std::wstring> global_error_;
    std::optional<std::wstring> device_error_;
    // The failure of the latest open, which hid_error(NULL) gives in place
    // of the global error until the next open, unless the test chose a text.
    std::optional<std::wstring> open_error_;
    bool global_error_chosen_ = false;
    std::function<void(int)> on_open_;
    std::function<void(int)> on_enumerate_;
    Stats stats_;
    std::vector<hid_device*> handles_;
};

// A report as the bootloader sends it: id 3, 0x00, the packet's length, the packet.
Bytes response_report(const Bytes& packet);

}  // namespace fake_hid
