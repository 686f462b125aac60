// The test rig itself: it must fail a test whose driver leaves a handle, a mapping or a thread behind
// or causes a model error, and its failure walk must name the step that leaked.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kv_rig.h"

namespace {

struct LeakCase {
    const char *name;
    DWORD leak;           // the test driver's "Leak" value
    const char *finding;  // what Finish() must report
};

const char kLeakKey[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Leak]
"Dll"="leakdrv.dll"
"Prefix"="LKD"
"Index"=dword:1
)";

std::string LeakImage(DWORD leak) { return std::string(kLeakKey) + "\"Leak\"=dword:" + std::to_string(leak) + "\n"; }

class RigCatches : public ::testing::TestWithParam<LeakCase> {};

TEST_P(RigCatches, WhatTheDriverLeftBehind) {
    const LeakCase &c = GetParam();
    // Kept loaded for the process: a thread left running must not return into an unloaded library.
    ASSERT_NE(LoadLibraryW(u"leakdrv.dll"), nullptr);
    kvtest::Rig rig;
    ASSERT_TRUE(rig.LoadImage(LeakImage(c.leak))) << rig.Error();
    ASSERT_NE(rig.ActivateBuiltIn("Leak"), nullptr);
    std::string finding = rig.Finish();
    EXPECT_NE(finding.find(c.finding), std::string::npos) << finding;
    kv::ModelErrorsClear();
    kv::DriverErrorsClear();
}

INSTANTIATE_TEST_SUITE_P(Leaks, RigCatches,
                         ::testing::Values(LeakCase{"Handle", 1, "resources left: handles +1"},
                                           LeakCase{"Mapping", 2, "resources left: mappings +1"},
                                           LeakCase{"Thread", 3, "threads +1"},
                                           LeakCase{"ModelError", 4, "model errors:\npmc: read of unknown offset 0x40"},
                                           LeakCase{"DoubleClose", 5, "driver errors:\nCloseHandle("}),
                         [](const ::testing::TestParamInfo<LeakCase> &i) { return std::string(i.param.name); });

TEST(Rig, ACleanDriverLeavesNothingToReport) {
    kvtest::Rig rig;
    ASSERT_TRUE(rig.LoadImage(LeakImage(0))) << rig.Error();
    ASSERT_NE(rig.ActivateBuiltIn("Leak"), nullptr);
    EXPECT_NE(rig.Open(u"LKD1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(rig.Finish(), "");
    EXPECT_EQ(rig.Finish(), "");  // a second call has nothing left to do
}

TEST(Rig, ReportsUsesTheModelsDoNotCoverApartFromDriverErrors) {
    kvtest::Rig rig;
    kv::ModelNotModelled("PMC: slow clock");
    std::string finding = rig.Finish();
    EXPECT_NE(finding.find("not modelled:\nPMC: slow clock"), std::string::npos) << finding;
    EXPECT_EQ(finding.find("model errors"), std::string::npos) << finding;
    kv::ModelErrorsClear();
}

// Every close of a handle that is not open is reported, whatever it once was; a test that closes one on
// purpose says so on its thread and stays clean, while another thread's bad close is still reported.
TEST(Rig, ReportsClosesOfHandlesThatAreNotOpenUnlessExpected) {
    struct Case {
        const char *name;
        HANDLE (*make)();
    } cases[] = {
        {"closed twice", [] {
             HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             CloseHandle(h);
             return h;
         }},
        {"never a handle", [] { return (HANDLE)(uintptr_t)0x1234; }},
        {"null", [] { return (HANDLE) nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::Rig rig;
        HANDLE h = c.make();
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        std::string finding = rig.Finish();
        EXPECT_NE(finding.find("driver errors:\nCloseHandle("), std::string::npos) << finding;
        EXPECT_TRUE(kv::LogContains("DRIVER ERROR: CloseHandle("));
        kv::DriverErrorsClear();
    }

    kvtest::Rig rig;
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(h));
    {
        kv::InvalidCloseAllowed expected;
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        std::thread other([h] { CloseHandle(h); });
        other.join();
    }
    EXPECT_EQ(kv::DriverErrorCount(), 1u);  // the other thread's
    kv::DriverErrorsClear();
    EXPECT_FALSE(CloseHandle(h));  // the allowance ended with its scope
    EXPECT_EQ(kv::DriverErrorCount(), 1u);
    kv::DriverErrorsClear();
    EXPECT_EQ(rig.Finish(), "");
}

// A start-up that forgets its event when the allocation after it fails; the leak stays, so every later
// step reports it too, the first report naming the step that leaked.
TEST(Rig, WalkNamesTheStepThatLeaked) {
    HANDLE event = nullptr;
    std::vector<HANDLE> forgotten;
    void *block = nullptr;
    kvtest::WalkReport walk = kvtest::WalkFailures(
        [&] {
            event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (!event) return false;
            block = LocalAlloc(LPTR, 16);
            return block != nullptr;  // the event stays open when this fails
        },
        [&](bool started) {
            if (started) {
                LocalFree(block);
                CloseHandle(event);
            } else if (event) {
                forgotten.push_back(event);
            }
        });
    EXPECT_EQ(walk.steps, 3u);
    EXPECT_EQ(walk.sites, (std::set<std::string>{"CreateEventW", "LocalAlloc"}));
    EXPECT_EQ(walk.problems, (std::vector<std::string>{"step 2 (LocalAlloc): handles +1",
                                                       "step 3 (no fault): handles +1"}));
    for (HANDLE h : forgotten) {
        CloseHandle(h);
    }
}

TEST(Rig, WalkOfAnActivationThatAlwaysWorks) {
    kvtest::Rig rig;
    ASSERT_TRUE(rig.LoadImage(LeakImage(0))) << rig.Error();
    kvtest::WalkReport walk = kvtest::WalkActivation(kvtest::BuiltInKey("Leak"));
    EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
    EXPECT_EQ(walk.sites.count("LocalAlloc"), 1u);
    EXPECT_EQ(rig.Finish(), "");
}

TEST(Rig, BoardImageLoadsWithOverrides) {
    kvtest::Rig rig;
    ASSERT_TRUE(rig.LoadBoardImage("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\I2C]\n\"TransfertRate\"=dword:1234\n"))
        << rig.Error();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\I2C", 0, 0, &key), ERROR_SUCCESS);
    DWORD rate = 0, size = sizeof rate;
    EXPECT_EQ(RegQueryValueExW(key, u"TransfertRate", nullptr, nullptr, (LPBYTE)&rate, &size), ERROR_SUCCESS);
    EXPECT_EQ(rate, 0x1234u);
    RegCloseKey(key);
    EXPECT_FALSE(rig.LoadImage("[HKEY_LOCAL_MACHINE\\X]\n\"v\"=bogus:1\n"));
    EXPECT_NE(rig.Error(), "");
    EXPECT_EQ(rig.Finish(), "");
}

}  // namespace
