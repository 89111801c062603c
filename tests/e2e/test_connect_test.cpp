// The reader presence test through the real library and simulated drivers.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <thread>
#include <vector>

#include "workstation.h"

namespace tolvar::test {
namespace {

using Events = std::vector<std::string>;

struct PresenceCase {
    const char* name;
    std::vector<int> installed;
    std::vector<int> answers;  // iReadCardBas of slots 1..4
    int code;
    Events events;
};

Events Tried(int slot) {
    std::string n = std::to_string(slot);
    return {"load " + n, "iReadCardBas " + n + " 3", "free " + n};
}

Events Join(std::initializer_list<Events> parts) {
    Events all;
    for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.name; }

class PresenceTest : public ::testing::TestWithParam<PresenceCase> {
protected:
    Workstation ws;
};

TEST_P(PresenceTest, AnswersByCodeAloneAndLeavesNothingLoaded) {
    const PresenceCase& c = GetParam();
    ws.InstallDrivers(c.installed);
    for (int slot = 1; slot <= 4; ++slot) ws.SetAnswer(slot, "iReadCardBas", c.answers[slot - 1], "text");
    testing::internal::CaptureStdout();
    int code = ws.TestConnect();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(ws.TakeEvents(), c.events);
    // Nothing changed at the workstation: the same answer again.
    EXPECT_EQ(ws.TestConnect(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PresenceTest,
    ::testing::Values(
        PresenceCase{"ReaderOfSlot3", {1, 2, 3, 4}, {-11, -11, 0, 0}, 0,
                     Join({Tried(1), Tried(2), Tried(3)})},
        PresenceCase{"FailureOtherThanNoReaderCounts", {1, 2, 3, 4}, {-11, -5, 0, 0}, 0,
                     Join({Tried(1), Tried(2)})},
        PresenceCase{"Slot1Missing", {2, 3, 4}, {0, 0, 0, 0}, -998, {}},
        PresenceCase{"Slot3MissingAfterTwoNoReaders", {1, 2, 4}, {-11, -11, 0, 0}, -998,
                     Join({Tried(1), Tried(2)})},
        PresenceCase{"NoReaderAnywhere", {1, 2, 3, 4}, {-11, -11, -11, -11}, -997,
                     Join({Tried(1), Tried(2), Tried(3), Tried(4)})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PresenceNotADriverTest, ALibraryWithoutTheReadEntryPointEndsTheProbe) {
    Workstation ws;
    ws.InstallDrivers({1, 3, 4});
    ws.InstallDrivers({2}, "not-a-driver");
    ws.SetAnswer(1, "iReadCardBas", -11);
    EXPECT_EQ(ws.TestConnect(), -998);
    EXPECT_EQ(ws.TakeEvents(), Join({Tried(1), {"load 2", "free 2"}}));
}

// A host thread whose call found a slot's driver missing frees the library:
// nothing of the call (such as the reason of the failed load kept in thread
// storage) may keep the library loaded until the thread ends.
TEST(PresenceUnloadTest, ALibraryFreedAfterAFailedDriverLoadIsUnloadedAtOnce) {
    Workstation ws;
    ws.InstallDrivers({1, 3, 4});
    ws.Unload();
    const std::string path = ws.LibraryPath().string();
    int code = 0;
    bool unloaded = false;
    std::thread host([&] {
        void* library = dlopen(path.c_str(), RTLD_NOW);
        ASSERT_NE(library, nullptr) << dlerror();
        auto testConnect = reinterpret_cast<int (*)()>(dlsym(library, "TestConnect"));
        code = testConnect();
        dlclose(library);
        void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        unloaded = still == nullptr;
        if (still) dlclose(still);
    });
    host.join();
    EXPECT_EQ(code, -998);
    EXPECT_TRUE(unloaded);
}

}  // namespace
}  // namespace tolvar::test
