// Loading cJSON for one use. The library is opened with every symbol bound
// at once, so that whatever is missing shows here and not in the middle of
// a parse, and local to itself, so that nothing else binds to it and keeps
// it loaded after its close.
#include "cjsonlib.h"

#include <dlfcn.h>

#include "utils.h"

#ifndef FELTO_CJSON_SONAME
#error "FELTO_CJSON_SONAME must name cJSON's run-time library (the build reads it from the library)"
#endif

namespace {

template <typename Fn>
bool resolve(void *handle, Fn &slot, const char *name) {
    slot = reinterpret_cast<Fn>(::dlsym(handle, name));
    return slot != nullptr;
}

bool resolve_all(void *handle, CJsonApi &api) {
    return resolve(handle, api.Parse, "cJSON_Parse") && resolve(handle, api.GetObjectItem, "cJSON_GetObjectItem") &&
           resolve(handle, api.Delete, "cJSON_Delete");
}

}  // namespace

const char *cjson_runtime_name() { return FELTO_CJSON_SONAME; }

CJsonLibrary::CJsonLibrary(const char *file) : handle_(::dlopen(file, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ && resolve_all(handle_, api_)) return;
    const char *why = ::dlerror();
    debugprint("could not load the JSON library %s: %s\n", file, why ? why : "unknown error");
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
}

CJsonLibrary::~CJsonLibrary() {
    if (handle_) ::dlclose(handle_);
}
