// libFuzzer harness for the INI lookups: arbitrary file content, section,
// key and destination capacity (1 to 1,024 bytes) go through every lookup.
//
// Besides the sanitizers, each result is checked against a small reference
// model of the line rules, written here from the rules themselves and not
// from the reader's code. The model covers files whose lines fit the
// 1,023-byte line buffer; longer lines are checked for memory safety and
// termination only, since how an overlong line is refused is the reader's
// own choice.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ReadINI.h"

namespace {

// The file under test lives in memory (a memfd), reached through its
// /proc/self/fd path: every lookup opens and reads it as the service does,
// without a disk write per input.
int gIniFd = -1;
std::string gIniPath;
// felto's stderr before libFuzzer sent it away (scripts/fuzz.sh passes
// -close_fd_mask=3: the reader reports refusals on fd 2, thousands of times a
// second); the harness's own findings are written here.
int gReportFd = STDERR_FILENO;

void write_content(const std::string &content) {
    if (::ftruncate(gIniFd, 0) != 0) std::abort();
    if (!content.empty() &&
        ::pwrite(gIniFd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
        std::abort();
}

struct ModelResult {
    bool trustworthy = true;          // false: a line overran the line buffer
    std::optional<std::string> value; // the first match, if any
};

// The line rules: CR dropped anywhere, LF or end of file ends a line, the
// line is cut at its first ";" (a NUL ends a C string the same way), the
// name is everything before the first "=", the section is entered by a line
// that starts with "[section]" and never left; a UTF-8 byte-order mark that
// opens the file is not part of its first line.
ModelResult model_lookup(const std::string &content, const std::string &section, const std::string &key,
                         std::size_t header_capacity) {
    ModelResult result;
    std::string header = "[" + section + "]";
    bool header_fits = section.size() + 3 <= header_capacity;
    bool in_section = false;
    std::vector<std::string> lines(1);
    std::string_view text = content;
    if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines.emplace_back();
            continue;
        }
        lines.back().push_back(c);
    }
    for (std::string line : lines) {
        std::size_t cut = line.find_first_of(std::string(";\0", 2));
        if (cut != std::string::npos) line.resize(cut);
        if (line.size() > kIniLineBufferSize - 1) {
            result.trustworthy = false;
            return result;
        }
        std::size_t eq = line.find('=');
        if (eq != std::string::npos && in_section) {
            bool commented = line.rfind("#", 0) == 0 || line.rfind("//", 0) == 0;
            if (!commented && line.compare(0, eq, key) == 0 && eq == key.size()) {
                result.value = line.substr(eq + 1);
                return result;
            }
            continue;
        }
        if (header_fits && line.rfind(header, 0) == 0) in_section = true;
    }
    return result;
}

bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

[[noreturn]] void fail(const char *what) {
    std::string line = std::string("ini_lookup_fuzz: ") + what + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(gReportFd, line.data(), line.size());
    std::abort();
}

void check_string_def(const std::string &content, const std::string &section, const std::string &key,
                      std::size_t capacity, const char *def) {
    // Exactly capacity bytes on the heap, so that one byte too many is caught.
    std::vector<char> storage(capacity, '\x7f');
    char *dst = storage.data();
    char *got = GetIniKeyStringDef(section.c_str(), key.c_str(), gIniPath.c_str(), dst, capacity, def);
    if (got && got != dst) fail("StringDef returned a pointer other than the destination");
    if (got && !std::memchr(dst, '\0', capacity)) fail("StringDef left the destination unterminated");

    ModelResult model = model_lookup(content, section, key, kIniHeaderBufferSize);
    if (!model.trustworthy) return;
    bool fits = model.value && model.value->size() + 1 <= capacity;
    if (fits) {
        if (!got || *model.value != dst) fail("StringDef value differs from the line rules");
    } else if (def) {
        std::string expect = std::string(def).substr(0, capacity - 1);
        if (!got || expect != dst) fail("StringDef did not fall back to the cut default");
    } else if (got) {
        fail("StringDef found a value the line rules do not give");
    } else if (std::string(storage.begin(), storage.end()) != std::string(capacity, '\x7f')) {
        fail("StringDef touched the destination although it found nothing");
    }
}

void check_numbers(const std::string &content, const std::string &section, const std::string &key, int int_def,
                   double double_def) {
    int got_int = GetIniKeyIntDef(section.c_str(), key.c_str(), gIniPath.c_str(), int_def);
    double got_double = GetIniKeyDoubleDef(section.c_str(), key.c_str(), gIniPath.c_str(), double_def);
    ModelResult model = model_lookup(content, section, key, kIniHeaderBufferSize);
    if (!model.trustworthy) return;
    int want_int = int_def;
    double want_double = double_def;
    if (model.value) {
        const char *text = model.value->c_str();
        char *end = nullptr;
        long long l = std::strtoll(text, &end, 10);  // 64 bits on every architecture
        if (end != text) want_int = static_cast<int>(l);
        double d = std::strtod(text, &end);
        if (end != text) want_double = d;
    }
    if (got_int != want_int) fail("IntDef differs from the decimal parse of the value");
    if (!same_double(got_double, want_double)) fail("DoubleDef differs from the parse of the value");
}

void check_string(const std::string &content, const std::string &section, const std::string &key) {
    const char *got = GetIniKeyString(section.c_str(), key.c_str(), gIniPath.c_str());
    if (!got) fail("GetIniKeyString returned null");
    std::size_t len = strnlen(got, kIniLineBufferSize);
    if (len >= kIniLineBufferSize) fail("GetIniKeyString result is unterminated");
    // Its header is built in the 1,024-byte result buffer, not the 512-byte one.
    ModelResult model = model_lookup(content, section, key, kIniLineBufferSize);
    if (!model.trustworthy) return;
    if (std::string(got) != model.value.value_or("")) fail("GetIniKeyString differs from the line rules");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gIniFd = ::memfd_create("felto-ini-fuzz", MFD_CLOEXEC);
    if (gIniFd < 0) std::abort();
    gIniPath = "/proc/self/fd/" + std::to_string(gIniFd);
    gReportFd = ::dup(STDERR_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(1, 1024);
    bool with_default = in.ConsumeBool();
    int int_def = in.ConsumeIntegral<int>();
    // Section names up to past the 512-byte header buffer; a NUL cuts them
    // as it would any C string.
    std::string section = in.ConsumeRandomLengthString(600).c_str();
    std::string key = in.ConsumeRandomLengthString(64).c_str();
    std::string def = in.ConsumeRandomLengthString(64).c_str();
    std::string content = in.ConsumeRemainingBytesAsString();

    write_content(content);
    check_string_def(content, section, key, capacity, with_default ? def.c_str() : nullptr);
    check_numbers(content, section, key, int_def, static_cast<double>(int_def) / 4);
    check_string(content, section, key);
    return 0;
}
