/*
 * Splits program output into lines or words and checks it by exact match, by order, by regex or
 * byte by byte. The line checks share one splitter, so they agree on what a line is. Results are
 * returned, and no test is failed here.
 */
#include "text.h"

#include <cstdio>

#include <regex>

namespace felto_test {

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Adds only an unended last line: "a\n" gives one line, "a\n\nb" three, with the empty one
    // kept.
    if (!current.empty()) lines.push_back(current);
    return lines;
}

int count_lines(const std::string &text, const std::string &line) {
    int n = 0;
    for (const auto &l : split_lines(text))
        if (l == line) ++n;
    return n;
}

bool lines_in_order(const std::string &text, const std::vector<std::string> &want) {
    std::size_t next = 0;
    // A line meets at most one wanted entry, so two equal entries need two lines; an empty want is
    // met at once.
    for (const auto &line : split_lines(text))
        if (next < want.size() && line == want[next]) ++next;
    return next == want.size();
}

std::vector<std::string> unexpected_lines(const std::string &text, const std::vector<std::string> &patterns) {
    std::vector<std::regex> res;
    for (const auto &p : patterns) res.emplace_back(p);
    std::vector<std::string> odd;
    for (const auto &line : split_lines(text)) {
        bool ok = false;
        for (const auto &re : res) ok = ok || std::regex_match(line, re);
        if (!ok) odd.push_back(line);
    }
    return odd;
}

std::vector<std::string> split_words(const std::string &text) {
    std::vector<std::string> words;
    std::string current;
    // The added blank ends the last word, which would otherwise be lost.
    for (char c : text + " ") {
        if (c != ' ' && c != '\n' && c != '\t') {
            current.push_back(c);
        } else if (!current.empty()) {
            words.push_back(current);
            current.clear();
        }
    }
    return words;
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Written apart from felto's own check, from the table of well-formed
// sequences: lead byte, then the second byte's range, then 0x80-0xbf.
std::string unsafe_text_in(const std::string &text) {
    std::string found;
    auto show = [&found](unsigned char c) {
        char shown[8];
        std::snprintf(shown, sizeof shown, "\\x%02x", c);
        found += shown;
    };
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7f) show(c);
            ++i;
            continue;
        }
        std::size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        // The narrower second byte rejects overlong forms (after 0xe0 and 0xf0), surrogates (0xed)
        // and values above U+10FFFF (0xf4).
        unsigned char lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
        // The length test comes before the reads, so a sequence cut off by the end of text counts
        // as malformed.
        bool ok = len > 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
        for (std::size_t k = 2; ok && k < len; ++k) ok = p[i + k] >= 0x80 && p[i + k] <= 0xbf;
        if (ok && !(c == 0xc2 && p[i + 1] <= 0x9f)) {
            i += len;
            continue;
        }
        // A well-formed C1 control is shown whole, c2 85 as "\xc2\x85". Otherwise one byte is
        // shown and the next judged afresh: e2 41 shows only "\xe2", as 41 is a plain A.
        std::size_t bad = ok ? len : 1;
        for (std::size_t k = 0; k < bad; ++k) show(p[i + k]);
        i += bad;
    }
    return found;
}

}  // namespace felto_test
