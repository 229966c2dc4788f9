#include "ReadINI.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils.h"

namespace {

constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);
// GetCurrentPath reads at most this much of the command line.
constexpr std::size_t kCmdlineReadSize = 256;

// The error of the last lookup that failed to read its file; see
// GetIniLastError.
int gLastError = 0;

// An open that failed because the file is not there or may not be read: the
// answer "have no such file" gives. Any other failure (no memory, no
// descriptor left, an I/O error) says nothing about the file.
bool is_absent_or_refused(int err) {
    switch (err) {
        case ENOENT: case ENOTDIR: case ELOOP: case ENAMETOOLONG:
        case EACCES: case EPERM: case ENXIO: case ENODEV: case EISDIR:
            return true;
        default:
            return false;
    }
}

// The file of one lookup, read a byte at a time through a small buffer of
// its own (no stdio, no heap). Only a regular file is read: anything else (a
// directory, a FIFO that would wait for a writer for ever, a link to
// /dev/zero that never ends) counts as a file that cannot be opened. The open
// never blocks, and the type is checked on the descriptor that is then read,
// so nothing can be swapped in between. A call that fails for any other
// reason is recorded in gLastError: the file was there but was not read to
// its end, which is never the same as a key it does not hold.
class FileReader {
public:
    static constexpr int kEnd = -1;

    explicit FileReader(const char *path) {
        gLastError = 0;
        if (!path) return;
        fd_.reset(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd_) {
            if (!is_absent_or_refused(errno)) fail(errno);
            return;
        }
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0) {
            fail(errno);
            fd_.reset();
        } else if (!S_ISREG(st.st_mode)) {
            fd_.reset();
        }
    }
    // Opened and regular: the lookup scans it. Neither, and not failed: the
    // file is absent or refused.
    bool is_open() const { return static_cast<bool>(fd_); }
    // The next byte, or kEnd at the end of the file or on a read error.
    int next() {
        if (pos_ == len_ && !refill()) return kEnd;
        return static_cast<unsigned char>(buf_[pos_++]);
    }
    bool failed() const { return gLastError != 0; }

private:
    void fail(int err) { gLastError = err; }
    // A UTF-8 byte-order mark at the very start of the file (editors on
    // other systems write one) is no part of the first line.
    bool refill() {
        ssize_t n;
        do {
            n = ::read(fd_.get(), buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) fail(errno);
        len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        pos_ = first_ && len_ >= 3 && std::memcmp(buf_, "\xef\xbb\xbf", 3) == 0 ? 3 : 0;
        first_ = false;
        return len_ > pos_;
    }

    UniqueFd fd_;
    char buf_[512];
    std::size_t pos_ = 0, len_ = 0;
    bool first_ = true;
};

// One line as the rules see it: everything before its first ";" (or NUL,
// where a C string would end). Only the first kIniLineBufferSize - 1 bytes
// are kept; length and the "=" position count the whole line, so a line that
// did not fit is known to be cut and is never mistaken for a whole one.
struct Line {
    char text[kIniLineBufferSize];
    std::size_t kept = 0;
    std::size_t length = 0;
    std::size_t equals = kNoPosition;
    bool ended = false;  // a ";" or NUL was seen: the rest is comment

    void add(char c) {
        if (ended) return;
        if (c == ';' || c == '\0') {
            ended = true;
            return;
        }
        if (c == '=' && equals == kNoPosition) equals = length;
        if (kept < sizeof text - 1) text[kept++] = c;
        ++length;
    }
    void reset() {
        kept = length = 0;
        equals = kNoPosition;
        ended = false;
    }
    bool cut() const { return length > kept; }
};

enum class LookupOutcome { Missing, Found, FoundButCut };

struct Lookup {
    LookupOutcome outcome = LookupOutcome::Missing;
    const char *value = nullptr;  // inside the line; valid for Found
    std::size_t value_length = 0;
    std::size_t line_length = 0;
};

bool starts_with(const char *text, std::size_t len, const char *prefix) {
    std::size_t n = std::strlen(prefix);
    return len >= n && std::memcmp(text, prefix, n) == 0;
}

// Applies the rules to one finished line. Returns true when the key's line
// has been found (whole or cut).
bool process_line(const Line &line, const char *header, const char *key, bool &in_section, Lookup &out) {
    if (line.equals != kNoPosition && in_section) {
        std::size_t key_length = std::strlen(key);
        bool name_matches = line.equals < line.kept && line.equals == key_length &&
                            std::memcmp(line.text, key, key_length) == 0;
        if (!name_matches || starts_with(line.text, line.kept, "#") || starts_with(line.text, line.kept, "//"))
            return false;
        out.outcome = line.cut() ? LookupOutcome::FoundButCut : LookupOutcome::Found;
        out.value = line.text + line.equals + 1;
        out.value_length = line.length - line.equals - 1;
        out.line_length = line.length;
        return true;
    }
    if (starts_with(line.text, line.kept, header)) in_section = true;
    return false;
}

// Scans the open file one byte at a time for key under header.
Lookup find_key(FileReader &file, const char *header, const char *key, Line &line) {
    Lookup result;
    bool in_section = false;
    line.reset();
    for (;;) {
        int c = file.next();
        if (c == FileReader::kEnd) {
            if (file.failed()) return Lookup{};  // a read error ends the scan
            process_line(line, header, key, in_section, result);
            return result;
        }
        if (c == '\r') continue;
        if (c == '\n') {
            if (process_line(line, header, key, in_section, result)) return result;
            line.reset();
            continue;
        }
        line.add(static_cast<char>(c));
    }
}

void report_buffer(std::size_t have, std::size_t need) {
    output_printf(OutputStream::Err, Severity::Warning, "buffer is not enough, bufferSize=%lu, require=%lu\n",
                  static_cast<unsigned long>(have), static_cast<unsigned long>(need));
}

void report_missing_file() {
    output_printf(OutputStream::Err, Severity::Warning, "have no such file \n");
}

char *apply_default(char *buf, std::size_t size, const char *def) {
    if (!def || !buf || size == 0) return nullptr;
    std::strncpy(buf, def, size - 1);
    buf[size - 1] = '\0';
    return buf;
}

// Builds "[" + title + "]" into header; false (with the message) if it does not fit.
bool make_header(char *header, std::size_t size, const char *title, bool report) {
    std::size_t need = std::strlen(title) + 3;
    if (need > size) {
        if (report) report_buffer(size, need);
        return false;
    }
    std::snprintf(header, size, "[%s]", title);
    return true;
}

// The decimal parse of the whole-number lookups. It is done in 64 bits and
// narrowed to int (its low 32 bits) with no range test on every architecture:
// a 32-bit long would saturate out-of-range values instead, and felto.ini
// must mean the same on every board.
int parse_decimal_int(const char *text, char **end) {
    long long value = std::strtoll(text, end, 10);
    return static_cast<int>(value);
}

}  // namespace

char *GetIniKeyStringDef(const char *title, const char *key, const char *filename, char *buf, std::size_t size,
                         const char *def) {
    FileReader file(filename);
    if (!file.is_open()) {
        if (!file.failed()) report_missing_file();
        return apply_default(buf, size, def);
    }
    char header[kIniHeaderBufferSize];
    if (!title || !key || !make_header(header, sizeof header, title, true)) return apply_default(buf, size, def);

    Line line;
    Lookup found = find_key(file, header, key, line);
    if (found.outcome == LookupOutcome::Missing) return apply_default(buf, size, def);
    if (found.value_length + 1 > size) {
        report_buffer(size, found.value_length + 1);
        return apply_default(buf, size, def);
    }
    if (found.outcome == LookupOutcome::FoundButCut) {
        // The value would fit the caller, but the line overran the line buffer.
        report_buffer(kIniLineBufferSize, found.line_length + 1);
        return apply_default(buf, size, def);
    }
    std::memcpy(buf, found.value, found.value_length);
    buf[found.value_length] = '\0';
    return buf;
}

int GetIniKeyIntDef(const char *title, const char *key, const char *filename, int def) {
    char scratch[kIniLineBufferSize];
    const char *text = GetIniKeyStringDef(title, key, filename, scratch, sizeof scratch, nullptr);
    if (!text) return def;
    char *end = nullptr;
    int value = parse_decimal_int(text, &end);
    return end == text ? def : value;
}

double GetIniKeyDoubleDef(const char *title, const char *key, const char *filename, double def) {
    char scratch[kIniLineBufferSize];
    const char *text = GetIniKeyStringDef(title, key, filename, scratch, sizeof scratch, nullptr);
    if (!text) return def;
    char *end = nullptr;
    double value = std::strtod(text, &end);
    return end == text ? def : value;
}

int GetIniKeyInt(const char *title, const char *key, const char *filename) {
    char scratch[kIniLineBufferSize];
    const char *text = GetIniKeyStringDef(title, key, filename, scratch, sizeof scratch, "0");
    return parse_decimal_int(text, nullptr);
}

namespace {
char tmpstr[kIniLineBufferSize];
}

char *GetIniKeyString(const char *title, const char *key, const char *filename) {
    tmpstr[0] = '\0';
    FileReader file(filename);
    if (!file.is_open()) {
        if (!file.failed()) output_printf(OutputStream::Out, Severity::Warning, "have   no   such   file \n");
        return tmpstr;
    }
    if (!title || !key || !make_header(tmpstr, sizeof tmpstr, title, false)) {
        tmpstr[0] = '\0';
        return tmpstr;
    }
    Line line;
    Lookup found = find_key(file, tmpstr, key, line);
    tmpstr[0] = '\0';
    if (found.outcome == LookupOutcome::FoundButCut) report_buffer(kIniLineBufferSize, found.line_length + 1);
    if (found.outcome == LookupOutcome::Found) {  // a value from a whole line always fits
        std::memcpy(tmpstr, found.value, found.value_length);
        tmpstr[found.value_length] = '\0';
    }
    return tmpstr;
}

int GetIniLastError() { return gLastError; }

int GetCurrentPath(char *buf, const char *name) {
    if (!buf || !name) return -1;
    std::memset(buf, 0, kPathBufferSize);
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/%d/cmdline", static_cast<int>(::getpid()));
    int fd = ::open(proc, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, buf, kCmdlineReadSize);
    ::close(fd);
    if (n <= 0) {
        buf[0] = '\0';
        return -1;
    }
    // The first word must end inside what was read, hold a "/", and leave
    // room for name after that "/"; otherwise the result is refused.
    std::size_t word = strnlen(buf, static_cast<std::size_t>(n));
    const char *slash = word < static_cast<std::size_t>(n) ? static_cast<const char *>(memrchr(buf, '/', word)) : nullptr;
    std::size_t dir_length = slash ? static_cast<std::size_t>(slash - buf) + 1 : 0;
    std::size_t name_length = std::strlen(name);
    if (!slash || dir_length + name_length + 1 > kPathBufferSize) {
        std::memset(buf, 0, kPathBufferSize);
        return -1;
    }
    std::memcpy(buf + dir_length, name, name_length + 1);
    std::memset(buf + dir_length + name_length, 0, kPathBufferSize - dir_length - name_length);
    return 0;
}
