// Semantic versions: what the feed may write, and which versions count as newer.
#include <gtest/gtest.h>

#include "kx71r/updater/semver.hpp"

namespace kx71r::updater {
namespace {

TEST(SemVer, ValidAndInvalidTexts) {
    const char* valid[] = {"0.1.4", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                           "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-x-y-z.--",
                           "18446744073709551615.0.0"};
    for (const char* text : valid) {
        const auto v = parse_semver(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->to_string(), text);
    }
    const char* invalid[] = {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                             "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a+b", "1.2.3-a_b", "-1.2.3",
                             "1.2.-3", "18446744073709551616.0.0", "1.2.3-\xc3\xa9"};
    for (const char* text : invalid) EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
}

TEST(SemVer, PrecedenceChain) {
    // Each strictly below the next.
    const char* chain[] = {"0.1.3",         "0.1.4-0",     "0.1.4-1",  "0.1.4-2",    "0.1.4-10",
                           "0.1.4-alpha",   "0.1.4-alpha.1", "0.1.4-alpha.beta", "0.1.4-beta", "0.1.4-beta.2",
                           "0.1.4-beta.11", "0.1.4-rc.1",  "0.1.4",    "0.1.10",     "0.2.0",
                           "1.0.0",         "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        const auto a = parse_semver(chain[i]);
        const auto b = parse_semver(chain[i + 1]);
        ASSERT_TRUE(a && b) << chain[i] << " " << chain[i + 1];
        EXPECT_TRUE(compare(*a, *b) < 0) << chain[i] << " < " << chain[i + 1];
        EXPECT_TRUE(compare(*b, *a) > 0) << chain[i + 1] << " > " << chain[i];
    }
}

TEST(SemVer, BuildMetadataDoesNotOrder) {
    EXPECT_TRUE(compare(*parse_semver("0.1.4+build.7"), *parse_semver("0.1.4")) == 0);
    EXPECT_TRUE(compare(*parse_semver("0.1.4+b"), *parse_semver("0.1.4+a")) == 0);
}

}  // namespace
}  // namespace kx71r::updater
