// Reading the update manifest.
#include "manifest.hpp"

#include "http.hpp"

namespace kx71r::updater::detail {

namespace {

// Absent and null both mean "not given".
Result<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // There are three outcomes: an empty optional for an absent or null key, a filled one for a
    // string, and an error for any other type. A manifest with "notes": 5 therefore fails as a
    // whole instead of passing as one without notes.
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Err(std::string("\"") + key + "\" is not a text");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<Manifest, std::string> parse_manifest(std::string_view text) {
    // The false argument turns off the parser's exceptions: malformed text comes back as a
    // discarded value, which has to be tested before doc is used for anything else.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return Err(std::string("it is not JSON"));
    if (!doc.is_object()) return Err(std::string("it is not a JSON object"));
    Manifest m;
    const auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) return Err(std::string("\"version\" is missing or not a text"));
    m.version_text = version->get<std::string>();
    auto parsed = parse_semver(m.version_text);
    if (!parsed) return Err("its version \"" + m.version_text + "\" is not a semantic version");
    m.version = std::move(*parsed);
    auto notes = optional_text(doc, "notes");
    if (!notes) return Err(std::move(notes).error());
    m.notes = std::move(notes).value();
    auto date = optional_text(doc, "pub_date");
    if (!date) return Err(std::move(date).error());
    m.pub_date = std::move(date).value();
    const auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) {
        return Err(std::string("\"platforms\" is missing or not an object"));
    }
    // Copied out because doc ends with this function. The entries are not checked here;
    // package_for checks the one it is asked for.
    m.platforms = *platforms;
    return m;
}

Result<Package, std::string> package_for(const Manifest& manifest, std::string_view target) {
    const std::string key(target);
    const auto entry = manifest.platforms.find(key);
    if (entry == manifest.platforms.end()) return Err("it offers no package for " + key);
    if (!entry->is_object()) return Err("the entry for " + key + " is not an object");
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string()) return Err("the entry for " + key + " has no \"url\" text");
    if (signature == entry->end() || !signature->is_string()) {
        return Err("the entry for " + key + " has no \"signature\" text");
    }
    Package p;
    p.url = url->get<std::string>();
    // The address is judged before the signature is decoded. A value from refuse_address is the
    // reason for the refusal; an empty result lets the entry through.
    if (auto refused = refuse_address(p.url)) return Err("its package address is refused: " + *refused);
    // The JSON string is a whole signature file wrapped in base64. This takes off the outer layer;
    // parse_signature then decodes the base64 lines inside it.
    auto text = decode_base64(signature->get<std::string>());
    if (!text) return Err("the signature for " + key + " is " + text.error());
    p.signature_text = std::move(text).value();
    auto sig = parse_signature(p.signature_text);
    if (!sig) return Err("the signature for " + key + " is unusable: " + sig.error());
    p.signature = std::move(sig).value();
    return p;
}

}  // namespace kx71r::updater::detail
