#include "text.h"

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

}  // namespace felto_test
