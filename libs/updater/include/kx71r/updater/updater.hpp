// The application-update facility: checks the update feed, downloads the
// offered package, verifies its minisign signature and installs it. It knows
// nothing of windows or pages; the shell calls it and forwards its records.
//
// How the shell uses it (the `updater` and `resources` commands):
//   - Make one Updater at start from the configuration's `updater` settings:
//     endpoints, pubkey, and the program's version as current_version.
//   - `updater|check`: run check() on a worker thread (it blocks on the
//     network); answer to_json(*update), or null, or reject with the error
//     text.
//   - `updater|download_and_install` with the handle from that record: run
//     download_and_install() on a worker thread; hand every DownloadEvent
//     (to_json gives the page's {event, data} record) to the page's progress
//     callback in the order received, and the answer (null, or the error
//     text) after the last event through the same ordered queue, so that the
//     page sees "Started", "Progress"..., "Finished" before the answer.
//   - `resources|close` with a handle: close(); an unknown handle is the
//     shell's to report (the page ignores the failure).
//   - `process|restart` afterwards execs the program's path as it was at
//     start: the install has put the new program at that path.
//
//     kx71r::updater::Updater updater({.endpoints = {...}, .pubkey = ..., .current_version = "0.1.4"});
//     auto offer = updater.check();                     // worker thread
//     if (!offer) reject(offer.error());
//     else resolve(offer.value() ? to_json(*offer.value()) : nullptr);
//     auto done = updater.download_and_install(handle, [&](const DownloadEvent& e) { post(to_json(e)); });
//     done ? post_answer(nullptr) : post_answer(done.error());
//
// Threads: every member may be called from any thread, at the same time; the
// Updater must outlive the calls. check() and download_and_install() block,
// within Settings::limits, and start no thread of their own; the event
// callback runs on the thread that called download_and_install(), before it
// returns, and must not call back into the Updater. An exception from the
// callback ends the download as a failure with its text, and closes its
// connection.
//
// Handles: each update that check() offers gets a handle. Only the latest
// offer is kept: when a later check offers an update, the earlier offer's
// handle is released. A check that finishes while an install runs leaves
// the offer alone and answers the update being installed (same handle).
//
// Install on Linux: the package is the program's release archive (a .tar.gz
// with one top folder); its bin/<program> is written beside the running
// executable, synced and renamed over it. Where the executable's folder is
// not writable by the user (a system install from the .deb), the install
// fails before downloading, with a text that sends the user to the system's
// package manager.
//
// What ties a package to its offer: the manifest is not signed, so its
// version and address prove nothing. The package's signature carries a
// trusted comment, "<release_name> <version> <release_name>-<version>-<target>.tar.gz"
// (what scripts/release.sh signs), and only a package whose verified comment
// names exactly the offered version and this target's archive is installed;
// a genuine older release or another target's archive is refused. The
// program inside must be an ELF executable for this machine, and no larger
// than the limit, before it replaces anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx71r/result.hpp"

namespace kx71r::updater {

// Nothing when the address may be used as a feed or package address (https,
// or plain http to this machine's loopback), else the reason it may not.
std::optional<std::string> refuse_endpoint(std::string_view url);

// The manifest's platform key of this build: "linux-x86_64", "linux-aarch64", ...
std::string current_target();

// How long and how large the transfers and the unpacked program may be.
// The defaults are the program's; tests make them small.
struct Limits {
    // The whole manifest fetch, connection and redirects included: a feed
    // that trickles its answer must not hold a check (and the page's dialog)
    // for longer.
    std::chrono::milliseconds manifest_deadline{std::chrono::seconds(30)};
    // The package download fails when its average speed over the last
    // speed_window is below min_speed bytes a second: a minute at under
    // 1 KiB/s is a stalled connection, while 1 KiB/s still brings a release
    // archive of today's size (about 1 MiB) in within 20 minutes.
    std::uint64_t min_speed = 1024;
    std::chrono::seconds speed_window{60};
    // And when it has not finished after this long, however fast it goes: a
    // feed that keeps just above the minimum speed could otherwise hold the
    // install for days. An hour is three times what the archive takes at the
    // minimum speed, and nothing on a working connection.
    std::chrono::milliseconds package_deadline{std::chrono::hours(1)};
    // The unpacked program. The release build's program is under 2 MiB
    // stripped and under 50 MiB with its debug information; 256 MiB leaves
    // room for growth and still stops a small package that unpacks into
    // gigabytes.
    std::uint64_t max_program_bytes = std::uint64_t{256} << 20;
};

struct Settings {
    // Manifest addresses, tried in order until one answers with a usable
    // manifest. https; plain http only to loopback addresses.
    std::vector<std::string> endpoints;
    // The base64 of a minisign public-key file (comment line, key line).
    std::string pubkey;
    // The running program's version, a semantic version ("0.1.4").
    std::string current_version;
    std::string target = current_target();
    // The file that install replaces; empty: the running executable
    // (/proc/self/exe, read when the Updater is made).
    std::filesystem::path executable;
    // Where the new executable lies in the release archive, below its one
    // top-level folder (or at its top level).
    std::string archive_executable = "bin/kx71r-term";
    // The release's name, as the signature's trusted comment and the release
    // archive's name spell it.
    std::string release_name = "kx71r-term";
    Limits limits;
};

using Handle = std::uint32_t;

// An offered update: the page's update record plus what the download needs.
struct Update {
    Handle handle = 0;
    std::string version;
    std::string current_version;
    std::optional<std::string> date;  // the manifest's pub_date, as written
    std::optional<std::string> body;  // the manifest's notes
    std::string url;                  // the package for this target
};

// {handle, version, currentVersion, date?, body?}; absent values are left out.
nlohmann::json to_json(const Update& update);

struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length;  // Started, when the server said
    std::uint64_t chunk_length = 0;               // Progress: bytes since the last event
};

// {"event": "Started", "data": {"contentLength"?: n}},
// {"event": "Progress", "data": {"chunkLength": n}} or {"event": "Finished"}.
nlohmann::json to_json(const DownloadEvent& event);

using EventCallback = std::function<void(const DownloadEvent&)>;

class Updater {
public:
    explicit Updater(Settings settings);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The newer update, nothing when the feed offers no version strictly
    // newer than the running one, or the reason the check failed (network,
    // HTTP status, malformed manifest, no package for this target).
    Result<std::optional<Update>, std::string> check();

    // Downloads the update's package (events: Started, Progress per piece,
    // Finished), verifies it against the configured key and installs it.
    // Nothing is installed unless the signature holds; on any failure the
    // running program's files are as they were.
    Result<void, std::string> download_and_install(Handle handle, const EventCallback& on_event);

    // Releases the handle; false when it was not (or no longer) held.
    bool close(Handle handle);

private:
    struct State;
    Settings settings_;
    std::unique_ptr<State> state_;
};

}  // namespace kx71r::updater
