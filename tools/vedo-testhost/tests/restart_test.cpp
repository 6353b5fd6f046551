// The test host's restart as the program's own: refused with the program's
// text, and not counted, when the update target could not be started;
// counted once it can be.
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "host_process.hpp"

namespace testhost_test {
namespace {

class TestHostRestart : public HostFixture {
protected:
    void SetUp() override {
        target_ = work_.path() / "kx71r-term";
        // Never contacted: the restart needs no feed.
        start({"--update-endpoint", "http://127.0.0.1:9/latest.json", "--update-pubkey", "unused",
               "--update-target", target_.string()});
    }

    Json restart() const {
        const Reply reply = invoke(port_, "process%7Crestart", "{}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body);
    }

    fs::path target_;
};

TEST_F(TestHostRestart, OnlyAProgramThatCanBeStartedIsRestartedInto) {
    const std::string path = target_.string();
    const Json missing = {{"ok", false}, {"error", "cannot restart: " + path + " is missing; reinstall the program"}};
    const Json not_executable = {
        {"ok", false}, {"error", "cannot restart: " + path + " is not an executable file; reinstall the program"}};
    EXPECT_EQ(restart(), missing);

    kx71r::updater::test::write_file(target_, "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(restart(), not_executable);
    EXPECT_EQ(get(port_, "/test/restarts").body, "0");

    fs::permissions(target_, fs::perms::owner_all);
    EXPECT_EQ(restart(), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(get(port_, "/test/restarts").body, "1");
}

}  // namespace
}  // namespace testhost_test
