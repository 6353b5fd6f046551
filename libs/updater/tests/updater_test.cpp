// The update facility against a loopback feed: the check's answers, the
// download with its events and its limits, the signature gate before the
// install (the signature must be the offered release's), the checks of the
// program inside, the install into a copy of the program's folder, and the
// handle table.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <set>

#include "fixture.hpp"
#include "http.hpp"
#include "kx71r/updater/minisign.hpp"
#include "kx71r/updater/updater.hpp"

namespace kx71r::updater {
namespace {

using test::fs::path;
using test::LoopbackFeed;
using test::MinisignKey;
using test::read_file;
using test::TempDir;
using test::write_file;
using Mode = LoopbackFeed::Route::Mode;

const std::string OLD_PROGRAM = "#!/bin/sh\necho old\n";
const std::string NEW_PROGRAM = test::native_program(std::string(200000, '#'));
const std::string RELEASE_0_2_0 = test::release_comment("kx71r-term", "0.2.0");
constexpr auto EXEC_PERMS = test::fs::perms::owner_all | test::fs::perms::group_read | test::fs::perms::group_exec;

std::set<std::string> listing(const path& dir) {
    std::set<std::string> names;
    for (const auto& e : test::fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = new MinisignKey();
        other_key_ = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_key_;
    }

    void SetUp() override {
        app_ = dir_.path() / "app";
        test::fs::create_directory(app_);
        exe_ = app_ / "kx71r-term";
        write_file(exe_, OLD_PROGRAM, EXEC_PERMS);
    }

    Settings settings(const std::string& current = "0.1.4") const {
        Settings s;
        s.endpoints = {feed_.url("/latest.json")};
        s.pubkey = key_->pubkey_setting();
        s.current_version = current;
        s.executable = exe_;
        return s;
    }

    struct Release {
        std::string archive;
        std::string signature;  // the .minisig text
    };

    // A release archive holding `program` at top/entry, signed with the
    // trusted comment `comment`.
    Release make_release(const std::string& program, bool legacy = false, const MinisignKey* key = nullptr,
                         const std::string& entry = "bin/kx71r-term", const std::string& comment = RELEASE_0_2_0) {
        TempDir work;
        const std::string top = "kx71r-term-0.2.0-linux-x86_64";
        const path file = work.path() / top / entry;
        test::fs::create_directories(file.parent_path());
        write_file(file, program, EXEC_PERMS);
        const path archive = work.path() / "release.tar.gz";
        test::make_archive(work.path(), top, archive);
        Release r;
        r.signature = (key != nullptr ? key : key_)->sign(archive, comment, legacy);
        r.archive = read_file(archive);
        return r;
    }

    std::string manifest(const std::string& version, const Release& release,
                         const std::optional<std::string>& notes = "- feature: Faster scans",
                         const std::optional<std::string>& date = "2026-12-01T10:00:00Z") const {
        nlohmann::json m = {{"version", version},
                            {"platforms",
                             {{current_target(),
                               {{"signature", encode_base64(release.signature)}, {"url", feed_.url("/pkg.tar.gz")}}}}}};
        if (notes) m["notes"] = *notes;
        if (date) m["pub_date"] = *date;
        return m.dump();
    }

    void publish(const std::string& version, const Release& release, Mode mode = Mode::Length) {
        feed_.serve("/latest.json", {200, manifest(version, release), Mode::Length, {}});
        feed_.serve("/pkg.tar.gz", {200, release.archive, mode, {}});
    }

    static MinisignKey* key_;
    static MinisignKey* other_key_;
    LoopbackFeed feed_;
    TempDir dir_;
    path app_;
    path exe_;
};
MinisignKey* UpdaterTest::key_ = nullptr;
MinisignKey* UpdaterTest::other_key_ = nullptr;

TEST(UpdaterAddress, HttpOnlyToLoopback) {
    const char* allowed[] = {"https://updates.example.com/latest.json", "http://127.0.0.1:8080/latest.json",
                             "http://127.9.8.7/x", "http://localhost:1/x", "http://LOCALHOST/x", "http://[::1]:5/x",
                             "HTTPS://example.com/x"};
    for (const char* url : allowed) EXPECT_FALSE(detail::refuse_address(url)) << url;
    const char* refused[] = {"http://updates.example.com/latest.json", "http://10.0.0.1/x", "http://128.0.0.1/x",
                             "http://localhost.example.com/x", "http://[::2]/x", "ftp://127.0.0.1/x",
                             "file:///etc/passwd", "latest.json", ""};
    for (const char* url : refused) EXPECT_TRUE(detail::refuse_address(url)) << url;
}

TEST_F(UpdaterTest, CheckAnswers) {
    const Release release = make_release(NEW_PROGRAM);
    const std::string sig = encode_base64(release.signature);
    const std::string pkg = feed_.url("/pkg.tar.gz");
    const auto with = [&](const std::string& version, const nlohmann::json& platforms) {
        return nlohmann::json{{"version", version}, {"platforms", platforms}}.dump();
    };
    const nlohmann::json ours = {{current_target(), {{"signature", sig}, {"url", pkg}}}};

    struct Case {
        const char* name;
        std::string current;
        int status;
        std::string body;
        const char* offer;  // the offered version; nullptr with no error: no update
        std::string error;  // empty: no failure
    };
    const std::vector<Case> cases = {
        {"newer", "0.1.4", 200, with("0.2.0", ours), "0.2.0", ""},
        {"newer patch", "0.1.4", 200, with("0.1.5", ours), "0.1.5", ""},
        {"newer pre-release", "0.1.4", 200, with("0.1.5-beta.1", ours), "0.1.5-beta.1", ""},
        {"release of the running pre-release", "0.2.0-rc.1", 200, with("0.2.0", ours), "0.2.0", ""},
        {"equal", "0.1.4", 200, with("0.1.4", ours), nullptr, ""},
        {"older", "0.1.4", 200, with("0.1.3", ours), nullptr, ""},
        {"equal but for build metadata", "0.1.4", 200, with("0.1.4+build.9", ours), nullptr, ""},
        {"pre-release of the running version", "0.1.4", 200, with("0.1.4-rc.1", ours), nullptr, ""},
        {"older, without our platform", "0.1.4", 200, with("0.1.0", {{"windows-x86_64", {}}}), nullptr, ""},
        {"not JSON", "0.1.4", 200, "<html>", nullptr, "not valid: it is not JSON"},
        {"not an object", "0.1.4", 200, "[]", nullptr, "not a JSON object"},
        {"no version", "0.1.4", 200, nlohmann::json{{"platforms", ours}}.dump(), nullptr, "\"version\" is missing"},
        {"version a number", "0.1.4", 200, nlohmann::json{{"version", 2}, {"platforms", ours}}.dump(), nullptr,
         "\"version\" is missing or not a text"},
        {"version with v", "0.1.4", 200, with("v0.2.0", ours), nullptr, "\"v0.2.0\" is not a semantic version"},
        {"version of two parts", "0.1.4", 200, with("0.2", ours), nullptr, "\"0.2\" is not a semantic version"},
        {"no platforms", "0.1.4", 200, nlohmann::json{{"version", "0.2.0"}}.dump(), nullptr, "\"platforms\""},
        {"notes not a text", "0.1.4", 200,
         nlohmann::json{{"version", "0.2.0"}, {"notes", 5}, {"platforms", ours}}.dump(), nullptr, "\"notes\""},
        {"missing platform", "0.1.4", 200, with("0.2.0", {{"windows-x86_64", {{"signature", sig}, {"url", pkg}}}}),
         nullptr, "no package for " + current_target()},
        {"signature not base64", "0.1.4", 200,
         with("0.2.0", {{current_target(), {{"signature", "%%%"}, {"url", pkg}}}}), nullptr, "not valid base64"},
        {"signature not minisign", "0.1.4", 200,
         with("0.2.0", {{current_target(), {{"signature", encode_base64("hello")}, {"url", pkg}}}}), nullptr,
         "not a minisign signature"},
        {"no url", "0.1.4", 200, with("0.2.0", {{current_target(), {{"signature", sig}}}}), nullptr, "\"url\""},
        {"package over plain http elsewhere", "0.1.4", 200,
         with("0.2.0", {{current_target(), {{"signature", sig}, {"url", "http://updates.example.com/p.tar.gz"}}}}),
         nullptr, "https only"},
        {"HTTP 404", "0.1.4", 404, "gone", nullptr, "HTTP status 404"},
        {"HTTP 500", "0.1.4", 500, "oops", nullptr, "HTTP status 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed_.serve("/latest.json", {c.status, c.body, Mode::Length, {}});
        Updater updater(settings(c.current));
        auto r = updater.check();
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            if (c.offer == nullptr) {
                EXPECT_FALSE(r.value().has_value());
            } else {
                ASSERT_TRUE(r.value().has_value());
                EXPECT_EQ(r.value()->version, c.offer);
                EXPECT_EQ(r.value()->current_version, c.current);
            }
        }
    }
}

TEST_F(UpdaterTest, CheckFailsOnTheNetworkAndOnPlainHttp) {
    struct Case {
        std::string endpoint;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:1/latest.json", "could not reach http://127.0.0.1:1/latest.json"},
        {"http://updates.example.com/latest.json", "https only"},
        {"not an address", "not a web address"},
    };
    for (const auto& c : cases) {
        Settings s = settings();
        s.endpoints = {c.endpoint};
        Updater updater(s);
        auto r = updater.check();
        ASSERT_FALSE(r.ok()) << c.endpoint;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

TEST_F(UpdaterTest, CheckTriesTheNextEndpoint) {
    publish("0.2.0", make_release(NEW_PROGRAM));
    feed_.serve("/broken.json", {200, "{", Mode::Length, {}});
    Settings s = settings();
    s.endpoints = {feed_.url("/missing.json"), feed_.url("/broken.json"), feed_.url("/latest.json")};
    Updater updater(s);
    auto r = updater.check();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r.value());
    EXPECT_EQ(r.value()->version, "0.2.0");
}

struct Recorded {
    std::vector<DownloadEvent> events;
    std::uint64_t progress_total() const {
        std::uint64_t n = 0;
        for (const auto& e : events) {
            if (e.kind == DownloadEvent::Kind::Progress) n += e.chunk_length;
        }
        return n;
    }
    // Started first, Finished last (if at all), only Progress between.
    void expect_order(bool finished) const {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
        const std::size_t end = finished ? events.size() - 1 : events.size();
        if (finished) {
            EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
        }
        for (std::size_t i = 1; i < end; ++i) {
            EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress) << i;
            EXPECT_GT(events[i].chunk_length, 0u) << i;
        }
    }
};

TEST_F(UpdaterTest, RedirectsPassTheSameAddressCheck) {
    const Release release = make_release(NEW_PROGRAM);
    feed_.serve("/moved.json", {301, feed_.url("/latest.json"), Mode::Redirect, {}});
    feed_.serve("/latest.json", {200, manifest("0.2.0", release), Mode::Length, {}});
    feed_.serve("/loop.json", {302, "/loop.json", Mode::Redirect, {}});
    feed_.serve("/pkg.tar.gz", {302, feed_.url("/files/pkg.tar.gz"), Mode::Redirect, {}});
    feed_.serve("/files/pkg.tar.gz", {200, release.archive, Mode::Length, {}});

    Settings s = settings();
    s.endpoints = {feed_.url("/loop.json")};
    auto looped = Updater(s).check();
    ASSERT_FALSE(looped.ok());
    EXPECT_NE(looped.error().find("too many redirects"), std::string::npos) << looped.error();

    s.endpoints = {feed_.url("/moved.json")};
    Updater updater(s);
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer.value()) << (offer.ok() ? "null" : offer.error());

    // A redirect of the package to plain http elsewhere is refused.
    feed_.serve("/pkg.tar.gz", {302, "http://updates.example.com/pkg.tar.gz", Mode::Redirect, {}});
    std::vector<DownloadEvent> events;
    auto refused = updater.download_and_install(offer.value()->handle, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("https only"), std::string::npos) << refused.error();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(read_file(exe_), OLD_PROGRAM);

    feed_.serve("/pkg.tar.gz", {307, feed_.url("/files/pkg.tar.gz"), Mode::Redirect, {}});
    Recorded rec;
    auto done = updater.download_and_install(offer.value()->handle, [&](const DownloadEvent& e) { rec.events.push_back(e); });
    ASSERT_TRUE(done.ok()) << done.error();
    rec.expect_order(true);
    EXPECT_EQ(rec.events.front().content_length, release.archive.size());  // of the final answer
    EXPECT_EQ(read_file(exe_), NEW_PROGRAM);
}

TEST_F(UpdaterTest, OfferRecord) {
    const Release release = make_release(NEW_PROGRAM);
    feed_.serve("/latest.json", {200, manifest("0.2.0", release, "## Changes\n- fix: typo", "2026-12-01"), {}, {}});
    Updater updater(settings());
    auto r = updater.check();
    ASSERT_TRUE(r.ok() && r.value()) << (r.ok() ? "null" : r.error());
    EXPECT_EQ(to_json(*r.value()), (nlohmann::json{{"handle", r.value()->handle},
                                                   {"version", "0.2.0"},
                                                   {"currentVersion", "0.1.4"},
                                                   {"date", "2026-12-01"},
                                                   {"body", "## Changes\n- fix: typo"}}));

    feed_.serve("/latest.json", {200, manifest("0.2.0", release, std::nullopt, std::nullopt), {}, {}});
    auto bare = updater.check();
    ASSERT_TRUE(bare.ok() && bare.value());
    EXPECT_EQ(to_json(*bare.value()),
              (nlohmann::json{{"handle", bare.value()->handle}, {"version", "0.2.0"}, {"currentVersion", "0.1.4"}}));
}


TEST_F(UpdaterTest, InstallsWithProgress) {
    struct Case {
        const char* name;
        Mode mode;
        bool legacy;
    };
    const Case cases[] = {{"known length", Mode::Length, false},
                          {"unknown length", Mode::Chunked, false},
                          {"legacy signature", Mode::Length, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(exe_, OLD_PROGRAM, EXEC_PERMS);
        const Release release = make_release(NEW_PROGRAM, c.legacy);
        publish("0.2.0", release, c.mode);
        Updater updater(settings());
        auto offer = updater.check();
        ASSERT_TRUE(offer.ok() && offer.value());
        Recorded rec;
        auto r = updater.download_and_install(offer.value()->handle,
                                              [&](const DownloadEvent& e) { rec.events.push_back(e); });
        ASSERT_TRUE(r.ok()) << r.error();
        rec.expect_order(true);
        EXPECT_EQ(rec.progress_total(), release.archive.size());
        if (c.mode == Mode::Length) {
            EXPECT_EQ(rec.events.front().content_length, release.archive.size());
            EXPECT_EQ(to_json(rec.events.front()),
                      (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", release.archive.size()}}}}));
        } else {
            EXPECT_FALSE(rec.events.front().content_length);
            EXPECT_EQ(to_json(rec.events.front()), (nlohmann::json{{"event", "Started"}, {"data", nlohmann::json::object()}}));
        }
        EXPECT_EQ(to_json(rec.events[1]), (nlohmann::json{{"event", "Progress"}, {"data", {{"chunkLength", rec.events[1].chunk_length}}}}));
        EXPECT_EQ(to_json(rec.events.back()), (nlohmann::json{{"event", "Finished"}}));

        EXPECT_EQ(read_file(exe_), NEW_PROGRAM);
        EXPECT_EQ(test::fs::status(exe_).permissions(), EXEC_PERMS);  // the old file's bits
        EXPECT_EQ(listing(app_), (std::set<std::string>{"kx71r-term"}));
    }
}

TEST_F(UpdaterTest, NothingInstalledOnFailure) {
    const Release good = make_release(NEW_PROGRAM);
    struct Case {
        const char* name;
        std::function<Release()> release;   // what the manifest's signature is made from
        std::function<std::string(const Release&)> served;  // the bytes the feed serves
        int status;
        Mode mode;
        bool finished;  // the download itself ran to its end
        const char* error;
    };
    const auto same = [](const Release& r) { return r.archive; };
    const std::vector<Case> cases = {
        {"tampered package", [&] { return good; },
         [](const Release& r) {
             std::string a = r.archive;
             a[a.size() / 2] ^= 0x40;
             return a;
         },
         200, Mode::Length, true, "does not match its signature"},
        {"tampered trusted comment",
         [&] {
             Release r = good;
             const auto at = r.signature.find("\ntrusted comment: ") + 18;
             r.signature.insert(at, 1, 'x');
             return r;
         },
         same, 200, Mode::Length, true, "trusted comment"},
        {"signed with another key", [&] { return make_release(NEW_PROGRAM, false, other_key_); }, same, 200,
         Mode::Length, true, "not with the configured key"},
        {"package missing (404)", [&] { return good; }, same, 404, Mode::Length, false, "HTTP status 404"},
        {"truncated download", [&] { return good; }, same, 200, Mode::Truncated, false, "ended early"},
        {"archive without the program", [&] { return make_release(NEW_PROGRAM, false, nullptr, "bin/other"); },
         same, 200, Mode::Length, true, "holds no bin/kx71r-term"},
        {"signed bytes that are no archive",
         [&] {
             TempDir work;
             write_file(work.path() / "junk", "not an archive at all, but signed");
             Release r;
             r.signature = key_->sign(work.path() / "junk", RELEASE_0_2_0);
             r.archive = read_file(work.path() / "junk");
             return r;
         },
         same, 200, Mode::Length, true, "not a valid archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Release signed_release = c.release();
        feed_.serve("/latest.json", {200, manifest("0.2.0", signed_release), Mode::Length, {}});
        feed_.serve("/pkg.tar.gz", {c.status, c.served(signed_release), c.mode, {}});
        Updater updater(settings());
        auto offer = updater.check();
        ASSERT_TRUE(offer.ok() && offer.value()) << (offer.ok() ? "null" : offer.error());
        Recorded rec;
        auto r = updater.download_and_install(offer.value()->handle,
                                              [&](const DownloadEvent& e) { rec.events.push_back(e); });
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        if (c.status == 200) {
            rec.expect_order(c.finished);
        }
        if (!c.finished) {
            EXPECT_TRUE(rec.events.empty() || rec.events.back().kind != DownloadEvent::Kind::Finished);
        }
        EXPECT_EQ(read_file(exe_), OLD_PROGRAM);
        EXPECT_EQ(listing(app_), (std::set<std::string>{"kx71r-term"}));
    }
}

TEST_F(UpdaterTest, ThrowingCallbackEndsTheDownload) {
    publish("0.2.0", make_release(NEW_PROGRAM));
    Updater updater(settings());
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer.value());
    for (auto kind : {DownloadEvent::Kind::Started, DownloadEvent::Kind::Progress, DownloadEvent::Kind::Finished}) {
        auto r = updater.download_and_install(offer.value()->handle, [&](const DownloadEvent& e) {
            if (e.kind == kind) throw std::runtime_error("the page is gone");
        });
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("the page is gone"), std::string::npos) << r.error();
        EXPECT_EQ(read_file(exe_), OLD_PROGRAM);
        EXPECT_EQ(listing(app_), (std::set<std::string>{"kx71r-term"}));
    }
}

TEST_F(UpdaterTest, UnusableConfiguredKey) {
    publish("0.2.0", make_release(NEW_PROGRAM));
    for (const std::string& pubkey : {std::string("%%%"), encode_base64("untrusted comment: x\nRWQ=\n")}) {
        Settings s = settings();
        s.pubkey = pubkey;
        Updater updater(s);
        auto offer = updater.check();
        ASSERT_TRUE(offer.ok() && offer.value());
        auto r = updater.download_and_install(offer.value()->handle, {});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("configured update key is unusable"), std::string::npos) << r.error();
        EXPECT_EQ(read_file(exe_), OLD_PROGRAM);
    }
}

TEST_F(UpdaterTest, ReadOnlyFolderPointsToThePackageManager) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere; the install-and-restart test covers this as nobody";
    publish("0.2.0", make_release(NEW_PROGRAM));
    test::fs::permissions(app_, test::fs::perms::owner_read | test::fs::perms::owner_exec);
    Updater updater(settings());
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer.value());
    std::vector<DownloadEvent> events;
    auto r = updater.download_and_install(offer.value()->handle, [&](const DownloadEvent& e) { events.push_back(e); });
    test::fs::permissions(app_, test::fs::perms::owner_all);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("package manager"), std::string::npos) << r.error();
    EXPECT_TRUE(events.empty());  // refused before downloading
    EXPECT_EQ(read_file(exe_), OLD_PROGRAM);
}

TEST_F(UpdaterTest, LaterOfferReleasesTheEarlierHandle) {
    publish("0.2.0", make_release(NEW_PROGRAM));
    Updater updater(settings());
    auto first = updater.check();
    auto second = updater.check();
    ASSERT_TRUE(first.ok() && first.value() && second.ok() && second.value());
    const Handle a = first.value()->handle;
    const Handle b = second.value()->handle;
    EXPECT_NE(a, b);
    EXPECT_FALSE(updater.close(a));  // already released by the second offer
    auto stale = updater.download_and_install(a, {});
    ASSERT_FALSE(stale.ok());
    EXPECT_NE(stale.error().find("no longer available"), std::string::npos) << stale.error();
    EXPECT_EQ(read_file(exe_), OLD_PROGRAM);

    // A check that finds nothing newer leaves the offer alone.
    feed_.serve("/latest.json", {200, manifest("0.1.4", make_release(NEW_PROGRAM)), Mode::Length, {}});
    auto none = updater.check();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value());
    EXPECT_TRUE(updater.close(b));
    EXPECT_FALSE(updater.close(b));
    EXPECT_FALSE(updater.download_and_install(b, {}).ok());
}

TEST_F(UpdaterTest, CheckDuringInstallKeepsTheOffer) {
    const Release release = make_release(NEW_PROGRAM);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool go = false;
    feed_.serve("/latest.json", {200, manifest("0.2.0", release), Mode::Length, {}});
    feed_.serve("/pkg.tar.gz", {200, release.archive, Mode::Length, [&] {
                                    std::unique_lock lock(m);
                                    entered = true;
                                    cv.notify_all();
                                    cv.wait(lock, [&] { return go; });
                                }});
    Updater updater(settings());
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer.value());
    const Handle h = offer.value()->handle;
    auto install = std::async(std::launch::async, [&] { return updater.download_and_install(h, {}); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    // The feed now offers something else; the running install keeps its offer.
    feed_.serve("/latest.json", {200, manifest("0.3.0", release), Mode::Length, {}});
    auto during = updater.check();
    ASSERT_TRUE(during.ok() && during.value());
    EXPECT_EQ(during.value()->handle, h);
    EXPECT_EQ(during.value()->version, "0.2.0");
    auto twice = updater.download_and_install(h, {});
    ASSERT_FALSE(twice.ok());
    EXPECT_NE(twice.error().find("already being installed"), std::string::npos) << twice.error();
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    auto done = install.get();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(read_file(exe_), NEW_PROGRAM);

    // Once the install is over, a newer offer replaces it and releases it.
    auto after = updater.check();
    ASSERT_TRUE(after.ok() && after.value());
    EXPECT_EQ(after.value()->version, "0.3.0");
    EXPECT_NE(after.value()->handle, h);
    EXPECT_FALSE(updater.close(h));
}

// The manifest is not signed: only the package's signed comment says which
// release it is. A genuine package of another release or target must not go
// in under the manifest's word, nor one whose comment was edited to fit.
TEST_F(UpdaterTest, OnlyTheReleaseOfferedIsInstalled) {
    const std::string other_target = current_target() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
    const std::string old_release = test::release_comment("kx71r-term", "0.1.0");
    struct Case {
        const char* name;
        std::string offered;         // the manifest's version
        std::string comment;         // what the package is signed as
        std::string edited_comment;  // when set, the signature's comment line is changed to it after signing
        const char* error;
    };
    const std::vector<Case> cases = {
        {"an older release offered as a newer one", "99.0.0", old_release, "", "not the release offered"},
        {"another target's archive", "0.2.0", "kx71r-term 0.2.0 kx71r-term-0.2.0-" + other_target + ".tar.gz", "",
         "not the release offered"},
        {"another program's release", "0.2.0", test::release_comment("kx71r-other", "0.2.0"), "",
         "not the release offered"},
        {"more after the archive's name", "0.2.0", RELEASE_0_2_0 + " rebuilt", "", "not the release offered"},
        {"minisign's own comment", "0.2.0",
         "timestamp:1765900000 file:kx71r-term-0.2.0-" + current_target() + ".tar.gz", "", "not the release offered"},
        {"the comment edited to name the offer", "99.0.0", old_release, test::release_comment("kx71r-term", "99.0.0"),
         "trusted comment does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(exe_, OLD_PROGRAM, EXEC_PERMS);
        Release release = make_release(read_file(KX71R_PROBE_OLD), false, nullptr, "bin/kx71r-term", c.comment);
        if (!c.edited_comment.empty()) {
            const auto start = release.signature.find("\ntrusted comment: ") + 18;
            release.signature.replace(start, release.signature.find('\n', start) - start, c.edited_comment);
        }
        feed_.serve("/latest.json", {200, manifest(c.offered, release), Mode::Length, {}});
        feed_.serve("/pkg.tar.gz", {200, release.archive, Mode::Length, {}});
        Updater updater(settings());
        auto offer = updater.check();
        ASSERT_TRUE(offer.ok() && offer.value()) << (offer.ok() ? "null" : offer.error());
        EXPECT_EQ(offer.value()->version, c.offered);
        auto r = updater.download_and_install(offer.value()->handle, {});
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            // What the package really is, for whoever reports the fault.
            if (c.edited_comment.empty()) {
                EXPECT_NE(r.error().find("\"" + c.comment + "\""), std::string::npos) << r.error();
            }
        }
        EXPECT_EQ(read_file(exe_), OLD_PROGRAM);
        EXPECT_EQ(listing(app_), (std::set<std::string>{"kx71r-term"}));
    }
}

std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(test::fs::directory_iterator("/proc/self/task"), test::fs::directory_iterator()));
}

// However slowly a feed sends, a check or a download ends at its limits, and
// a transfer that ends early, cancelled or failed, leaves no connection open
// and no thread running. The feed drips for a minute: far beyond any limit
// here, so only the limit can end the transfer.
TEST_F(UpdaterTest, TransfersEndAtTheirLimits) {
    using namespace std::chrono_literals;
    const Release release = make_release(NEW_PROGRAM);
    const std::string slow_manifest = manifest("0.2.0", release, std::string(6000, 'x'));  // 10 ms a byte
    const std::string slow_package = release.archive.substr(0, 12000);                     // 5 ms a byte
    struct Case {
        const char* name;
        bool manifest;  // the check's fetch drips; else the package
        std::function<void(Limits&)> limit;
        bool cancel;  // the caller's callback throws at the first piece
        const char* error;
    };
    const std::vector<Case> cases = {
        {"manifest past its deadline", true, [](Limits& l) { l.manifest_deadline = 200ms; }, false,
         "did not finish within 200 ms"},
        {"package below the minimum speed", false,
         [](Limits& l) {
             l.min_speed = 1024;
             l.speed_window = 1s;
         },
         false, "was slower than 1 KiB/s for 1 s"},
        {"package past its deadline", false,
         [](Limits& l) {
             l.min_speed = 1;
             l.package_deadline = 300ms;
         },
         false, "did not finish within 300 ms"},
        {"download cancelled by the caller", false, {}, true, "the page is gone"},
    };
    std::size_t hang_ups = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.manifest) {
            feed_.serve("/latest.json", {200, slow_manifest, Mode::Drip, {}, 10ms});
        } else {
            feed_.serve("/latest.json", {200, manifest("0.2.0", release), Mode::Length, {}});
            feed_.serve("/pkg.tar.gz", {200, slow_package, Mode::Drip, {}, 5ms});
        }
        Settings s = settings();
        if (c.limit) c.limit(s.limits);
        Updater updater(s);
        std::size_t threads = thread_count();
        std::string error;
        if (c.manifest) {
            auto offer = updater.check();
            if (offer.ok()) {
                ADD_FAILURE() << "the check ended without a failure";
                continue;
            }
            error = offer.error();
        } else {
            auto offer = updater.check();
            ASSERT_TRUE(offer.ok() && offer.value());
            threads = thread_count();
            auto r = updater.download_and_install(offer.value()->handle, [&](const DownloadEvent& e) {
                if (c.cancel && e.kind == DownloadEvent::Kind::Progress) throw std::runtime_error("the page is gone");
            });
            if (r.ok()) {
                ADD_FAILURE() << "the download ended without a failure";
                continue;
            }
            error = r.error();
        }
        if (error.find(c.error) == std::string::npos) {
            ADD_FAILURE() << error;
            continue;
        }
        feed_.wait_for_hang_ups(++hang_ups);
        EXPECT_EQ(thread_count(), threads);
        EXPECT_EQ(read_file(exe_), OLD_PROGRAM);
        EXPECT_EQ(listing(app_), (std::set<std::string>{"kx71r-term"}));
    }
}

// The program in a correctly signed package is still checked before it
// replaces anything: no larger than the limit (a small package may unpack
// into gigabytes), and an executable for this machine.
TEST_F(UpdaterTest, OnlyABoundedProgramForThisMachineIsInstalled) {
    const auto patched = [](std::size_t offset, std::vector<unsigned char> bytes) {
        std::string program = NEW_PROGRAM;
        std::memcpy(program.data() + offset, bytes.data(), bytes.size());
        return program;
    };
    const auto half = [](std::uint16_t v) {  // as this machine writes it, which is what its programs hold
        std::vector<unsigned char> out(2);
        std::memcpy(out.data(), &v, 2);
        return out;
    };
    std::uint16_t machine = 0;
    std::memcpy(&machine, NEW_PROGRAM.data() + 18, 2);
    const std::uint16_t other_machine = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    const unsigned char other_class = NEW_PROGRAM[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    const unsigned char other_order = NEW_PROGRAM[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
    const std::uint64_t fits = NEW_PROGRAM.size();
    struct Case {
        const char* name;
        std::string program;
        std::uint64_t max_bytes;
        const char* error;  // nullptr: installed
    };
    const std::vector<Case> cases = {
        {"a program for this machine, as large as allowed", NEW_PROGRAM, fits, nullptr},
        {"the same one byte over the limit", NEW_PROGRAM, fits - 1, "too large"},
        {"megabytes of zeros in a small package", std::string(std::size_t{4} << 20, '\0'), 1 << 20, "too large"},
        {"a shell script", "#!/bin/sh\necho new\n", fits, "not a program for this computer"},
        {"another machine's program", patched(18, half(other_machine)), fits, "not a program for this computer"},
        {"the other word size", patched(EI_CLASS, {other_class}), fits, "not a program for this computer"},
        {"the other byte order", patched(EI_DATA, {other_order}), fits, "not a program for this computer"},
        {"an object file", patched(16, half(ET_REL)), fits, "not a program for this computer"},
        {"a core file", patched(16, half(ET_CORE)), fits, "not a program for this computer"},
        {"the ELF mark alone", "\x7f" "ELF", fits, "not a program for this computer"},
        {"an empty file", "", fits, "not a program for this computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(exe_, OLD_PROGRAM, EXEC_PERMS);
        publish("0.2.0", make_release(c.program));
        Settings s = settings();
        s.limits.max_program_bytes = c.max_bytes;
        Updater updater(s);
        auto offer = updater.check();
        ASSERT_TRUE(offer.ok() && offer.value());
        auto r = updater.download_and_install(offer.value()->handle, {});
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(read_file(exe_), c.program);
        } else {
            EXPECT_FALSE(r.ok());
            if (!r.ok()) {
                EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            }
            EXPECT_EQ(read_file(exe_), OLD_PROGRAM);
        }
        EXPECT_EQ(listing(app_), (std::set<std::string>{"kx71r-term"}));
    }
}

}  // namespace
}  // namespace kx71r::updater
