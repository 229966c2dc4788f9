// Reading felto's output in the tests: its lines, counted, in order, or
// matched against the patterns every line must fit.
#pragma once

#include <string>
#include <vector>

namespace felto_test {

std::vector<std::string> split_lines(const std::string &text);  // a last line without "\n" counts
std::vector<std::string> split_words(const std::string &text);  // at runs of blanks and newlines
int count_lines(const std::string &text, const std::string &line);  // lines equal to line exactly
// True when want appears among the lines of text in this order (other lines
// may come between).
bool lines_in_order(const std::string &text, const std::vector<std::string> &want);
// Lines of text that match none of the patterns (ECMAScript regex, whole line).
std::vector<std::string> unexpected_lines(const std::string &text, const std::vector<std::string> &patterns);
bool starts_with(const std::string &text, const std::string &prefix);
// What in text is not safe text, each byte as "\xNN": a control character
// (C0 but the line feeds, DEL, C1 as UTF-8) and every byte of no well-formed
// UTF-8 sequence. "" when text is valid UTF-8 without controls.
std::string unsafe_text_in(const std::string &text);

}  // namespace felto_test
