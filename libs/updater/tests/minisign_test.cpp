// minisign verification against signatures made by Debian's minisign tool;
// every verdict is compared with `minisign -V` on the same files.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kx71r/updater/minisign.hpp"

namespace kx71r::updater {
namespace {

using test::MinisignKey;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class MinisignInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = new MinisignKey();
        other_ = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
    }
    static MinisignKey* key_;
    static MinisignKey* other_;
    TempDir dir_;
};
MinisignKey* MinisignInterop::key_ = nullptr;
MinisignKey* MinisignInterop::other_ = nullptr;

TEST_F(MinisignInterop, KeyIdAsMinisignPrintsIt) {
    const std::string pub = read_file(key_->public_file());
    auto key = parse_public_key(pub);
    ASSERT_TRUE(key) << key.error();
    EXPECT_NE(pub.find("minisign public key " + key_id_text(key.value().key_id) + "\n"), std::string::npos) << pub;
    // The configuration's base64 form round-trips to the same key.
    auto decoded = decode_base64(key_->pubkey_setting());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value(), pub);
}

TEST_F(MinisignInterop, VerdictsAgreeWithMinisign) {
    const auto file = dir_.path() / "package.tar.gz";
    const std::string content = "release archive bytes\n" + std::string(100000, 'x');

    struct Case {
        const char* name;
        bool legacy;
        // Changes the file or the signature after signing.
        std::function<void(std::string& file, std::string& sig)> tamper;
        bool by_other_key;
        const char* error;  // nullptr: verifies
    };
    const auto keep = [](std::string&, std::string&) {};
    const std::vector<Case> cases = {
        {"prehashed", false, keep, false, nullptr},
        {"legacy", true, keep, false, nullptr},
        {"empty file", false, [](std::string& f, std::string&) { f.clear(); }, false, "does not match its signature"},
        {"one byte flipped", false, [](std::string& f, std::string&) { f[5] ^= 0x01; }, false,
         "does not match its signature"},
        {"one byte flipped, legacy", true, [](std::string& f, std::string&) { f[5] ^= 0x01; }, false,
         "does not match its signature"},
        {"byte appended", false, [](std::string& f, std::string&) { f.push_back('\n'); }, false,
         "does not match its signature"},
        {"trusted comment changed", false,
         [](std::string&, std::string& s) { s = replace_line(s, 2, "trusted comment: release 9.9.9"); }, false,
         "trusted comment"},
        {"trusted comment changed, legacy", true,
         [](std::string&, std::string& s) { s = replace_line(s, 2, "trusted comment: release 9.9.9"); }, false,
         "trusted comment"},
        {"untrusted comment changed", false,
         [](std::string&, std::string& s) { s = replace_line(s, 0, "untrusted comment: anything"); }, false, nullptr},
        {"signed by another key", false, keep, true, "not with the configured key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, content);
        std::string sig = (c.by_other_key ? other_ : key_)->sign(file, "release", c.legacy);
        std::string bytes = content;
        c.tamper(bytes, sig);
        write_file(file, bytes);
        write_file(file.string() + ".minisig", sig);

        auto key = parse_public_key(read_file(key_->public_file()));
        ASSERT_TRUE(key);
        auto parsed = parse_signature(sig);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed.value().prehashed, !c.legacy);
        const auto verdict = verify_file(key.value(), parsed.value(), file);
        const auto reference = test::run({KX71R_MINISIGN, "-V", "-p", key_->public_file().string(), "-m",
                                          file.string(), "-x", file.string() + ".minisig"});
        EXPECT_EQ(verdict.ok(), reference.status == 0) << reference.out;
        if (c.error == nullptr) {
            EXPECT_TRUE(verdict.ok()) << verdict.error();
        } else {
            ASSERT_FALSE(verdict.ok());
            EXPECT_NE(verdict.error().find(c.error), std::string::npos) << verdict.error();
        }
    }
}

TEST_F(MinisignInterop, ForgedKeyIdDoesNotHelp) {
    // A signature by another key that claims the configured key's id.
    const auto file = dir_.path() / "package.tar.gz";
    write_file(file, "payload");
    const std::string sig_text = other_->sign(file);
    auto key = parse_public_key(read_file(key_->public_file()));
    auto sig = parse_signature(sig_text);
    ASSERT_TRUE(key && sig);
    auto forged = sig.value();
    forged.key_id = key.value().key_id;
    const auto verdict = verify_file(key.value(), forged, file);
    ASSERT_FALSE(verdict.ok());
    EXPECT_NE(verdict.error().find("does not match its signature"), std::string::npos) << verdict.error();
}

TEST(MinisignParse, KeyIdText) {
    EXPECT_EQ(key_id_text({0xB2, 0x71, 0xB9, 0xAF, 0x2D, 0x4C, 0xF9, 0x74}), "74F94C2DAFB971B2");
    EXPECT_EQ(key_id_text({0xC1, 0xE5, 0x3E, 0xE6, 0x3C, 0xAB, 0x0C, 0x0B}), "B0CAB3CE63EE5C1");
    EXPECT_EQ(key_id_text({1, 0, 0, 0, 0, 0, 0, 0}), "1");
    EXPECT_EQ(key_id_text({}), "0");
}

TEST(MinisignParse, MalformedFiles) {
    const std::string sig_line = encode_base64(std::string("ED") + std::string(8 + 64, 'k'));
    const std::string global = encode_base64(std::string(64, 'g'));
    const auto file = [](const std::string& l2, const std::string& l4) {
        return "untrusted comment: x\n" + l2 + "\ntrusted comment: t\n" + l4 + "\n";
    };
    ASSERT_TRUE(parse_signature(file(sig_line, global)));
    struct Case {
        std::string text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"", "not a minisign signature"},
        {"untrusted comment: x\n" + sig_line + "\n", "not a minisign signature"},
        {"comment: x\n" + sig_line + "\ntrusted comment: t\n" + global + "\n", "not a minisign signature"},
        {file("!!!!", global), "signature line is not valid base64"},
        {file(encode_base64("ED" + std::string(70, 'k')), global), "wrong length"},
        {file(encode_base64("Ex" + std::string(72, 'k')), global), "algorithm is unknown"},
        {file(sig_line, encode_base64(std::string(63, 'g'))), "global signature has the wrong length"},
        {file(sig_line, global) + "more\n", "lines after"},
    };
    for (const auto& c : cases) {
        const auto r = parse_signature(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }

    const std::string key_line = encode_base64(std::string("Ed") + std::string(40, 'p'));
    EXPECT_TRUE(parse_public_key("untrusted comment: minisign public key\r\n" + key_line + "\r\n"));
    EXPECT_TRUE(parse_public_key(key_line));
    EXPECT_FALSE(parse_public_key("untrusted comment: minisign public key\n"));
    EXPECT_FALSE(parse_public_key(encode_base64(std::string("Ed") + std::string(39, 'p'))));
    EXPECT_FALSE(parse_public_key(encode_base64(std::string("XX") + std::string(40, 'p'))));
}

}  // namespace
}  // namespace kx71r::updater
