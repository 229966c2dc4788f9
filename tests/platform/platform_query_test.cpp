// The query's calls into the hardware library and the copy of the document
// it keeps, with the library's exports replaced by recording fakes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "felto.h"
#include "kivofunc.h"

namespace {

// A library whose exports record each call. It spoils and frees the text it
// handed out when that text is given back, as a real one may.
struct FakeLibrary {
    std::vector<std::string> calls;
    int initialize_result = 0;
    int uninitialize_result = 0;
    const char *document = R"({"Platform Information":{"e":[]}})";
    char *handed_out = nullptr;
};
FakeLibrary fake;

int fake_initialize() {
    fake.calls.push_back("Initialize");
    return fake.initialize_result;
}
int fake_uninitialize() {
    fake.calls.push_back("Uninitialize");
    return fake.uninitialize_result;
}
char *fake_get_capability() {
    fake.calls.push_back("GetPFCapabilityString");
    fake.handed_out = fake.document ? ::strdup(fake.document) : nullptr;
    return fake.handed_out;
}
void fake_mem_free(void *text) {
    if (!text || text != fake.handed_out) {
        fake.calls.push_back("MemFree(not the document)");
        return;
    }
    fake.calls.push_back("MemFree");
    std::memset(text, 'X', std::strlen(static_cast<char *>(text)));
    std::free(text);
    fake.handed_out = nullptr;
}

void install_fake_exports() {
    pKivoIoTInitialize = fake_initialize;
    pKivoIoTUninitialize = fake_uninitialize;
    pKivoIoTGetPFCapabilityString = fake_get_capability;
    pKivoIoTMemFree = fake_mem_free;
}

bool all_exports_cleared() {
    return !pKivoIoTInitialize && !pKivoIoTUninitialize && !pKivoIoTGetPFCapabilityString && !pKivoIoTMemFree;
}

using Calls = std::vector<std::string>;

class CapabilityQuery : public testing::Test {
protected:
    void SetUp() override {
        fake = FakeLibrary{};
        install_fake_exports();
        hGetProcIDDLL = nullptr;
    }
    void TearDown() override {
        kivo_exit();
        kivo_unload();
        gDebugEn = 0;
    }
    // As start-up does it: the result becomes gCapability, which kivo_exit frees.
    const char *query() {
        gCapability = kivo_get_capability();
        return gCapability;
    }
};

// What the library does differently from the fake's defaults, what the
// query gives, and the calls it made.
struct QueryCase {
    const char *label;
    void (*library)();        // changes the fake before the query; null: as it is
    bool gives_the_document;  // else no document (null)
    Calls expected_calls;
};

void PrintTo(const QueryCase &c, std::ostream *os) { *os << c.label; }

class Query : public CapabilityQuery, public testing::WithParamInterface<QueryCase> {};

TEST_P(Query, CallsTheLibraryInItsOrderAndKeepsACopy) {
    const QueryCase &c = GetParam();
    if (c.library) c.library();
    const char *doc = query();
    EXPECT_EQ(fake.calls, c.expected_calls);
    if (!c.gives_the_document) {
        EXPECT_EQ(doc, nullptr);
        return;
    }
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(doc, fake.document);  // the library's own text was spoiled on release
}

const QueryCase kQueryCases[] = {
    // A private copy of the document: the library spoils its own on release.
    {"keeps_a_private_copy_of_the_document",
     nullptr,
     true,
     {"Initialize", "GetPFCapabilityString", "MemFree", "Uninitialize"}},
    {"failed_initialisation_calls_nothing_more", [] { fake.initialize_result = -3; }, false, {"Initialize"}},
    // A null document is no document, and nothing is freed.
    {"null_document", [] { fake.document = nullptr; }, false, {"Initialize", "GetPFCapabilityString", "Uninitialize"}},
    {"without_resolved_exports_nothing_is_called", [] { pKivoIoTMemFree = nullptr; }, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Library, Query, testing::ValuesIn(kQueryCases),
                         [](const testing::TestParamInfo<QueryCase> &info) { return std::string(info.param.label); });

struct UnloadCase {
    const char *label;
    bool uninitialize_resolved;
    int uninitialize_result;
    bool library_open;
    int expected;
    Calls expected_calls;
};

void PrintTo(const UnloadCase &c, std::ostream *os) { *os << c.label; }

class Unload : public CapabilityQuery, public testing::WithParamInterface<UnloadCase> {};

TEST_P(Unload, UninitialisesClosesAndClearsEverything) {
    const UnloadCase &c = GetParam();
    if (!c.uninitialize_resolved) pKivoIoTUninitialize = nullptr;
    fake.uninitialize_result = c.uninitialize_result;
    // The program's own handle: a real one that closing does no harm to.
    if (c.library_open) hGetProcIDDLL = ::dlopen(nullptr, RTLD_LAZY);
    gDebugEn = 1;
    int result = 0;
    std::string err = felto_test::capture_output([&] { result = kivo_unload(); }).err;

    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(fake.calls, c.expected_calls);
    EXPECT_EQ(err, c.library_open ? "unload KivoIoT\n" : "");
    EXPECT_TRUE(all_exports_cleared());
    EXPECT_EQ(hGetProcIDDLL, nullptr);

    // Nothing is left to release a second time.
    fake.calls.clear();
    EXPECT_EQ(felto_test::capture_output([&] { result = kivo_unload(); }).err, "");
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(fake.calls.empty());
}

const UnloadCase kUnloadCases[] = {
    {"nothing_loaded", false, 0, false, -1, {}},
    {"uninitialised", true, 0, false, 0, {"Uninitialize"}},
    {"uninitialise_failed", true, 5, false, -1, {"Uninitialize"}},
    {"closed_after_failed_uninitialise", true, 5, true, 0, {"Uninitialize"}},
    {"closed_without_uninitialise", false, 0, true, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(States, Unload, testing::ValuesIn(kUnloadCases),
                         [](const testing::TestParamInfo<UnloadCase> &info) { return std::string(info.param.label); });

}  // namespace
