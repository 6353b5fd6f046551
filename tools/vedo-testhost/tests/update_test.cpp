// The test host's update commands against a loopback feed: packages signed
// by Debian's minisign with a throwaway key, the offer, the progress events
// on every stream before the answer, the install into --update-target, and
// the counted restart; without a feed, the refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "host_process.hpp"
#include "kx71r/updater/minisign.hpp"
#include "kx71r/updater/updater.hpp"

namespace testhost_test {
namespace {

namespace upd = kx71r::updater;
using Mode = upd::test::LoopbackFeed::Route::Mode;

const std::string OLD_PROGRAM = "#!/bin/sh\necho old\n";
// A program for this machine, large enough for several progress events.
const std::string NEW_PROGRAM = upd::test::native_program(std::string(300000, '#'));
constexpr auto EXEC_PERMS = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// A subscriber of /events whose socket is read only when asked, and then
// only for what has already arrived: what the host wrote before a later
// answer is there, whatever this process's threads have done meanwhile.
class RawStream {
public:
    explicit RawStream(int port) {
        RawSubscription s = subscribe_raw(port, 0);
        fd_ = s.fd;
        subscribed_ = s.subscribed;
        received_ = std::move(s.rest);
    }
    ~RawStream() {
        if (fd_ >= 0) close(fd_);
    }
    RawStream(const RawStream&) = delete;
    RawStream& operator=(const RawStream&) = delete;
    bool subscribed() const { return subscribed_; }

    // The messages among the bytes that have arrived so far.
    std::vector<Json> arrived() {
        char chunk[65536];
        ssize_t got = 0;
        while ((got = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
            received_.append(chunk, static_cast<std::size_t>(got));
        }
        // Each message is written as one chunk, so its data line is whole.
        static const std::regex DATA("data: ([^\n]*)\n\n");
        std::vector<Json> messages;
        for (std::sregex_iterator it(received_.begin(), received_.end(), DATA), end; it != end; ++it) {
            messages.push_back(Json::parse((*it)[1].str()));
        }
        return messages;
    }

private:
    int fd_ = -1;
    bool subscribed_ = false;
    std::string received_;
};

class TestHostUpdate : public HostFixture {
protected:
    static void SetUpTestSuite() { key_ = new upd::test::MinisignKey(); }
    static void TearDownTestSuite() { delete key_; }

    void SetUp() override {
        fs::create_directory(work_.path() / "app");
        target_ = work_.path() / "app" / "kx71r-term";
        upd::test::write_file(target_, OLD_PROGRAM, EXEC_PERMS);
    }

    std::vector<std::string> feed_options() const {
        return {"--update-endpoint", feed_.url("/latest.json"), "--update-pubkey", key_->pubkey_setting(),
                "--update-target", target_.string(), "--update-current-version", "0.1.4"};
    }

    // Version 0.2.0 of the program as a signed release archive on the feed.
    void publish(Mode mode) {
        upd::test::TempDir release;
        const std::string top = "kx71r-term-0.2.0-" + upd::current_target();
        fs::create_directories(release.path() / top / "bin");
        upd::test::write_file(release.path() / top / "bin" / "kx71r-term", NEW_PROGRAM, EXEC_PERMS);
        const fs::path archive = release.path() / "release.tar.gz";
        upd::test::make_archive(release.path(), top, archive);
        const std::string signature = key_->sign(archive, upd::test::release_comment("kx71r-term", "0.2.0"));
        archive_size_ = fs::file_size(archive);
        const nlohmann::json manifest = {
            {"version", "0.2.0"},
            {"notes", "- feature: Faster scans"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{upd::current_target(),
               {{"signature", upd::encode_base64(signature)}, {"url", feed_.url("/pkg.tar.gz")}}}}}};
        feed_.serve("/latest.json", {200, manifest.dump(), Mode::Length, {}});
        feed_.serve("/pkg.tar.gz", {200, upd::test::read_file(archive), mode, {}});
    }

    Json call(const std::string& command, const std::string& body = "{}") const {
        const Reply reply = invoke(port_, command, body);
        EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
        return Json::parse(reply.body);
    }

    static upd::test::MinisignKey* key_;
    fs::path target_;
    upd::test::LoopbackFeed feed_;
    std::uintmax_t archive_size_ = 0;
};
upd::test::MinisignKey* TestHostUpdate::key_ = nullptr;

TEST_F(TestHostUpdate, OfferedDownloadedInOrderInstalledAndRestartCounted) {
    struct Case {
        const char* name;
        Mode mode;
        bool length_known;
    };
    for (const Case& c : {Case{"known length", Mode::Length, true}, Case{"unknown length", Mode::Chunked, false}}) {
        SCOPED_TRACE(c.name);
        upd::test::write_file(target_, OLD_PROGRAM, EXEC_PERMS);
        publish(c.mode);
        if (!host_) start(feed_options());
        ASSERT_NE(port_, 0);

        const Json offer = call("updater%7Ccheck");
        ASSERT_TRUE(offer["ok"]) << offer.dump();
        const Json& update = offer["value"];
        EXPECT_EQ(update["version"], "0.2.0");
        EXPECT_EQ(update["currentVersion"], "0.1.4");
        EXPECT_EQ(update["date"], "2026-12-01T10:00:00Z");
        EXPECT_EQ(update["body"], "- feature: Faster scans");
        ASSERT_TRUE(update["handle"].is_number_unsigned()) << offer.dump();

        // Two streams: the answer waits for every one of them.
        RawStream first(port_);
        RawStream second(port_);
        ASSERT_TRUE(first.subscribed() && second.subscribed());
        const Json args = {{"handle", update["handle"]}, {"event", "updater-progress-1"}};
        EXPECT_EQ(call("updater%7Cdownload_and_install", args.dump()).dump(), R"({"ok":true,"value":null})");

        for (RawStream* stream : {&first, &second}) {
            const auto messages = stream->arrived();
            ASSERT_GE(messages.size(), 3u);
            std::uint64_t received = 0;
            for (std::size_t i = 0; i < messages.size(); ++i) {
                const Json& m = messages[i];
                ASSERT_EQ(m["event"], "updater-progress-1") << m.dump();
                const Json& record = m["payload"];
                if (i == 0) {
                    ASSERT_EQ(record["event"], "Started") << record.dump();
                    if (c.length_known) {
                        EXPECT_EQ(record["data"], (Json{{"contentLength", archive_size_}}));
                    } else {
                        EXPECT_EQ(record["data"], Json::object());
                    }
                } else if (i + 1 == messages.size()) {
                    EXPECT_EQ(record, (Json{{"event", "Finished"}}));
                } else {
                    ASSERT_EQ(record["event"], "Progress") << record.dump();
                    received += record["data"]["chunkLength"].get<std::uint64_t>();
                }
            }
            EXPECT_EQ(received, archive_size_);
        }
        EXPECT_EQ(upd::test::read_file(target_), NEW_PROGRAM);
    }

    EXPECT_EQ(get(port_, "/test/restarts").body, "0");
    EXPECT_EQ(call("process%7Crestart").dump(), R"({"ok":true,"value":null})");
    EXPECT_EQ(call("process%7Crestart").dump(), R"({"ok":true,"value":null})");
    const Reply restarts = get(port_, "/test/restarts");
    EXPECT_EQ(restarts.body, "2");
    EXPECT_EQ(restarts.content_type, "application/json");

    // The host itself was never the install's target.
    EXPECT_EQ(host_->wait_exit(0s), std::nullopt);
}

TEST_F(TestHostUpdate, HandlesAndRefusals) {
    publish(Mode::Length);
    start(feed_options());
    const Json offer = call("updater%7Ccheck");
    ASSERT_TRUE(offer["ok"]) << offer.dump();
    const Json handle = offer["value"]["handle"];

    const Json close_args = {{"handle", handle}};
    EXPECT_EQ(call("resources%7Cclose", close_args.dump()).dump(), R"({"ok":true,"value":null})");
    // Released: closing again and installing through it both fail.
    const Json again = call("resources%7Cclose", close_args.dump());
    EXPECT_FALSE(again["ok"]);
    EXPECT_TRUE(again["error"].is_string());
    const Json install = call("updater%7Cdownload_and_install",
                              Json{{"handle", handle}, {"event", "updater-progress-2"}}.dump());
    EXPECT_FALSE(install["ok"]);
    EXPECT_EQ(upd::test::read_file(target_), OLD_PROGRAM);

    for (const char* bad : {R"({})", R"({"handle":-1})", R"({"handle":4294967296})", R"({"handle":"1"})",
                            R"({"handle":1,"event":""})", R"({"handle":1,"event":3})"}) {
        const Json answer = call("updater%7Cdownload_and_install", bad);
        EXPECT_FALSE(answer["ok"]) << bad;
        EXPECT_EQ(answer["error"].get<std::string>().rfind("invalid argument: ", 0), 0u) << bad << answer.dump();
    }

    // A feed that answers 404: the updater's text.
    feed_.serve("/latest.json", {404, "gone", Mode::Length, {}});
    const Json failed = call("updater%7Ccheck");
    EXPECT_FALSE(failed["ok"]);
    EXPECT_NE(failed["error"].get<std::string>().find("404"), std::string::npos) << failed.dump();
}

TEST_F(TestHostUpdate, WithoutAFeedTheUpdaterRefuses) {
    start({});
    for (const auto& [command, body] : std::vector<std::pair<std::string, std::string>>{
             {"updater%7Ccheck", ""}, {"updater%7Ccheck", "{}"},
             {"updater%7Cdownload_and_install", R"({"handle":1,"event":"updater-progress-1"})"}}) {
        EXPECT_EQ(call(command, body).dump(),
                  R"({"ok":false,"error":"application updates are not configured in this test host"})")
            << command;
    }
    EXPECT_FALSE(call("resources%7Cclose", R"({"handle":1})")["ok"]);
    EXPECT_EQ(call("process%7Crestart").dump(), R"({"ok":true,"value":null})");
    EXPECT_EQ(get(port_, "/test/restarts").body, "1");
}

TEST(TestHostUpdateCommandLine, RefusesAnUnsafeOrIncompleteUpdater) {
    TempDir work("vedo-testhost");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--update-endpoint", "http://127.0.0.1:9/latest.json", "--update-pubkey", "k"}, "--update-target"},
        {{"--update-endpoint", "http://127.0.0.1:9/latest.json", "--update-target", "/tmp/t"}, "--update-pubkey"},
        {{"--update-endpoint", "http://updates.example.com/latest.json", "--update-pubkey", "k", "--update-target",
          "/tmp/t"},
         "https only"},
        {{"--update-endpoint", "ftp://127.0.0.1/latest.json", "--update-pubkey", "k", "--update-target", "/tmp/t"},
         "https only"},
        {{"--update-pubkey", "k"}, "need --update-endpoint"},
        {{"--update-target", "/tmp/t"}, "need --update-endpoint"},
        {{"--update-current-version", "0.2.0"}, "need --update-endpoint"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        HostProcess host(work.path(), args);
        const auto status = host.wait_exit(60s);
        ASSERT_TRUE(status) << c.says;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << describe_status(*status) << c.says;
        EXPECT_NE(host.err().find(c.says), std::string::npos) << host.err();
        EXPECT_NE(host.err().find("usage: vedo-testhost"), std::string::npos) << host.err();
    }
}

}  // namespace
}  // namespace testhost_test
