// Build tool: writes the packages' copyright file, in Debian's machine-readable
// format, from what the program is made of:
//
//   kx71r-copyright-file OUT --program NOTICE
//       --page LICENSES.json LOCK.json PREFIX
//       --compiled NAME PATTERNS DEBIAN_COPYRIGHT [--compiled ...]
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
// A package without a licence identifier or text, or one the lock does not
// know, fails the build: the file must name everything the page carries.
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
// lines of a licence text. A notice has the copyright sign or a year after
// the word; a sentence of the licence that only wraps before it ("Copyright
// Holder. This restriction...") has neither.
std::vector<std::string> copyright_lines(const std::string& text) {
    std::vector<std::string> holders;
    for (const auto& raw : lines_of(text)) {
        std::string line = trim(raw);
        if (line.rfind("Copyright ", 0) != 0) continue;
        line = trim(line.substr(10));
        bool notice = !line.empty() && line[0] >= '0' && line[0] <= '9';
        for (const char* mark : {"(c)", "(C)", "\u00a9"}) {
            if (line.rfind(mark, 0) == 0) {
                line = trim(line.substr(std::string(mark).size()));
                notice = true;
            }
        }
        if (notice && !line.empty()) holders.push_back(line);
    }
    return holders;
}

std::string copyright_field(const std::vector<std::string>& holders) {
    std::string out = "Copyright:";
    for (std::size_t i = 0; i < holders.size(); ++i) out += (i == 0 ? " " : "\n ") + holders[i];
    return out + "\n";
}

// The page's packages: one paragraph each, with its licence text as the
// package carries it.
std::string page_paragraphs(const std::string& licenses_file, const std::string& lock_file,
                            const std::string& prefix) {
    const auto licenses = nlohmann::json::parse(read_file(licenses_file));
    const auto lock = nlohmann::json::parse(read_file(lock_file));
    if (!licenses.is_array() || licenses.empty()) throw Failure{licenses_file + " lists no packages"};
    const auto& installed = lock.at("packages");
    std::string out;
    for (const auto& entry : licenses) {
        const std::string name = entry.value("name", "");
        const std::string version = entry.value("version", "");
        const std::string identifier = entry.value("identifier", "");
        const std::string text = entry.value("text", "");
        if (name.empty() || version.empty()) {
            throw Failure{licenses_file + " holds a package without a name or version"};
        }
        const std::string what = "the page's bundle holds " + name + " " + version;
        if (identifier.empty()) throw Failure{what + ", whose package.json names no licence"};
        if (trim(text).empty()) throw Failure{what + ", which has no licence file"};

        std::vector<std::string> paths;
        for (const auto& [path, package] : installed.items()) {
            const std::string tail = "node_modules/" + name;
            if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0 &&
                (path.size() == tail.size() || path[path.size() - tail.size() - 1] == '/') &&
                package.value("version", "") == version) {
                paths.push_back(prefix + path + "/*");
            }
        }
        if (paths.empty()) throw Failure{what + ", which " + lock_file + " does not install"};
        std::sort(paths.begin(), paths.end());

        auto holders = copyright_lines(text);
        if (holders.empty()) holders.push_back("the authors of " + name + ", as its licence text below says");
        out += "\nFiles:";
        for (const auto& path : paths) out.append(" ").append(path);
        out.append("\n").append(copyright_field(holders));
        out.append("Comment: ").append(name).append(" ").append(version);
        out.append(", bundled into the page that the program carries\n");
        out.append("License: ").append(identifier).append("\n").append(as_field_text(text));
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
        for (const auto& line : p.at("Copyright")) {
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
                 "[--compiled NAME PATTERNS DEBIAN_COPYRIGHT]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        std::string program;
        std::string page;
        std::string compiled;
        for (std::size_t i = 1; i < args.size();) {
            const auto left = args.size() - i - 1;
            if (args[i] == "--program" && left >= 1) {
                program = read_file(args[i + 1]);
                while (!program.empty() && program.back() == '\n') program.pop_back();
                program += "\n";
                i += 2;
            } else if (args[i] == "--page" && left >= 3) {
                page = page_paragraphs(args[i + 1], args[i + 2], args[i + 3]);
                i += 4;
            } else if (args[i] == "--compiled" && left >= 3) {
                compiled += compiled_paragraph(args[i + 1], args[i + 2], args[i + 3]);
                i += 4;
            } else {
                return usage();
            }
        }
        if (program.empty() || page.empty()) return usage();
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
