// cJSON loaded for one use: the owner loads the library by its run-time
// name, resolves what felto calls, and releases it again; a library that is
// missing, or is not cJSON, leaves no table and a message.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "cjsonlib.h"
#include "capture.h"
#include "felto_run.h"
#include "felto.h"
#include "kivofunc.h"

namespace {

// Whether the loader has this library loaded now (asks without loading it).
bool loaded(const std::string &file) {
    void *handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

class CJsonLoading : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(loaded(cjson_runtime_name())) << "the test program itself holds cJSON"; }
    void TearDown() override { gDebugEn = 0; }
};

TEST_F(CJsonLoading, LoadsByItsRunTimeNameForTheOwnersLifeOnly) {
    {
        CJsonLibrary cjson;
        const CJsonApi *json = cjson.api();
        ASSERT_NE(json, nullptr) << "could not load " << cjson_runtime_name();
        EXPECT_TRUE(loaded(cjson_runtime_name()));
        cJSON *root = json->Parse(R"({"Platform Information":{"e":[]}})");
        ASSERT_NE(root, nullptr);
        EXPECT_NE(json->GetObjectItem(root, "platform INFORMATION"), nullptr);
        json->Delete(root);
    }
    EXPECT_FALSE(loaded(cjson_runtime_name()));
}

TEST_F(CJsonLoading, AParseLoadsItAndReleasesItAgain) {
    KivoInfo info{};
    parse_capability(R"({"Platform Information":{"e":[{"n":"Board name","sv":"KX-310"}]}})", info);
    EXPECT_STREQ(info.board_name.data(), "KX-310");
    EXPECT_FALSE(loaded(cjson_runtime_name()));
}

struct UnusableCase {
    const char *label;
    std::string file;
    const char *reason;  // part of the loader's own account
};

void PrintTo(const UnusableCase &c, std::ostream *os) { *os << c.label; }

class UnusableLibrary : public CJsonLoading, public testing::WithParamInterface<UnusableCase> {};

// Nothing to use and nothing left loaded; the reason is logged with DebugEn
// and only then.
TEST_P(UnusableLibrary, LeavesNoTableAndIsReported) {
    const UnusableCase &c = GetParam();
    for (int debug : {1, 0}) {
        gDebugEn = debug;
        std::string err = felto_test::capture_output([&] {
                              CJsonLibrary cjson(c.file.c_str());
                              EXPECT_EQ(cjson.api(), nullptr);
                          }).err;
        EXPECT_FALSE(loaded(c.file));
        if (debug == 0) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(err.rfind("could not load the JSON library " + c.file + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

const UnusableCase kUnusable[] = {
    {"missing", "libcjson.so.999", "cannot open shared object file"},
    // A library that loads but lacks the functions: the stand-in hardware one.
    {"not_cjson", felto_test::stub_dir() + "/libKivoIoT.so", "cJSON_Parse"},
};

INSTANTIATE_TEST_SUITE_P(Libraries, UnusableLibrary, testing::ValuesIn(kUnusable),
                         [](const testing::TestParamInfo<UnusableCase> &i) { return std::string(i.param.label); });

}  // namespace
