// The platform query. The hardware-interface library is loaded only for the
// length of one query at start-up, in a helper process of its own
// (kivofunc_helper.cpp runs it there); what outlives it in felto is a heap
// copy of the capability document and the board identity read out of it.
#include "kivofunc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

#include "cjsonlib.h"
#include "utils.h"

void *hGetProcIDDLL = nullptr;
KivoIoTInitializeFn pKivoIoTInitialize = nullptr;
KivoIoTUninitializeFn pKivoIoTUninitialize = nullptr;
KivoIoTGetPFCapabilityStringFn pKivoIoTGetPFCapabilityString = nullptr;
KivoIoTMemFreeFn pKivoIoTMemFree = nullptr;
char *gCapability = nullptr;
KivoInfo kivoInfo = {};

namespace {

constexpr const char *kUnknown = "unknown";

// The cached copy of the document; kivo_get_capability alone fills it and
// gCapability is the same block. It lives at file scope rather than inside
// that function so that kivo_exit can forget it together with the block it
// frees: a later query must fetch anew, not hand back freed memory.
char *IotPFIDataJsonStr = nullptr;

// Owns a parsed document, so that every way out of a lookup deletes it.
class JsonTree {
public:
    JsonTree(const CJsonApi &json, const char *text) : json_(json), root_(json.Parse(text)) {}
    ~JsonTree() { json_.Delete(root_); }
    JsonTree(const JsonTree &) = delete;
    JsonTree &operator=(const JsonTree &) = delete;
    const cJSON *root() const { return root_; }

private:
    const CJsonApi &json_;
    cJSON *root_;
};

using BoardField = std::array<char, kBoardFieldSize>;

// An item's low byte holds its one type (cJSON_Object, cJSON_String, ...),
// the test cJSON's own cJSON_Is* functions make.
bool has_type(const cJSON *item, int type) { return item && (item->type & 0xFF) == type; }

// A member of an object, only when it has the expected type. cJSON's lookup
// ignores letter case in the member name and would walk an array's elements
// as if they were members, so the holder's type is checked first.
const cJSON *member_of_type(const CJsonApi &json, const cJSON *object, const char *name, int type) {
    if (!has_type(object, cJSON_Object)) return nullptr;
    const cJSON *item = json.GetObjectItem(object, name);
    return has_type(item, type) ? item : nullptr;
}

// The entry list: an array, or an object, whose members counting and
// indexing visit just as they visit an array's elements.
const cJSON *entry_list(const CJsonApi &json, const cJSON *platform) {
    if (!has_type(platform, cJSON_Object)) return nullptr;
    const cJSON *entries = json.GetObjectItem(platform, "e");
    return has_type(entries, cJSON_Array) || has_type(entries, cJSON_Object) ? entries : nullptr;
}

// A value that does not fit whole is not stored: the log must never show a
// cut name as if it were the board's full one.
void store_if_fits(BoardField &field, const char *text) {
    std::size_t len = std::strlen(text);
    if (len >= field.size()) return;
    std::memcpy(field.data(), text, len + 1);
}

// The field an entry named n fills, or null for any other name (byte-exact).
BoardField *identity_field_for(const char *n, KivoInfo &info) {
    if (std::strcmp(n, "Board manufacturer") == 0) return &info.manufacturer;
    if (std::strcmp(n, "Board name") == 0) return &info.board_name;
    return nullptr;
}

void read_identity_entry(const CJsonApi &json, const cJSON *entry, KivoInfo &info) {
    const cJSON *name = member_of_type(json, entry, "n", cJSON_String);
    if (!name || !name->valuestring) return;
    BoardField *field = identity_field_for(name->valuestring, info);
    if (!field) return;
    const cJSON *value = member_of_type(json, entry, "sv", cJSON_String);
    if (value && value->valuestring) store_if_fits(*field, value->valuestring);
}

template <typename Fn>
bool resolve_export(Fn &slot, const char *name) {
    slot = reinterpret_cast<Fn>(GetLibFnAddress(hGetProcIDDLL, name));
    return slot != nullptr;
}

// The library's text, duplicated onto the heap and handed back at once. The
// copy goes to felto before the library is called again, so that a library
// that fails on its way out costs nothing of what it already gave.
char *fetch_document_copy() {
    char *text = pKivoIoTGetPFCapabilityString();
    if (!text) return nullptr;
    char *copy = ::strdup(text);
    if (copy) kivo_hand_over_document(copy, std::strlen(copy));
    pKivoIoTMemFree(text);
    return copy;
}

}  // namespace

void *OpenLib(const char *path) {
    return path ? ::dlopen(path, RTLD_LAZY) : nullptr;
}

int CloseLib(void *handle) {
    return handle ? ::dlclose(handle) : -1;
}

void *GetLibFnAddress(void *handle, const char *name) {
    return handle && name ? ::dlsym(handle, name) : nullptr;
}

int kivo_load() {
    hGetProcIDDLL = OpenLib(kKivoLibraryName);
    if (!hGetProcIDDLL) {
        debugprint("could not load the dynamic library\n");
        return 0;
    }
    // Stops at the first missing export; kivo_unload releases what was got.
    if (!resolve_export(pKivoIoTInitialize, "KivoIoTInitialize") ||
        !resolve_export(pKivoIoTUninitialize, "KivoIoTUninitialize") ||
        !resolve_export(pKivoIoTGetPFCapabilityString, "KivoIoTGetPFCapabilityString") ||
        !resolve_export(pKivoIoTMemFree, "KivoIoTMemFree")) {
        debugprint("could not locate the function\n");
        return 0;
    }
    debugprint("load KivoIoT\n");
    return 1;
}

char *kivo_get_capability() {
    if (!pKivoIoTInitialize || !pKivoIoTUninitialize || !pKivoIoTGetPFCapabilityString || !pKivoIoTMemFree)
        return IotPFIDataJsonStr;
    // A library that did not initialise is not called again, not even to
    // uninitialise it here.
    if (pKivoIoTInitialize() != 0) return IotPFIDataJsonStr;
    if (!IotPFIDataJsonStr) IotPFIDataJsonStr = fetch_document_copy();
    pKivoIoTUninitialize();
    return IotPFIDataJsonStr;
}

int kivo_unload() {
    int result = -1;
    if (pKivoIoTUninitialize && pKivoIoTUninitialize() == 0) result = 0;
    pKivoIoTInitialize = nullptr;
    pKivoIoTUninitialize = nullptr;
    pKivoIoTGetPFCapabilityString = nullptr;
    pKivoIoTMemFree = nullptr;
    if (hGetProcIDDLL) {
        CloseLib(hGetProcIDDLL);
        // Forgotten with the close, so a second unload cannot close it again.
        hGetProcIDDLL = nullptr;
        debugprint("unload KivoIoT\n");
        result = 0;
    }
    return result;
}

int kivo_entry() {
    store_if_fits(kivoInfo.manufacturer, kUnknown);
    store_if_fits(kivoInfo.board_name, kUnknown);
    kivo_query_in_helper();
    return gCapability ? 1 : 0;
}

void kivo_query_in_process() {
    if (kivo_load() == 1) {
        gCapability = kivo_get_capability();
        if (gCapability) {
            parse_capability(gCapability, kivoInfo);
            kivo_hand_over_identity();
            debugprint("manufacturer = %s\n", kivoInfo.manufacturer.data());
            debugprint("board name = %s\n", kivoInfo.board_name.data());
            kivo_unload();
            return;
        }
        debugprint("PFCapability = NULL\n");
    }
    kivo_unload();
}

void kivo_exit() {
    if (IotPFIDataJsonStr == gCapability) IotPFIDataJsonStr = nullptr;
    std::free(gCapability);
    gCapability = nullptr;
}

// cJSON is loaded for this parse alone (in felto's flow, only ever in the
// helper, so that felto itself never maps it). A library that cannot be loaded
// leaves the record as an unreadable document does. The entries are walked
// along cJSON's own list rather than fetched by index: fetching by index
// walks the list from its head each time, which makes a long document
// quadratic. Order and result are the same.
void parse_capability(const char *text, KivoInfo &info) {
    if (!text) return;
    CJsonLibrary cjson;
    const CJsonApi *json = cjson.api();
    if (!json) return;
    JsonTree tree(*json, text);
    const cJSON *platform = member_of_type(*json, tree.root(), "Platform Information", cJSON_Object);
    const cJSON *entries = entry_list(*json, platform);
    if (!entries) return;
    for (const cJSON *entry = entries->child; entry; entry = entry->next) read_identity_entry(*json, entry, info);
}

void get_board_name(char *out) {
    if (out) std::snprintf(out, kBoardFieldSize, "%s", kivoInfo.board_name.data());
}

void get_manufacturer(char *out) {
    if (out) std::snprintf(out, kBoardFieldSize, "%s", kivoInfo.manufacturer.data());
}

void generate_kivo_jsonfile(const char *path) {
    if (!gCapability) {
        debugprint("Capability is null, can not create json file\n");
        return;
    }
    // The mode is set on the file written, before it takes the name: a
    // second change through the name could reach another file.
    if (path && write_buffer_to_file_as_public(path, gCapability) == 1) {
        debugprint("write %s ok\n", path);
        return;
    }
    debugprint("write %s fail\n", path ? path : "");
}
