// cJSON, loaded for the length of one use and released after it. felto
// compiles against cJSON's header but does not link the library: it parses
// one document at start-up, in the helper process that runs the hardware
// library's query, and a linked library would stay mapped and relocated in
// felto for the life of the process.
#pragma once

#include <cjson/cJSON.h>

// The cJSON functions felto calls, resolved from the loaded library. Their
// types come from the header, so a mismatch is a compile error.
struct CJsonApi {
    decltype(&cJSON_Parse) Parse;
    decltype(&cJSON_GetObjectItem) GetObjectItem;
    decltype(&cJSON_Delete) Delete;
};

// The name the library is loaded by: its soname, taken at build time from
// the library the build compiled against.
const char *cjson_runtime_name();

// One load of the library: the constructor loads it and resolves the table,
// the destructor releases it. A library that cannot be loaded, or lacks one
// of the functions, is logged through debugprint and leaves no table.
class CJsonLibrary {
public:
    // file: the library's name or path; its run-time name unless a test
    // asks for another.
    explicit CJsonLibrary(const char *file = cjson_runtime_name());
    ~CJsonLibrary();
    CJsonLibrary(const CJsonLibrary &) = delete;
    CJsonLibrary &operator=(const CJsonLibrary &) = delete;

    // The resolved functions, or null when the library is not usable.
    const CJsonApi *api() const { return handle_ ? &api_ : nullptr; }

private:
    void *handle_ = nullptr;
    CJsonApi api_{};
};

