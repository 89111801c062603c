// A host that has jsoncpp of its own: it links the system's libjsoncpp.so
// and exports (-rdynamic) a definition of its own of a Json::Value
// constructor that the document's fields are made with. The library's
// document is the library's still: its jsoncpp is inside it, hidden, and
// nothing of the host's binds in its place.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <json/value.h>

#include <atomic>
#include <string>

#include "workstation.h"

namespace {
std::atomic<int> g_hostConstructions{0};
}

// The host's own: every string made from a range reads "?".
Json::Value::Value(const char*, const char*) : Json::Value("?") { ++g_hostConstructions; }

namespace tolvar::test {
namespace {

const std::string kRecord = "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|";

TEST(OwnJsoncppHost, TheLibrarysDocumentIsItsOwn) {
    // The host's definition is the one the process's symbol search finds.
    ASSERT_NE(dlsym(RTLD_DEFAULT, "_ZN4Json5ValueC1EPKcS2_"), nullptr);
    Json::Value probe(kRecord.data(), kRecord.data() + 6);
    ASSERT_EQ(g_hostConstructions.load(), 1) << "the host's constructor is not its own";

    Workstation ws;
    ws.InstallDrivers({1});
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, 0) << read.document;
    EXPECT_NE(read.document.find("\"Name\":\"NAME\""), std::string::npos) << read.document;
    EXPECT_NE(read.document.find("\"IDNum\":\"ID1\""), std::string::npos) << read.document;
    EXPECT_EQ(g_hostConstructions.load(), 1) << "the library made its document with the host's jsoncpp";
}

}  // namespace
}  // namespace tolvar::test
