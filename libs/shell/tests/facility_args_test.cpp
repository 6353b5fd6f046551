// Argument checks of the shell's own commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "kx71r/shell/facility_args.hpp"

namespace {

using kx71r::shell::Json;
using kx71r::shell::LogLevel;

// Gives the refusal's text, or an empty string when the arguments were accepted. An accepted bad
// input therefore fails the comparisons below, since the empty string neither equals an error text
// nor starts with the prefix.
template <class T>
std::string error_of(const kx71r::shell::ArgsResult<T>& r) {
    const auto* error = std::get_if<kx71r::shell::ArgsError>(&r);
    return error != nullptr ? error->text : "";
}

TEST(LogArgs, LevelMessageAndTarget) {
    // The location ends up in the target, behind "webview:", and level 5 is the top of the
    // accepted range.
    auto r = kx71r::shell::read_log_args(Json::parse(R"({"level":5,"message":"CSP violation: x","location":"app.js:3"})"));
    ASSERT_TRUE(std::holds_alternative<kx71r::shell::LogArgs>(r));
    const auto& a = std::get<kx71r::shell::LogArgs>(r);
    EXPECT_EQ(a.level, LogLevel::Error);
    EXPECT_EQ(a.target, "webview:app.js:3");
    EXPECT_EQ(a.message, "CSP violation: x");

    // Without a location the target is the bare "webview". An empty message is valid, whereas a
    // missing one is refused below.
    auto plain = kx71r::shell::read_log_args(Json::parse(R"({"level":1,"message":""})"));
    ASSERT_TRUE(std::holds_alternative<kx71r::shell::LogArgs>(plain));
    EXPECT_EQ(std::get<kx71r::shell::LogArgs>(plain).target, "webview");
    EXPECT_EQ(std::get<kx71r::shell::LogArgs>(plain).level, LogLevel::Trace);

    // The levels 0 and 6 lie just outside 1 to 5. The last entry is valid JSON but not an object,
    // so it must be refused rather than searched for fields.
    for (const char* bad : {R"({"message":"m"})", R"({"level":0,"message":"m"})", R"({"level":6,"message":"m"})",
                            R"({"level":"3","message":"m"})", R"({"level":3})", R"({"level":3,"message":1})",
                            R"({"level":3,"message":"m","location":7})", "[]"}) {
        // rfind with position 0 can match only at the start, so this is a starts-with test; on no
        // match it gives npos, which is not 0.
        EXPECT_EQ(error_of(kx71r::shell::read_log_args(Json::parse(bad))).rfind("invalid argument: ", 0), 0u) << bad;
    }
}

TEST(MessageDialogArgs, KindsAndButtons) {
    auto r = kx71r::shell::read_message_dialog_args(
        Json::parse(R"({"message":"Sure?","title":"KX71R Vedo","kind":"warning","buttons":"yes_no"})"));
    // std::get throws when the variant holds the error, so the type is asserted first and a
    // refusal ends the test here.
    ASSERT_TRUE(std::holds_alternative<kx71r::shell::MessageDialogArgs>(r));
    const auto& a = std::get<kx71r::shell::MessageDialogArgs>(r);
    EXPECT_EQ(a.kind, kx71r::shell::MessageDialogArgs::Kind::Warning);
    EXPECT_EQ(a.buttons, kx71r::shell::MessageDialogArgs::Buttons::YesNo);
    EXPECT_EQ(a.title, "KX71R Vedo");

    // The message is the one required field. An unknown kind or button set is an error and does
    // not fall back to a default.
    for (const char* bad : {R"({})", R"({"message":"m","kind":"fatal"})", R"({"message":"m","buttons":"maybe"})",
                            R"({"message":"m","title":false})"}) {
        EXPECT_EQ(error_of(kx71r::shell::read_message_dialog_args(Json::parse(bad))).rfind("invalid argument: ", 0), 0u)
            << bad;
    }
}

TEST(FileDialogArgs, FiltersAndFlags) {
    auto r = kx71r::shell::read_file_dialog_args(Json::parse(
        R"({"default_path":"/tmp/kx71r-log.txt","filters":[{"name":"Text","extensions":["txt","log"]}],"multiple":true})"));
    ASSERT_TRUE(std::holds_alternative<kx71r::shell::FileDialogArgs>(r));
    const auto& a = std::get<kx71r::shell::FileDialogArgs>(r);
    ASSERT_EQ(a.filters.size(), 1u);
    EXPECT_EQ(a.filters[0].extensions, (std::vector<std::string>{"txt", "log"}));
    EXPECT_TRUE(a.multiple);
    EXPECT_EQ(a.default_path, "/tmp/kx71r-log.txt");
    // Every field is optional: an empty object is a valid request.
    EXPECT_TRUE(std::holds_alternative<kx71r::shell::FileDialogArgs>(kx71r::shell::read_file_dialog_args(Json::object())));

    // A filter needs a list of extensions, each a non-empty string, and the flag must be a real
    // boolean, not a word such as "yes".
    for (const char* bad : {R"({"filters":{}})", R"({"filters":[{"name":"T"}]})",
                            R"({"filters":[{"name":"T","extensions":[""]}]})",
                            R"({"filters":[{"name":"T","extensions":[1]}]})", R"({"multiple":"yes"})"}) {
        EXPECT_EQ(error_of(kx71r::shell::read_file_dialog_args(Json::parse(bad))).rfind("invalid argument: ", 0), 0u)
            << bad;
    }
    // GTK would take the path only up to the NUL.
    for (const char* bad : {R"({"default_path":"/tmp/kx71r-log.txt\u0000.sh"})", R"({"default_path":"\u0000"})"}) {
        EXPECT_EQ(error_of(kx71r::shell::read_file_dialog_args(Json::parse(bad))),
                  "invalid argument: default_path contains a NUL character")
            << bad;
    }
}

TEST(ExitArgs, CodeMustBeAnExitStatus) {
    // Both ends of the range and a value between them.
    for (int code : {0, 7, 255}) {
        EXPECT_EQ(std::get<int>(kx71r::shell::read_exit_args(Json{{"code", code}})), code);
    }
    // The system keeps the low eight bits of a status: 256 would end the
    // program as a success.
    const std::string range = "invalid argument: code must be an integer from 0 to 255";
    const std::string integer = "invalid argument: code must be an integer";
    // An integer outside the range and a value that is no integer get different texts. -256 is
    // listed because its low eight bits are 0, like those of 256; 2147483648 and -2147483649 are
    // one step beyond a 32-bit int, and 18446744073709551615 is the largest unsigned 64-bit value,
    // which would turn into -1 if read as signed.
    const std::pair<const char*, std::string> refused[] = {
        {R"({"code":256})", range},          {R"({"code":-1})", range},
        {R"({"code":-256})", range},         {R"({"code":2147483648})", range},
        {R"({"code":-2147483649})", range},  {R"({"code":18446744073709551615})", range},
        {R"({})", integer},                  {R"({"code":1.5})", integer},
        {R"({"code":"1"})", integer},        {R"({"code":null})", integer},
    };
    for (const auto& [args, text] : refused) {
        EXPECT_EQ(error_of(kx71r::shell::read_exit_args(Json::parse(args))), text) << args;
    }
}

TEST(UpdaterSettings, FeedKeyAndInstallMode) {
    // The two raw literals are joined by the compiler into one JSON text.
    auto r = kx71r::shell::read_updater_settings(Json::parse(
        R"({"endpoints":["https://updates.example/dist/kx71r/vedo/latest.json"],"pubkey":"dW50cnVzdGVk",)"
        R"("windows":{"installMode":"passive"}})"));
    ASSERT_TRUE(std::holds_alternative<kx71r::shell::UpdaterSettings>(r)) << error_of(r);
    const auto& s = std::get<kx71r::shell::UpdaterSettings>(r);
    EXPECT_EQ(s.endpoints, std::vector<std::string>{"https://updates.example/dist/kx71r/vedo/latest.json"});
    EXPECT_EQ(s.pubkey, "dW50cnVzdGVk");
    EXPECT_EQ(s.windows_install_mode, "passive");

    // Plain http only to this machine (the tests' loopback feeds).
    for (const char* loopback : {"http://127.0.0.1:8080/latest.json", "http://[::1]:8080/latest.json",
                                 "http://localhost/latest.json"}) {
        const Json settings = {{"endpoints", {loopback}}, {"pubkey", "k"}};
        EXPECT_TRUE(std::holds_alternative<kx71r::shell::UpdaterSettings>(kx71r::shell::read_updater_settings(settings)))
            << loopback;
    }

    // A feed that is not https would let anyone on the path offer a package.
    for (const char* bad : {R"({"pubkey":"k"})", R"({"endpoints":[],"pubkey":"k"})",
                            R"({"endpoints":["http://updates.example/latest.json"],"pubkey":"k"})",
                            R"({"endpoints":["http://127.0.0.1.example/latest.json"],"pubkey":"k"})",
                            R"({"endpoints":["ftp://127.0.0.1/latest.json"],"pubkey":"k"})",
                            R"({"endpoints":[7],"pubkey":"k"})",
                            R"({"endpoints":["https://u.example/l.json"]})",
                            R"({"endpoints":["https://u.example/l.json"],"pubkey":""})",
                            R"({"endpoints":["https://u.example/l.json"],"pubkey":"k","windows":{"installMode":"loud"}})"}) {
        // The host 127.0.0.1.example only begins like the loopback address, so the host has to be
        // compared whole, not by prefix. The ftp entry shows that the loopback exception covers
        // http alone. An empty endpoint list or an empty key counts as missing, and an unknown
        // install mode is refused.
        EXPECT_EQ(error_of(kx71r::shell::read_updater_settings(Json::parse(bad))).rfind("invalid argument: ", 0), 0u)
            << bad;
    }
}

// Both kinds of JSON integer are held to the range before they are
// narrowed: the parser makes a non-negative number unsigned, but a value
// built in C++ is signed, and 2^40 narrowed unchecked is 0 (a successful
// exit, the first handle). A float is never an integer, even 1.0.
TEST(IntegerArgs, EveryKindOfNumberIsHeldToTheRange) {
    // The largest 64-bit value lies above both ranges, so it can't be mistaken for an expected
    // result. It also occurs as an input below, where the expectation is a refusal anyway.
    constexpr std::uint64_t refused = ~std::uint64_t{0};
    struct Case {
        Json value;
        std::uint64_t code;    // what read_exit_args gives, or refused
        std::uint64_t handle;  // what read_handle_args gives, or refused
    };
    // These two fix the kind of the JSON number by the C++ type: s(255) is stored as signed and
    // u(255) as unsigned, although both print as 255.
    const auto s = [](std::int64_t n) { return Json(n); };
    const auto u = [](std::uint64_t n) { return Json(n); };
    // The rows sit on both sides of each bound. 256 is too large for a code but a valid handle;
    // 4294967295 is the last handle, and 4294967296, which is 2^32, would become 0 in 32 bits.
    const Case cases[] = {
        {s(0), 0, 0},
        {u(0), 0, 0},
        {s(255), 255, 255},
        {u(255), 255, 255},
        {s(256), refused, 256},
        {u(256), refused, 256},
        {s(2147483647), refused, 2147483647},
        {s(4294967295), refused, 4294967295},
        {u(4294967295), refused, 4294967295},
        {s(4294967296), refused, refused},
        {u(4294967296), refused, refused},
        {s(std::int64_t{1} << 40), refused, refused},
        {u(std::uint64_t{1} << 40), refused, refused},
        {s(std::numeric_limits<std::int64_t>::max()), refused, refused},
        {u(std::numeric_limits<std::uint64_t>::max()), refused, refused},
        {s(-1), refused, refused},
        {s(-256), refused, refused},
        {s(-(std::int64_t{1} << 40)), refused, refused},
        {s(std::numeric_limits<std::int64_t>::min()), refused, refused},
        {Json(0.0), refused, refused},
        {Json(1.0), refused, refused},
        {Json(256.0), refused, refused},
    };
    for (const Case& c : cases) {
        const bool is_float = c.value.is_number_float();
        // The kind is put in front because dump() gives the same text for a signed and an unsigned
        // number.
        SCOPED_TRACE((is_float ? "float " : c.value.is_number_unsigned() ? "unsigned " : "signed ") + c.value.dump());

        const auto code = kx71r::shell::read_exit_args(Json{{"code", c.value}});
        if (c.code != refused) {
            ASSERT_TRUE(std::holds_alternative<int>(code)) << error_of(code);
            // Widened to the table's type for the comparison; a code that came out negative would
            // become a huge number and fail.
            EXPECT_EQ(static_cast<std::uint64_t>(std::get<int>(code)), c.code);
        } else {
            // The code has one text for a non-integer and one for a value out of range, while the
            // handle below has a single text for both.
            EXPECT_EQ(error_of(code), is_float ? "invalid argument: code must be an integer"
                                               : "invalid argument: code must be an integer from 0 to 255");
        }

        const auto handle = kx71r::shell::read_handle_args(Json{{"handle", c.value}});
        // The event is valid, so a refusal here can only be about the handle, which is held to the
        // same range as in read_handle_args.
        const auto install = kx71r::shell::read_download_and_install_args(Json{{"handle", c.value}, {"event", "e"}});
        if (c.handle != refused) {
            ASSERT_TRUE(std::holds_alternative<std::uint32_t>(handle)) << error_of(handle);
            EXPECT_EQ(std::get<std::uint32_t>(handle), c.handle);
            ASSERT_TRUE(std::holds_alternative<kx71r::shell::DownloadAndInstallArgs>(install)) << error_of(install);
            EXPECT_EQ(std::get<kx71r::shell::DownloadAndInstallArgs>(install).handle, c.handle);
        } else {
            EXPECT_EQ(error_of(handle), "invalid argument: handle must be an integer from 0 to 4294967295");
            EXPECT_EQ(error_of(install), "invalid argument: handle must be an integer from 0 to 4294967295");
        }
    }
}

// The same for any integer: built at random, signed and unsigned, most of
// them near the bounds and near a power of two, where a narrowing goes wrong.
TEST(IntegerArgs, AnyIntegerIsTakenExactlyWhenInRange) {
    // The fixed seed makes the generator give the same numbers in each run, so a failure can be
    // repeated.
    std::mt19937_64 random(20261217);
    // The ends of the two accepted ranges and the first values above them.
    const std::int64_t near[] = {0, 255, 256, 4294967295, 4294967296};
    for (int round = 0; round < 200000; ++round) {
        std::uint64_t bits = random();
        switch (round % 4) {
            case 0: break;                                                         // any 64 bits
            // The shift is 0 to 63, as shifting a 64-bit value by 64 is undefined. It makes small
            // numbers common, which 64 random bits would hardly ever give.
            case 1: bits >>= random() % 64; break;                                 // any width
            // Moves a bound by -2 to 2. From 0 this can give -2, whose bits are 2^64 - 2: a
            // negative number if stored as signed, a huge one if unsigned, and out of range either
            // way.
            case 2: bits = static_cast<std::uint64_t>(near[random() % 5] + static_cast<std::int64_t>(random() % 5) - 2); break;
            // For the exponent 32 this gives 4294967295, 4294967296 or 4294967297: the last handle
            // and two values that would wrap to 0 and 1.
            case 3: bits = (std::uint64_t{1} << (random() % 64)) + random() % 3 - 1; break;  // around a power of two
        }
        const bool as_signed = random() % 2 == 0;
        // The same bits are stored as either kind, so a value with the top bit set is tested both
        // as negative and as very large.
        const Json value = as_signed ? Json(static_cast<std::int64_t>(bits)) : Json(bits);
        // Exact in both kinds: a negative signed value is below every range.
        const bool negative = as_signed && static_cast<std::int64_t>(bits) < 0;
        SCOPED_TRACE(value.dump() + (as_signed ? " signed" : " unsigned"));

        const auto code = kx71r::shell::read_exit_args(Json{{"code", value}});
        if (!negative && bits <= 255) {
            ASSERT_TRUE(std::holds_alternative<int>(code)) << error_of(code);
            // ASSERT rather than EXPECT: the first wrong value ends the test instead of filling
            // the log over 200000 rounds.
            ASSERT_EQ(static_cast<std::uint64_t>(std::get<int>(code)), bits);
        } else {
            ASSERT_EQ(error_of(code), "invalid argument: code must be an integer from 0 to 255");
        }
        const auto handle = kx71r::shell::read_handle_args(Json{{"handle", value}});
        // Checked apart from the code, since a value such as 256 must be refused there and
        // accepted here.
        if (!negative && bits <= 4294967295) {
            ASSERT_TRUE(std::holds_alternative<std::uint32_t>(handle)) << error_of(handle);
            ASSERT_EQ(std::get<std::uint32_t>(handle), bits);
        } else {
            ASSERT_EQ(error_of(handle), "invalid argument: handle must be an integer from 0 to 4294967295");
        }
    }
}

TEST(UpdaterArgs, HandlesAndEventNames) {
    // Both ends of the range are valid handles; 0 does not mean "none".
    EXPECT_EQ(std::get<std::uint32_t>(kx71r::shell::read_handle_args(Json::parse(R"({"handle":0})"))), 0u);
    EXPECT_EQ(std::get<std::uint32_t>(kx71r::shell::read_handle_args(Json::parse(R"({"handle":4294967295})"))),
              4294967295u);
    auto install = kx71r::shell::read_download_and_install_args(
        Json::parse(R"({"handle":3,"event":"updater-progress-1"})"));
    ASSERT_TRUE(std::holds_alternative<kx71r::shell::DownloadAndInstallArgs>(install)) << error_of(install);
    EXPECT_EQ(std::get<kx71r::shell::DownloadAndInstallArgs>(install).handle, 3u);
    EXPECT_EQ(std::get<kx71r::shell::DownloadAndInstallArgs>(install).event, "updater-progress-1");

    // A handle that would wrap into another one when narrowed is refused.
    for (const char* bad : {R"({})", R"({"handle":null})", R"({"handle":-1})", R"({"handle":4294967296})",
                            R"({"handle":1.5})", R"({"handle":"1"})", R"({"handle":true})", "[]"}) {
        EXPECT_EQ(error_of(kx71r::shell::read_handle_args(Json::parse(bad))).rfind("invalid argument: ", 0), 0u) << bad;
        // These entries have no event either, so only the common prefix is checked and not which
        // field was named.
        EXPECT_EQ(error_of(kx71r::shell::read_download_and_install_args(Json::parse(bad))).rfind("invalid argument: ", 0),
                  0u)
            << bad;
    }
    // The handle is valid in each, so the event is what gets refused; missing, empty and not a
    // string all give the same text.
    for (const char* bad : {R"({"handle":1})", R"({"handle":1,"event":""})", R"({"handle":1,"event":2})"}) {
        EXPECT_EQ(error_of(kx71r::shell::read_download_and_install_args(Json::parse(bad))),
                  "invalid argument: event must be a non-empty string")
            << bad;
    }
}

}  // namespace
