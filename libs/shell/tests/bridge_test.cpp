// The bridge's message parsing, origin checks and the ordered channel.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kx71r/shell/bridge.hpp"

namespace {

using kx71r::shell::Channel;
using kx71r::shell::Json;
using kx71r::shell::PageCall;
using kx71r::shell::RefusedCall;
using kx71r::shell::parse_page_message;

// Tests the page-to-native and native-to-page halves of the bridge. Going in, parse_page_message
// turns text into either a PageCall or a RefusedCall, and the origin functions decide whether a
// URI belongs to the application. Going out, events and answers enter one Channel queue, a wake
// callback signals that a drain is due, and drain hands out JSON array texts of bounded length
// until it returns false. The two drain helpers run that loop, one giving parsed items and the
// other the raw batch texts.
TEST(ParsePageMessage, RefusesMalformedMessages) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> id;  // the id the refusal answers, if any
    };
    // A refusal carries an id only if the whole text parses and the id is an integer from 1 to
    // 2^53; otherwise there is no call to answer. 9007199254740993 is 2^53 + 1, which a JavaScript
    // number cannot hold exactly. From the `{"id":3}` case on the id is good and the fault lies in
    // cmd or args, so the refusal must name it.
    const Case cases[] = {
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"{\"id\":1,\"cmd\":\"x\"", std::nullopt},
        {"[]", std::nullopt},
        {"\"text\"", std::nullopt},
        {"{}", std::nullopt},
        {R"({"cmd":"echo","args":{}})", std::nullopt},
        {R"({"id":"1","cmd":"echo"})", std::nullopt},
        {R"({"id":0,"cmd":"echo"})", std::nullopt},
        {R"({"id":-4,"cmd":"echo"})", std::nullopt},
        {R"({"id":1.5,"cmd":"echo"})", std::nullopt},
        {R"({"id":9007199254740993,"cmd":"echo"})", std::nullopt},
        {R"({"id":3})", 3},
        {R"({"id":3,"cmd":""})", 3},
        {R"({"id":3,"cmd":5})", 3},
        {R"({"id":3,"cmd":null})", 3},
        {R"({"id":3,"cmd":")" + std::string(300, 'x') + "\"}", 3},
        {R"({"id":4,"cmd":"echo","args":[1,2]})", 4},
        {R"({"id":4,"cmd":"echo","args":"{}"})", 4},
        {R"({"id":4,"cmd":"echo","args":null})", 4},
    };
    for (const auto& c : cases) {
        const auto result = parse_page_message(c.text);
        // Fatal on purpose: std::get below would throw if the message had been accepted.
        ASSERT_TRUE(std::holds_alternative<RefusedCall>(result)) << c.text;
        const auto& refused = std::get<RefusedCall>(result);
        EXPECT_EQ(refused.id, c.id) << c.text;
        EXPECT_FALSE(refused.reason.empty()) << c.text;
    }
}

TEST(ParsePageMessage, RefusesDeepNestingBeforeParsing) {
    // Deep enough to overflow a recursive parser's stack if it were parsed.
    const std::string deep = R"({"id":1,"cmd":"x","args":{"a":)" + std::string(200000, '[') +
                             std::string(200000, ']') + "}}";
    const auto result = parse_page_message(deep);
    ASSERT_TRUE(std::holds_alternative<RefusedCall>(result));
    // The text does begin with a valid id, yet none is reported, because the depth check refuses
    // it before anything is parsed.
    EXPECT_FALSE(std::get<RefusedCall>(result).id.has_value());

    // Brackets inside strings are text, not nesting.
    const std::string in_string =
        R"({"id":1,"cmd":"x","args":{"s":")" + std::string(1000, '[') + R"(\"]"}})";
    // The string also holds an escaped quote followed by a bracket. A depth scan that took `\"`
    // for the end of the string would count that bracket, so the scan has to follow escapes as
    // well.
    const auto ok = parse_page_message(in_string);
    ASSERT_TRUE(std::holds_alternative<PageCall>(ok));
    EXPECT_EQ(std::get<PageCall>(ok).args["s"].get<std::string>(), std::string(1000, '[') + "\"]");
}

TEST(ParsePageMessage, AcceptsCallsKeepingArgumentOrder) {
    const auto a = parse_page_message(R"({"id":7,"cmd":"connect","args":{"port":null,"b":1,"a":[true]}})");
    ASSERT_TRUE(std::holds_alternative<PageCall>(a));
    const auto& call = std::get<PageCall>(a);
    EXPECT_EQ(call.id, 7u);
    EXPECT_EQ(call.cmd, "connect");
    // Dumping gives port, b, a as sent, so Json must be a type that keeps insertion order; a
    // sorting one would give a, b, port.
    EXPECT_EQ(call.args.dump(), R"({"port":null,"b":1,"a":[true]})");

    // 2^53 itself is the largest id accepted, and cmd may come before id. Leaving args out gives
    // an empty object, whereas an explicit null is refused in the cases above.
    const auto b = parse_page_message(R"({"cmd":"list_ports","id":9007199254740992})");
    ASSERT_TRUE(std::holds_alternative<PageCall>(b));
    EXPECT_EQ(std::get<PageCall>(b).id, 9007199254740992u);
    EXPECT_EQ(std::get<PageCall>(b).args, Json::object());
}

TEST(Origin, OnlyTheExactOriginMatches) {
    // Scheme and host are lowered and a port is kept, while path, query and fragment fall away.
    // User info, a missing host or a malformed scheme gives the empty origin, meaning none.
    const std::pair<std::string_view, std::string_view> origins[] = {
        {"kx71r://localhost/index.html", "kx71r://localhost"},
        {"KX71R://LocalHost/x", "kx71r://localhost"},
        {"kx71r://localhost", "kx71r://localhost"},
        {"kx71r://localhost?q=1", "kx71r://localhost"},
        {"kx71r://localhost#frag", "kx71r://localhost"},
        {"kx71r://localhost:8080/", "kx71r://localhost:8080"},
        {"kx71r://user@localhost/", ""},
        {"file:///etc/passwd", ""},
        {"about:blank", ""},
        {"://localhost/", ""},
        {"kx 71r://localhost/", ""},
        {"", ""},
    };
    for (const auto& [uri, origin] : origins) EXPECT_EQ(kx71r::shell::origin_of(uri), origin) << uri;

    // The whole origin has to be equal. A prefix comparison would accept localhost.evil.example,
    // and ignoring the port would accept localhost:1.
    const std::pair<std::string_view, bool> on_origin[] = {
        {"kx71r://localhost/index.html", true},
        {"kx71r://localhost/assets/a.js?x#y", true},
        {"kx71r://localhost.evil.example/index.html", false},
        {"kx71r://localhos/index.html", false},
        {"kx71r://localhost:1/index.html", false},
        {"https://localhost/index.html", false},
        {"kx71r://evil@localhost/index.html", false},
        {"file:///index.html", false},
    };
    for (const auto& [uri, expected] : on_origin) {
        EXPECT_EQ(kx71r::shell::is_on_origin(uri, "kx71r://localhost"), expected) << uri;
    }
    // origin_of("") is empty too, so comparing the strings alone would call this a match. No
    // origin must never equal no origin.
    EXPECT_FALSE(kx71r::shell::is_on_origin("", ""));
}

TEST(ShellCommandName, SplitsModuleAndCommand) {
    auto name = kx71r::shell::split_shell_command("dialog|save");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->module, "dialog");
    EXPECT_EQ(name->command, "save");
    // Without the bar there is no module, so the name is not a shell command.
    EXPECT_FALSE(kx71r::shell::split_shell_command("mes_static").has_value());
}

// Drains until the channel reports nothing left and returns the items of all batches in order. An
// empty queue must not reach the callback, or the parse of its batch would have to cope with it;
// the closed-channel test relies on getting an empty vector.
std::vector<Json> drain_all(Channel& channel, std::size_t max_items = 1000) {
    std::vector<Json> items;
    while (true) {
        const bool more = channel.drain(max_items, [&](const std::string& batch) {
            const Json parsed = Json::parse(batch);  // throws, failing the test, on invalid JSON
            for (const auto& item : parsed) items.push_back(item);
        });
        // Tested after the callback has run, so the items of the final batch, for which drain
        // returns false, are already stored.
        if (!more) break;
    }
    return items;
}

TEST(Channel, AnswersAndEventsShareOneOrder) {
    int wakes = 0;
    auto channel = std::make_shared<Channel>([&] { ++wakes; });
    channel->emit("first", Json{{"n", 1}});
    auto resolver = channel->resolver_for(5);
    resolver->reject(Json{{"kind", "permission"}, {"message", "no"}});
    // The reject above has already answered call 5. A second answer is dropped, so exactly one
    // item with that id is queued.
    resolver->resolve("ignored: second answer");
    channel->emit("second", nullptr);
    EXPECT_EQ(wakes, 1);  // one pending drain covers everything queued since

    const auto items = drain_all(*channel);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].dump(), R"({"event":"first","payload":{"n":1}})");
    EXPECT_EQ(items[1].dump(), R"({"id":5,"ok":false,"value":{"kind":"permission","message":"no"}})");
    EXPECT_EQ(items[2].dump(), R"({"event":"second","payload":null})");

    channel->emit("third", 3);
    // Wakes count changes from drained to pending, not items: three items gave one wake, and this
    // one gives the second.
    EXPECT_EQ(wakes, 2);  // the queue was drained, so a new drain is needed
}

TEST(Channel, BatchesAreBoundedAndTheRestFollows) {
    int wakes = 0;
    auto channel = std::make_shared<Channel>([&] { ++wakes; });
    for (int i = 0; i < 10; ++i) channel->emit("e", i);
    std::vector<std::size_t> sizes;
    bool more = true;
    while (more) {
        // Ten items with a limit of 4 leave as 4, 4 and 2. The first two calls return true and
        // cause no further wake, so whoever drains must call again itself or the rest would stay
        // queued.
        more = channel->drain(4, [&](const std::string& batch) { sizes.push_back(Json::parse(batch).size()); });
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_EQ(wakes, 1);
}

TEST(Channel, TextIsAlwaysValidJson) {
    auto channel = std::make_shared<Channel>([] {});
    // Invalid UTF-8 and characters that matter to HTML or script source.
    channel->emit("a\"b</script>", Json(std::string("\xff\xfe ok \xe2\x80\xa6 </script> \u2028")));
    // drain_all parses every batch, so an invalid byte left in the text would make this throw.
    const auto items = drain_all(*channel);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["event"], "a\"b</script>");
    // Looks only for the middle of the payload, since the two invalid bytes before it do not
    // survive as they were.
    EXPECT_NE(items[0]["payload"].get<std::string>().find(" ok \xe2\x80\xa6 </script>"), std::string::npos);
}

// Every batch drained so far, as the text the page receives.
std::vector<std::string> drain_batches(Channel& channel) {
    std::vector<std::string> batches;
    // The body is empty because the callback does the work; the last batch is collected even
    // though that call returns false.
    while (channel.drain(1000, [&](const std::string& batch) { batches.push_back(batch); })) {
    }
    return batches;
}

TEST(Channel, TextPayloadReachesThePageAsWritten) {
    int wakes = 0;
    auto channel = std::make_shared<Channel>([&] { ++wakes; });
    // Float texts a parse and re-write would change (1e-7 comes back as
    // 1e-07), blanks, key order, escapes and a non-ASCII character.
    const std::string texts[] = {
        R"({"phase":"flashing","progress":1e-7})",
        R"({"phase":"flashing","progress":0.004999999888241291})",
        R"({"phase":"flashing","progress":0.0,"message":"Writing firmware\u2026 \u00e9"})",
        "{\"phase\":\"entering\",\"message\":\"Rebooting into update mode\xe2\x80\xa6\"}",
        R"( { "z" : 1.50 , "a" : [ 1E+2 ] } )",
    };
    channel->emit("before", 1);
    // emit_text puts the given text into the batch byte for byte, blanks included, instead of
    // passing it through Json.
    for (const auto& text : texts) channel->emit_text("fw-update", text);
    channel->resolver_for(9)->resolve(nullptr);
    EXPECT_EQ(wakes, 1);

    std::string expected = R"([{"event":"before","payload":1})";
    for (const auto& text : texts) expected += R"(,{"event":"fw-update","payload":)" + text + "}";
    expected += R"(,{"id":9,"ok":true,"value":null}])";
    const auto batches = drain_batches(*channel);
    // One event, five texts and one answer make 7 items, far below the limit of 1000, so all of
    // them share a batch.
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], expected);
    EXPECT_TRUE(Json::accept(batches[0]));
}

TEST(Channel, TextPayloadThatIsNotOneJsonValueIsDropped) {
    int wakes = 0;
    auto channel = std::make_shared<Channel>([&] { ++wakes; });
    // Since the text is spliced in unchanged, one bad payload would spoil the whole batch: a stray
    // `]` would close the array early. The NUL case passes its length, 7 characters of JSON plus
    // the NUL, because the plain constructor would stop before it.
    const std::string bad[] = {
        "",
        "   ",
        "{",
        R"({"a":1} {"b":2})",
        R"({"a":1}])",
        "{\"a\":\"\xff\"}",             // ill-formed UTF-8
        "{\"a\":\"\xe2\x80\"}",         // cut-off sequence
        "{\"a\":\"line\nbreak\"}",      // raw control character in a string
        std::string("{\"a\":1}\0", 8),  // a NUL after the value
        "{\"a\":NaN}",
        "/* c */ {}",
    };
    for (const auto& text : bad) channel->emit_text("fw-update", text);
    // Dropped text must not even wake the drainer, as there is nothing to fetch.
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(drain_batches(*channel).empty());

    // The channel is still usable afterwards.
    channel->emit_text("fw-update", "null");
    EXPECT_EQ(drain_batches(*channel), (std::vector<std::string>{R"([{"event":"fw-update","payload":null}])"}));
}

TEST(Channel, ClosedChannelDropsEverything) {
    int wakes = 0;
    auto channel = std::make_shared<Channel>([&] { ++wakes; });
    auto resolver = channel->resolver_for(1);
    channel->emit("before", 1);
    // Closing also discards what is already queued: "before" caused the single wake but is never
    // delivered. Later events and answers neither queue nor wake.
    channel->close();
    channel->emit("after", 2);
    resolver->resolve(3);
    EXPECT_TRUE(drain_all(*channel).empty());
    EXPECT_EQ(wakes, 1);

    // A resolver that outlives its channel answers into nothing.
    auto orphan = channel->resolver_for(2);
    // Drops the only reference held here; the resolver must cope with the channel being gone and
    // still count as answered.
    channel.reset();
    orphan->resolve(4);
    EXPECT_TRUE(orphan->answered());
}

TEST(Channel, KeepsEachThreadsOrderUnderConcurrentDrains) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3000;
    // Atomic because the wake callback can run on whichever thread emits.
    std::atomic<int> wakes{0};
    auto channel = std::make_shared<Channel>([&] { wakes.fetch_add(1); });
    std::atomic<bool> done{false};
    std::vector<Json> items;
    std::thread drainer([&] {
        while (true) {
            // Read before draining, not after. If the flag is set here, all emitters have been
            // joined, so the drain that follows sees everything; reading it afterwards could miss
            // items queued between the drain and the check.
            const bool finished = done.load();
            for (auto& item : drain_all(*channel, 64)) items.push_back(std::move(item));
            if (finished) break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t) {
        emitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (i % 3 == 0) {
                    // Every third item goes out as an answer, to mix both kinds in one queue. The
                    // + 1 keeps ids from being 0, and the offset keeps them apart: thread 1 starts
                    // at 3001.
                    channel->resolver_for(static_cast<std::uint64_t>(t * kPerThread + i + 1))->resolve(Json{{"t", t}, {"i", i}});
                } else {
                    channel->emit("e", Json{{"t", t}, {"i", i}});
                }
            }
        });
    }
    for (auto& e : emitters) e.join();
    done.store(true);
    // Only after this join may the main thread read `items`, which has no lock.
    drainer.join();

    ASSERT_EQ(items.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (const auto& item : items) {
        // Events carry the body under `payload`, answers under `value`; both hold the same t and
        // i.
        const Json& body = item.contains("payload") ? item["payload"] : item["value"];
        const int t = body["t"].get<int>();
        // Each thread's numbers must come as 0, 1, 2 and so on without gaps, which rules out loss,
        // repeats and reordering. How the threads interleave is left open.
        EXPECT_EQ(body["i"].get<int>(), next[static_cast<std::size_t>(t)]);
        next[static_cast<std::size_t>(t)] = body["i"].get<int>() + 1;
    }
    // The exact number depends on how drains and emits overlap, so only the lower bound can be
    // checked.
    EXPECT_GE(wakes.load(), 1);
}

}  // namespace
