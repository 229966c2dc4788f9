// Text for people: an error number's words, and text from outside made safe.
//
// Invariant: text from outside (a board name, a configuration value, a
// program name, the hardware library's own lines) leaves felto as valid
// UTF-8 with no control character in it. Well-formed UTF-8 passes unchanged;
// a C0 control, DEL, a C1 control (U+0080-U+009F, as UTF-8 or as a raw byte)
// and every byte that is not part of a well-formed sequence are written as
// "\xNN" of their bytes. So no such text can end a line, forge a journal
// priority or a notification, reach a terminal as a control sequence, or
// make a service manager refuse a status line that is not UTF-8.
#include <cstring>

#include "utils.h"

namespace {

// The length of the well-formed UTF-8 sequence that starts at p (len bytes
// left), or 0 when none does: no overlong form, no surrogate, nothing above
// U+10FFFF, and nothing cut short.
std::size_t utf8_sequence(const unsigned char *p, std::size_t len) {
    unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (len < n || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return n;
}

bool is_control(const unsigned char *p, std::size_t n) {
    if (n == 1) return p[0] < 0x20 || p[0] == 0x7f;
    return n == 2 && p[0] == 0xc2 && p[1] <= 0x9f;  // C1: U+0080-U+009F
}

}  // namespace

// A number without a text of its own reads as perror writes it; the digits
// are made by hand, so that a forked child may call this before its exec.
const char *error_text(int err) {
    if (const char *text = strerrordesc_np(err)) return text;
    static char unknown[32] = "Unknown error ";
    constexpr std::size_t kLead = sizeof "Unknown error " - 1;
    char digits[12];
    std::size_t n = 0;
    unsigned value = err < 0 ? 0u - static_cast<unsigned>(err) : static_cast<unsigned>(err);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::size_t pos = kLead;
    if (err < 0) unknown[pos++] = '-';
    while (n > 0) unknown[pos++] = digits[--n];
    unknown[pos] = '\0';
    return unknown;
}

std::size_t make_text_safe(char *out, std::size_t size, const char *text, std::size_t len) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    std::size_t used = 0;
    for (std::size_t i = 0; i < len;) {
        std::size_t n = utf8_sequence(bytes + i, len - i);
        if (n > 0 && !is_control(bytes + i, n)) {
            if (used + n > size) break;
            std::memcpy(out + used, bytes + i, n);
            used += n;
            i += n;
            continue;
        }
        if (n == 0) n = 1;  // a byte of no sequence is escaped alone
        if (used + 4 * n > size) break;
        for (std::size_t k = 0; k < n; ++k, ++i) {
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = kHex[bytes[i] >> 4];
            out[used++] = kHex[bytes[i] & 0xf];
        }
    }
    return used;
}
