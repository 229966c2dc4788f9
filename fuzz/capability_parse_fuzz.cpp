// libFuzzer harness for parse_capability: arbitrary bytes as the capability
// document. Besides the sanitizers it checks what must hold for any input:
// both identity fields stay terminated inside their 100 bytes, a document
// that is not JSON leaves the record exactly as it was, and a field that
// changed holds a text that appears in the document.
//
// Each parse loads cJSON through the same path as the service, by its
// run-time name. The harness holds one load of its own for the whole run, so
// that those loads find the library in place: unmapping and mapping it again
// for every input would cost most of the run. The tests cover the release.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cjsonlib.h"
#include "kivofunc.h"

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "capability_parse_fuzz: %s\n", what);
    std::abort();
}

void fill_sentinel(KivoInfo &info) {
    info.board_name.fill('\0');
    info.manufacturer.fill('\0');
    std::memcpy(info.board_name.data(), "sentinel-board", 15);
    std::memcpy(info.manufacturer.data(), "sentinel-maker", 15);
}

bool terminated(const std::array<char, kBoardFieldSize> &field) {
    return std::memchr(field.data(), '\0', field.size()) != nullptr;
}

// A value read out of the document came from one of its strings; JSON
// escapes aside, its first bytes appear in the text. Only plain ASCII values
// without escapes are checked, which is most of what the fuzzer finds.
bool plausibly_from(const std::string &doc, const char *value) {
    // Any escape in the document (such as \u0070 for "p") can put bytes in a
    // value that its text does not hold literally.
    if (doc.find('\\') != std::string::npos) return true;
    for (const char *p = value; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7e || *p == '"' ||
            *p == '\\' || *p == '/')
            return true;
    return doc.find(value) != std::string::npos;
}

const CJsonApi &held_cjson() {
    static CJsonLibrary library;
    if (!library.api()) fail("cJSON could not be loaded");
    return *library.api();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    held_cjson();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string doc(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
    KivoInfo info;
    fill_sentinel(info);
    parse_capability(doc.c_str(), info);

    if (!terminated(info.board_name) || !terminated(info.manufacturer)) fail("identity field unterminated");

    KivoInfo before;
    fill_sentinel(before);
    bool board_changed = info.board_name != before.board_name;
    bool maker_changed = info.manufacturer != before.manufacturer;
    if (board_changed || maker_changed) {
        const CJsonApi &json = held_cjson();
        cJSON *root = json.Parse(doc.c_str());
        bool is_json = root != nullptr;
        json.Delete(root);
        if (!is_json) fail("a document that is not JSON changed the record");
    }
    if (board_changed && !plausibly_from(doc, info.board_name.data())) fail("board name not from the document");
    if (maker_changed && !plausibly_from(doc, info.manufacturer.data())) fail("manufacturer not from the document");
    return 0;
}
