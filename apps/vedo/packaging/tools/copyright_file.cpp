// Build tool: writes the packages' copyright file, in Debian's machine-readable
// format, from what the program is made of:
//
//   kx71r-copyright-file OUT --program NOTICE
//       --page LICENSES.json LOCK.json PREFIX [--additions ADDITIONS.json]
//       --compiled NAME PATTERNS DEBIAN_COPYRIGHT [--compiled ...]
//       [--common-licenses]
//
// NOTICE is the file's head and the program's own paragraph, as written.
// LICENSES.json is the page build's list of the packages its bundle holds
// (name, version, licence identifier and text); LOCK.json is the page's
// package-lock.json, which says where each of them lies (PREFIX is the page's
// folder, relative to the repository). Each --compiled component is a
// header-only library compiled into the program: its paragraph takes the
// copyright holders and licence of the headers from the copyright file of
// the Debian package that installs them; PATTERNS are its headers' paths.
//
// ADDITIONS.json is the packaging's table of licences that bundled packages
// carry besides the one their package.json names (package, licence, what it
// covers, where the package says so, the holders and the file with the
// licence's text): the package's paragraph then gives both. With
// --common-licenses (the Debian package's file), a text that Debian keeps in
// /usr/share/common-licenses is named there instead of written out, as
// Debian's policy asks; without it (the release archive's) it is written in
// full.
//
// A package without a licence identifier or text, or one the lock does not
// know, fails the build: the file must name everything the page carries.
// Every error names the file it comes from.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct Failure {
    std::string message;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot read " + path};
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// A JSON file, or a failure that names it.
nlohmann::json read_json(const std::string& path) {
    try {
        return nlohmann::json::parse(read_file(path));
    } catch (const nlohmann::json::exception& e) {
        throw Failure{path + ": " + e.what()};
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A licence text as a field's continuation lines: each line indented by one
// space, an empty line as " .", without the empty lines around it.
std::string as_field_text(const std::string& text) {
    auto lines = lines_of(text);
    while (!lines.empty() && trim(lines.front()).empty()) lines.erase(lines.begin());
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    std::string out;
    for (const auto& line : lines) out += line.empty() ? " .\n" : " " + line + "\n";
    return out;
}

// "Copyright (c) 2014 Call-Em-All" -> "2014 Call-Em-All": the holders'
// notices of a licence text, each once. A notice is the word followed by the
// copyright sign or a year, wherever it stands in a line ("Forked from React
// ... Copyright 2013-present, Facebook, Inc."), and ends where the next one
// starts; a file name that a notice's line puts before the next notice
// ("... Roboto-Italic[wdth,wght].ttf: Copyright 2011 ...") is no holder's.
// A sentence of the licence that only wraps before the word ("Copyright
// Holder. This restriction...") has neither sign nor year.
std::vector<std::string> copyright_lines(const std::string& text) {
    static const std::string word = "Copyright ";
    std::vector<std::string> holders;
    for (const auto& raw : lines_of(text)) {
        const std::string line = trim(raw);
        std::vector<std::size_t> starts;
        for (auto at = line.find(word); at != std::string::npos; at = line.find(word, at + word.size())) {
            if (at == 0 || line[at - 1] == ' ') starts.push_back(at);
        }
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const auto from = starts[i] + word.size();
            const auto to = i + 1 < starts.size() ? starts[i + 1] : line.size();
            std::string notice = trim(line.substr(from, to - from));
            if (i + 1 < starts.size()) {
                const auto last_word = notice.rfind(' ');
                if (notice.ends_with(":") && last_word != std::string::npos) notice = trim(notice.substr(0, last_word));
            }
            bool is_notice = !notice.empty() && notice[0] >= '0' && notice[0] <= '9';
            for (const char* mark : {"(c)", "(C)", "\u00a9"}) {
                if (notice.rfind(mark, 0) == 0) {
                    notice = trim(notice.substr(std::string(mark).size()));
                    is_notice = true;
                }
            }
            if (is_notice && !notice.empty() && std::find(holders.begin(), holders.end(), notice) == holders.end()) {
                holders.push_back(notice);
            }
        }
    }
    return holders;
}

std::string copyright_field(const std::vector<std::string>& holders) {
    std::string out = "Copyright:";
    for (std::size_t i = 0; i < holders.size(); ++i) out += (i == 0 ? " " : "\n ") + holders[i];
    return out + "\n";
}

// A licence that a bundled package carries besides its package.json's one.
struct Addition {
    std::string license;    // its short name, e.g. Apache-2.0
    std::string covers;     // what of the package it covers
    std::string stated_in;  // the package's file that says so
    std::vector<std::string> holders;
    std::string text_file;  // the licence's text
};

std::string string_field(const nlohmann::json& entry, const char* key, const std::string& file) {
    if (!entry.contains(key) || !entry.at(key).is_string() || entry.at(key).get<std::string>().empty()) {
        throw Failure{file + ": an entry without \"" + key + "\""};
    }
    return entry.at(key).get<std::string>();
}

// The additions table: package name -> its additions.
std::multimap<std::string, Addition> read_additions(const std::string& file) {
    const auto table = read_json(file);
    if (!table.is_array()) throw Failure{file + ": not a list of additions"};
    std::multimap<std::string, Addition> additions;
    for (const auto& entry : table) {
        if (!entry.is_object()) throw Failure{file + ": an entry that is not an object"};
        Addition a{string_field(entry, "license", file), string_field(entry, "covers", file),
                   string_field(entry, "stated_in", file), {}, string_field(entry, "text", file)};
        if (!entry.contains("holders") || !entry.at("holders").is_array() || entry.at("holders").empty()) {
            throw Failure{file + ": an entry without \"holders\""};
        }
        for (const auto& holder : entry.at("holders")) {
            if (!holder.is_string()) throw Failure{file + ": a holder that is not a text"};
            a.holders.push_back(holder.get<std::string>());
        }
        additions.emplace(string_field(entry, "package", file), std::move(a));
    }
    return additions;
}

// The text of an addition's licence as field lines: in full, or, for the
// Debian package, where Debian keeps the licences every system has.
std::string addition_text(const Addition& a, bool common_licenses) {
    static const std::string common = "/usr/share/common-licenses/";
    if (common_licenses && a.text_file.rfind(common, 0) == 0) {
        return " On Debian systems, the full text of the " + a.license + " licence is in\n " + a.text_file + ".\n";
    }
    return as_field_text(read_file(a.text_file));
}

// "prefix/node_modules/x/node_modules/a" -> "prefix/node_modules/x": the
// package a nested copy was installed for, or empty for a top-level one.
std::string parent_package(const std::string& path) {
    const auto last = path.rfind("/node_modules/");
    if (last == std::string::npos) return {};
    return path.substr(0, last);
}

// The page's packages: one paragraph each, with its licence text as the
// package carries it, and the table's additions for it.
std::string page_paragraphs(const std::string& licenses_file, const std::string& lock_file,
                            const std::string& prefix, const std::multimap<std::string, Addition>& additions,
                            bool common_licenses) {
    const auto licenses = read_json(licenses_file);
    const auto lock = read_json(lock_file);
    if (!licenses.is_array() || licenses.empty()) throw Failure{licenses_file + " lists no packages"};
    if (!lock.is_object() || !lock.contains("packages") || !lock.at("packages").is_object()) {
        throw Failure{lock_file + " has no \"packages\""};
    }
    const auto& installed = lock.at("packages");

    // Where the lock installs each listed package's version.
    struct Bundled {
        std::string name, version, identifier, text;
        std::vector<std::string> paths;
    };
    std::vector<Bundled> bundled;
    for (const auto& entry : licenses) {
        if (!entry.is_object()) throw Failure{licenses_file + " holds an entry that is not an object"};
        Bundled b{entry.value("name", ""), entry.value("version", ""), entry.value("identifier", ""),
                  entry.value("text", ""), {}};
        if (b.name.empty() || b.version.empty()) {
            throw Failure{licenses_file + " holds a package without a name or version"};
        }
        const std::string what = "the page's bundle holds " + b.name + " " + b.version;
        if (b.identifier.empty()) throw Failure{what + ", whose package.json names no licence"};
        if (trim(b.text).empty()) throw Failure{what + ", which has no licence file"};
        for (const auto& [path, package] : installed.items()) {
            const std::string tail = "node_modules/" + b.name;
            if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0 &&
                (path.size() == tail.size() || path[path.size() - tail.size() - 1] == '/') && package.is_object() &&
                package.value("version", "") == b.version) {
                b.paths.push_back(path);
            }
        }
        if (b.paths.empty()) throw Failure{what + ", which " + lock_file + " does not install"};
        bundled.push_back(std::move(b));
    }
    // A copy nested in another package's folder is in the bundle only when
    // that package is (its copy of react-is, not prop-types' when prop-types
    // is left out). When no copy is top-level or under a bundled package,
    // which one the bundle holds cannot be told, and all are named.
    std::vector<std::string> all_paths;
    for (const auto& b : bundled) all_paths.insert(all_paths.end(), b.paths.begin(), b.paths.end());
    for (auto& b : bundled) {
        std::vector<std::string> kept;
        for (const auto& path : b.paths) {
            const auto parent = parent_package(path);
            if (parent.empty() || std::find(all_paths.begin(), all_paths.end(), parent) != all_paths.end()) {
                kept.push_back(path);
            }
        }
        if (!kept.empty()) b.paths = kept;
        std::sort(b.paths.begin(), b.paths.end());
    }

    std::string out;
    for (const auto& b : bundled) {
        auto holders = copyright_lines(b.text);
        if (holders.empty()) holders.push_back("the authors of " + b.name + ", as its licence text below says");
        const auto [first, last] = additions.equal_range(b.name);
        std::string license = b.identifier;
        std::string comment;
        std::string texts = as_field_text(b.text);
        for (auto it = first; it != last; ++it) {
            const Addition& a = it->second;
            for (const auto& holder : a.holders) {
                if (std::find(holders.begin(), holders.end(), holder) == holders.end()) holders.push_back(holder);
            }
            license += " and " + a.license;
            comment += "; under " + a.license + " too: " + a.covers + " (its " + a.stated_in + " says so)";
            texts += " .\n " + a.license + ", for " + a.covers + ":\n .\n" + addition_text(a, common_licenses);
        }
        out += "\nFiles:";
        for (const auto& path : b.paths) out.append(" ").append(prefix).append(path).append("/*");
        out.append("\n").append(copyright_field(holders));
        out.append("Comment: ").append(b.name).append(" ").append(b.version);
        out.append(", bundled into the page that the program carries").append(comment).append("\n");
        out.append("License: ").append(license).append("\n").append(texts);
    }
    return out;
}

// One paragraph of a machine-readable copyright file: its fields, each with
// its first line and continuation lines as written.
using Paragraph = std::map<std::string, std::vector<std::string>>;

std::vector<Paragraph> parse_copyright(const std::string& file) {
    std::vector<Paragraph> paragraphs(1);
    std::string field;
    for (const auto& line : lines_of(read_file(file))) {
        if (line.empty()) {
            if (!paragraphs.back().empty()) paragraphs.emplace_back();
            field.clear();
        } else if (line[0] == ' ' || line[0] == '\t') {
            if (field.empty()) throw Failure{file + ": a continuation line outside a field: " + line};
            paragraphs.back()[field].push_back(line);
        } else {
            const auto colon = line.find(':');
            if (colon == std::string::npos) throw Failure{file + ": not a field: " + line};
            field = line.substr(0, colon);
            paragraphs.back()[field].push_back(trim(line.substr(colon + 1)));
        }
    }
    if (paragraphs.back().empty()) paragraphs.pop_back();
    return paragraphs;
}

// The paragraph of a header-only library: the copyright holders of every
// paragraph of its Debian copyright file that covers its headers (all files,
// or files under include/), which must share one licence, and that
// licence's text.
std::string compiled_paragraph(const std::string& name, const std::string& patterns, const std::string& file) {
    const auto paragraphs = parse_copyright(file);
    std::vector<std::string> holders;
    std::string license;
    std::map<std::string, std::string> texts;  // licence name -> its text as field lines
    for (const auto& p : paragraphs) {
        const auto license_field = p.find("License");
        if (license_field == p.end()) continue;
        const std::string license_name = license_field->second.front();
        if (license_field->second.size() > 1) {
            std::string text;
            for (auto it = license_field->second.begin() + 1; it != license_field->second.end(); ++it) {
                text += *it + "\n";
            }
            texts[license_name] = text;
        }
        const auto files = p.find("Files");
        if (files == p.end()) continue;
        bool headers = false;
        for (const auto& line : files->second) {
            std::istringstream words(line);
            for (std::string pattern; words >> pattern;) {
                if (pattern == "*" || pattern.rfind("include/", 0) == 0) headers = true;
            }
        }
        if (!headers) continue;
        if (!license.empty() && license != license_name) {
            throw Failure{file + " gives " + name + "'s headers two licences, " + license + " and " + license_name +
                          ": its paragraph must be written by hand"};
        }
        license = license_name;
        const auto copyright = p.find("Copyright");
        if (copyright == p.end()) {
            throw Failure{file + ": the paragraph of " + name + "'s headers (Files: " + files->second.front() +
                          ") has no Copyright field"};
        }
        for (const auto& line : copyright->second) {
            const std::string holder = trim(line);
            if (!holder.empty() && std::find(holders.begin(), holders.end(), holder) == holders.end()) {
                holders.push_back(holder);
            }
        }
    }
    if (license.empty()) throw Failure{file + " has no paragraph for " + name + "'s headers"};
    if (!texts.count(license)) throw Failure{file + " has no text of the licence " + license};
    std::string out = "\nFiles: ";
    out.append(patterns).append("\n").append(copyright_field(holders));
    out.append("Comment: ").append(name).append(", header-only, compiled into the program; holders and licence from ");
    out.append(file).append("\n");
    return out.append("License: ").append(license).append("\n").append(texts[license]);
}

int usage() {
    std::fprintf(stderr,
                 "usage: kx71r-copyright-file OUT --program NOTICE --page LICENSES.json LOCK.json PREFIX "
                 "[--additions ADDITIONS.json] [--compiled NAME PATTERNS DEBIAN_COPYRIGHT]... "
                 "[--common-licenses]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        std::string program;
        std::vector<std::string> page_args;
        std::string additions_file;
        bool common_licenses = false;
        std::string compiled;
        for (std::size_t i = 1; i < args.size();) {
            const auto left = args.size() - i - 1;
            if (args[i] == "--program" && left >= 1) {
                program = read_file(args[i + 1]);
                while (!program.empty() && program.back() == '\n') program.pop_back();
                program += "\n";
                i += 2;
            } else if (args[i] == "--page" && left >= 3) {
                page_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                 args.begin() + static_cast<std::ptrdiff_t>(i) + 4);
                i += 4;
            } else if (args[i] == "--additions" && left >= 1) {
                additions_file = args[i + 1];
                i += 2;
            } else if (args[i] == "--common-licenses") {
                common_licenses = true;
                i += 1;
            } else if (args[i] == "--compiled" && left >= 3) {
                compiled += compiled_paragraph(args[i + 1], args[i + 2], args[i + 3]);
                i += 4;
            } else {
                return usage();
            }
        }
        if (program.empty() || page_args.empty()) return usage();
        const auto additions =
            additions_file.empty() ? std::multimap<std::string, Addition>() : read_additions(additions_file);
        const std::string page = page_paragraphs(page_args[0], page_args[1], page_args[2], additions, common_licenses);
        const std::string temp = args[0] + ".part";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << program << page << compiled;
            if (!out.flush()) throw Failure{"cannot write " + temp};
        }
        if (std::rename(temp.c_str(), args[0].c_str()) != 0) throw Failure{"cannot write " + args[0]};
    } catch (const Failure& f) {
        std::fprintf(stderr, "kx71r-copyright-file: %s\n", f.message.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kx71r-copyright-file: %s\n", e.what());
        return 1;
    }
    return 0;
}
