// The update facility: the feed check, the handle table and the
// download-verify-install sequence.
#include "kx71r/updater/updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "http.hpp"
#include "install.hpp"
#include "kx71r/updater/minisign.hpp"
#include "kx71r/updater/semver.hpp"
#include "manifest.hpp"

namespace kx71r::updater {

namespace {

// Looks for a newer release in the configured feeds, keeps it as an offer under a numeric handle
// and installs it on request. check() stores the offer and returns its public half;
// download_and_install() finds the same offer by its handle, streams the package into a nameless
// scratch file, verifies the signature over that file and passes the descriptor on to the
// installer. One mutex guards the handle table and the marker of a running install, and it is not
// held during network or disk work. A handle must come from an earlier check() and still be in the
// table.
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;
// 512 << 20 is 536870912 bytes (512 MiB), the size cap handed to the package download.
constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{512} << 20;

// Pairs what the caller sees with what the installer needs. The table shares offers as pointers to
// const, so a running install keeps its package alive and unchanged even when close() erases the
// entry.
struct Offer {
    Update update;
    detail::Package package;
};

// A scratch file for the download that vanishes with its descriptor.
struct ScratchFile {
    int fd = -1;
    ~ScratchFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Tries a file that never gets a name, then falls back to a named one that is unlinked at once.
// The caller's ScratchFile owns the descriptor, so closing it frees the space in both cases.
Result<void, std::string> open_scratch(ScratchFile& file) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    file.fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file.fd >= 0) return {};
    // Not every file system has unnamed temporary files.
    std::string name = (dir / "kx71r-update-XXXXXX").string();
    // mkostemp replaces the six X's in place, so name needs a writable buffer, and the unlink
    // below then removes the name that was really chosen.
    file.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (file.fd < 0) return Err("cannot create a file for the download in " + dir.string() + ": " + std::strerror(errno));
    ::unlink(name.c_str());
    return {};
}

bool write_all(int fd, const char* data, std::size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal arrived before a byte was written; the same range is tried again.
            if (errno == EINTR) continue;
            error = std::string("cannot store the download: ") + std::strerror(errno);
            return false;
        }
        // write may take less than asked: if it accepts 1000 of 4096 bytes, the loop goes on with
        // the other 3096.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// What scripts/release.sh signs the release archive as: its name, version
// and archive, the version as the manifest writes it.
std::string release_comment(const std::string& name, const std::string& version, const std::string& target) {
    // "app", "0.2.0" and "linux-x86_64" give "app 0.2.0 app-0.2.0-linux-x86_64.tar.gz". The result
    // is compared for exact equality, so a change here needs the same change on the signing side.
    return name + " " + version + " " + name + "-" + version + "-" + target + ".tar.gz";
}

}  // namespace

std::optional<std::string> refuse_endpoint(std::string_view url) { return detail::refuse_address(url); }

// Settled at compile time: a 32-bit x86 build on a 64-bit kernel still reports linux-i686.
std::string current_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__arm__)
    return "linux-armv7";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__riscv) && __riscv_xlen == 64
    return "linux-riscv64";
#else
#error "unknown target architecture"
#endif
}

nlohmann::json to_json(const Update& update) {
    nlohmann::json j = {{"handle", update.handle},
                        {"version", update.version},
                        {"currentVersion", update.current_version}};
    // An unset optional leaves its key out instead of writing null.
    if (update.date) j["date"] = *update.date;
    if (update.body) j["body"] = *update.body;
    return j;
}

nlohmann::json to_json(const DownloadEvent& event) {
    switch (event.kind) {
        case DownloadEvent::Kind::Started: {
            // An explicit object, because a default json value is null: an unknown length gives
            // "data":{}.
            nlohmann::json data = nlohmann::json::object();
            if (event.content_length) data["contentLength"] = *event.content_length;
            return {{"event", "Started"}, {"data", data}};
        }
        case DownloadEvent::Kind::Progress:
            return {{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
        case DownloadEvent::Kind::Finished: return {{"event", "Finished"}};
    }
    return nullptr;
}

struct Updater::State {
    std::mutex mutex;
    std::map<Handle, std::shared_ptr<const Offer>> offers;
    std::optional<Handle> latest;                // the offer a later check replaces
    std::shared_ptr<const Offer> installing;     // while an install runs
    // Counts up and is not wound back on release, so an old handle fails the lookup instead of
    // reaching a newer offer.
    Handle next_handle = 1;
};

Updater::Updater(Settings settings) : settings_(std::move(settings)), state_(std::make_unique<State>()) {
    if (settings_.executable.empty()) {
        std::error_code ec;
        // On failure this overload returns an empty path instead of throwing;
        // download_and_install() refuses an empty path later.
        settings_.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
}

Updater::~Updater() = default;

// Asks the endpoints in order until one gives a usable answer. A feed that cannot be fetched,
// parsed or matched to the target is skipped, and the last such message is returned if none is
// left. An empty optional means there is nothing newer.
Result<std::optional<Update>, std::string> Updater::check() {
    const auto current = parse_semver(settings_.current_version);
    if (!current) return Err("the running version \"" + settings_.current_version + "\" is not a semantic version");
    if (settings_.endpoints.empty()) return Err(std::string("no update feed is configured"));

    std::string last_error;
    for (const auto& endpoint : settings_.endpoints) {
        auto text = detail::fetch_text(endpoint, {MAX_MANIFEST_BYTES, settings_.limits.manifest_deadline, 0, {}});
        if (!text) {
            last_error = std::move(text).error();
            continue;
        }
        auto manifest = detail::parse_manifest(text.value());
        if (!manifest) {
            last_error = "the update manifest at " + endpoint + " is not valid: " + manifest.error();
            continue;
        }
        const auto& m = manifest.value();
        // An equal or older version ends the search without asking later endpoints. The table is
        // not touched, so an offer from an earlier check stays valid.
        if (compare(m.version, *current) <= 0) return std::optional<Update>();
        // The package entry matters only once there is something to offer.
        auto package = detail::package_for(m, settings_.target);
        if (!package) {
            last_error = "the update manifest at " + endpoint + " is not usable: " + package.error();
            continue;
        }
        auto offer = std::make_shared<Offer>();
        offer->update.version = m.version_text;
        offer->update.current_version = settings_.current_version;
        offer->update.date = m.pub_date;
        offer->update.body = m.notes;
        offer->update.url = package.value().url;
        offer->package = std::move(package).value();

        // Locked only after the network work, so a slow feed does not hold up close() or the start
        // of an install.
        std::lock_guard lock(state_->mutex);
        // An install under way keeps its offer: the check answers that one.
        if (state_->installing) return std::optional<Update>(state_->installing->update);
        // The replaced handle stops working here. Erasing, numbering and inserting share one lock,
        // so concurrent checks get different handles.
        if (state_->latest) state_->offers.erase(*state_->latest);
        offer->update.handle = state_->next_handle++;
        state_->offers.emplace(offer->update.handle, offer);
        state_->latest = offer->update.handle;
        return std::optional<Update>(offer->update);
    }
    return Err(last_error);
}

// Returns false for an unknown or already released handle. A running install has its own pointer
// and goes on.
bool Updater::close(Handle handle) {
    std::lock_guard lock(state_->mutex);
    if (state_->latest == handle) state_->latest.reset();
    return state_->offers.erase(handle) > 0;
}

// A failing step returns its error and the later ones do not run. The offer stays in the table, so
// the same handle can be tried again.
Result<void, std::string> Updater::download_and_install(Handle handle, const EventCallback& on_event) {
    std::shared_ptr<const Offer> offer;
    {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->offers.find(handle);
        if (it == state_->offers.end()) {
            return Err("this update is no longer available (handle " + std::to_string(handle) + " was released)");
        }
        if (state_->installing) return Err(std::string("an update is already being installed"));
        offer = it->second;
        // Lookup and claim share one lock, so of two concurrent calls one gets the error above.
        state_->installing = offer;
    }
    // Clears the marker on each way out, exceptions included. It is created after the claim, so a
    // refused call cannot clear another's marker, and outside the locked block, because its
    // destructor takes the same mutex.
    struct Done {
        State& state;
        ~Done() {
            std::lock_guard lock(state.mutex);
            state.installing.reset();
        }
    } done{*state_};

    auto key_text = decode_base64(settings_.pubkey);
    if (!key_text) return Err("the configured update key is unusable: it is " + key_text.error());
    auto key = parse_public_key(key_text.value());
    if (!key) return Err("the configured update key is unusable: " + key.error());
    if (settings_.executable.empty()) return Err(std::string("the running program's file is unknown"));
    // Refused before anything is downloaded.
    if (auto r = detail::check_replaceable(settings_.executable); !r) return r;

    ScratchFile file;
    if (auto r = open_scratch(file); !r) return r;
    const auto emit = [&](const DownloadEvent& e) {
        if (on_event) on_event(e);
    };
    detail::DownloadSink sink;
    sink.started = [&](std::optional<std::uint64_t> length, std::string&) {
        emit({DownloadEvent::Kind::Started, length, 0});
        return true;
    };
    sink.chunk = [&](const char* data, std::size_t size, std::string& error) {
        // Bytes are stored before Progress is reported, so the reported sum does not run ahead of
        // the file.
        if (!write_all(file.fd, data, size, error)) return false;
        emit({DownloadEvent::Kind::Progress, std::nullopt, size});
        return true;
    };
    const detail::TransferLimits limits{MAX_PACKAGE_BYTES, settings_.limits.package_deadline,
                                        settings_.limits.min_speed, settings_.limits.speed_window};
    auto received = detail::download(offer->package.url, limits, sink);
    if (!received) return Err("the download failed: " + received.error());
    // The callback is the caller's code and may throw; that becomes an ordinary error and ends the
    // install.
    try {
        emit({DownloadEvent::Kind::Finished, std::nullopt, 0});
    } catch (const std::exception& e) {
        return Err(std::string(e.what()));
    }

    if (auto r = verify_fd(key.value(), offer->package.signature, file.fd); !r) return r;
    // Only now is the comment known to be the signer's own.
    const std::string& signed_as = offer->package.signature.trusted_comment;
    // The signature proves who signed, not which release it is. If a feed offers 0.3.0 but links
    // the properly signed 0.2.0 archive, the comment names 0.2.0 and the comparison fails.
    const std::string offered = release_comment(settings_.release_name, offer->update.version, settings_.target);
    if (signed_as != offered) {
        return Err("the downloaded package is not the release offered (it is signed as \"" + signed_as +
                   "\"). Nothing was installed; try again later.");
    }
    return detail::install_from_archive(file.fd, settings_.archive_executable, settings_.executable,
                                        settings_.limits.max_program_bytes);
}

}  // namespace kx71r::updater
