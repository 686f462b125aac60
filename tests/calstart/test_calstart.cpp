// The calibration starter as the kernel starts it: the calibration screen runs only when no
// "CalibrationData" value is stored; the program always exits with 0.
#include <gtest/gtest.h>

#include <string>

#include "ce_platform.h"
#include "ce_process.h"
#include "kv_host.h"
#include "kv_input.h"
#include "kv_rig.h"

namespace {

const char16_t kProgram[] = u"calstart.exe";
// Upper bound in milliseconds for each wait on a started program, so one that hangs ends in a
// failed expectation instead of blocking the test run.
const DWORD kWaitMs = 5000;

struct CalCase {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique there and hold only letters, digits or underscores.
    const char *name;
    // Registry text loaded before the program starts.
    const char *image;
    // Expected number of calibration screens in one run, checked against both the call counter and
    // the log.
    unsigned calibrations;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CalCase.
void PrintTo(const CalCase &c, std::ostream *os) { *os << c.name; }

// Serves TEST_P and TEST_F alike; GetParam() may be called only in the TEST_P body, since the
// plain tests have no parameter.
class CalStart : public kvtest::RigTest, public ::testing::WithParamInterface<CalCase> {
protected:
    // Starts the program, waits for it and returns its exit code.
    DWORD Run(LPCWSTR application, LPWSTR commandLine = nullptr) {
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(application, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
            ADD_FAILURE() << "CreateProcessW failed with " << GetLastError();
            // STILL_ACTIVE is 259, not 0, so the caller's comparison with 0 fails too. The same
            // holds after a timed-out wait.
            return STILL_ACTIVE;
        }
        // EXPECT rather than ASSERT: ASSERT needs a void function, and after a timeout both
        // handles must still be closed.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, kWaitMs), WAIT_OBJECT_0);
        DWORD code = STILL_ACTIVE;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_TRUE(CloseHandle(pi.hThread));
        EXPECT_TRUE(CloseHandle(pi.hProcess));
        return code;
    }
};

TEST_P(CalStart, RunsTheCalibrationScreenOnlyWithoutStoredData) {
    const CalCase &c = GetParam();
    ASSERT_TRUE(rig.LoadImage(c.image)) << rig.Error();
    const unsigned before = kv::TouchCalibrateCalls();  // counted for the whole process
    EXPECT_EQ(Run(kProgram), 0u);
    // Only the difference counts: with 3 calls from earlier tests, a run that calibrates gives 4 -
    // 3 = 1.
    EXPECT_EQ(kv::TouchCalibrateCalls() - before, c.calibrations);
    EXPECT_EQ(kv::LogCount("CALIBRATION: touch calibration screen shown\r\n"), c.calibrations);
}

// Presence decides, not type or content: an empty hex value gives 0 screens just as a string does.
// The screen is expected where the TOUCH key itself has no such value, even if its parent or a
// subkey has one.
INSTANTIATE_TEST_SUITE_P(
    Table, CalStart,
    ::testing::Values(CalCase{"NoKey", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP]\n", 1},
                      CalCase{"NoValue", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH]\n\"Other\"=dword:1\n", 1},
                      CalCase{"EmptyBinary", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH]\n\"CalibrationData\"=hex:\n", 0},
                      CalCase{"Dword", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH]\n\"CalibrationData\"=dword:0\n", 0},
                      CalCase{"String", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH]\n\"CalibrationData\"=\"512,512 100,100\"\n", 0},
                      // Nonsense records are stored data all the same: they are not read here.
                      CalCase{"ZeroDivisors", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH]\n\"CalibrationData\"=\"0,0 0,0 0,0 0,0 0,0\"\n", 0},
                      CalCase{"Overflow", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH]\n\"CalibrationData\"=\"99999999999,-99999999999 4294967296,-1\"\n", 0},
                      CalCase{"MultiString", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH]\n\"CalibrationData\"=multi_sz:\"-1\",\"0\"\n", 0},
                      CalCase{"OtherCase", "[HKEY_LOCAL_MACHINE\\hardware\\devicemap\\touch]\n\"calibrationdata\"=dword:1\n", 0},
                      // A key of that name is no stored value.
                      CalCase{"SubkeyOfThatName", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH\\CalibrationData]\n\"CalibrationData\"=dword:1\n", 1},
                      CalCase{"ValueOnTheParentKey", "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP]\n\"CalibrationData\"=dword:1\n", 1}),
    [](const ::testing::TestParamInfo<CalCase> &i) { return std::string(i.param.name); });

// The program named by the first word of the command line, with a path and in upper case.
TEST_F(CalStart, TheCommandLineNamesTheProgram) {
    ASSERT_TRUE(rig.LoadImage("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH]\n\"CalibrationData\"=hex:01\n"));
    // CreateProcessW takes a writable command line, so this is a string object and not a literal.
    std::u16string line = u"\\Windows\\CALSTART.EXE -quiet";
    const unsigned before = kv::TouchCalibrateCalls();
    EXPECT_EQ(Run(nullptr, &line[0]), 0u);
    EXPECT_EQ(kv::TouchCalibrateCalls() - before, 0u);
}

TEST_F(CalStart, AProgramThatIsNotThereIsNotStarted) {
    PROCESS_INFORMATION pi = {};
    EXPECT_FALSE(CreateProcessW(u"nosuchprogram.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    // Read straight after the failed call, before another call can replace the error code.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(pi.hProcess, nullptr);
    // A module without a program entry is no program either.
    EXPECT_FALSE(CreateProcessW(u"pinkeys.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
}

TEST_F(CalStart, EveryFailedStartLeavesNothing) {
    // The key exists without the value, so a start that succeeds goes through the calibration
    // path.
    ASSERT_TRUE(rig.LoadImage("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH]\n"));
    // Shared by both lambdas: the first fills it, the second waits on its handles and closes them.
    PROCESS_INFORMATION pi = {};
    kvtest::WalkReport walk = kvtest::WalkFailures(
        [&] {
            return CreateProcessW(kProgram, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi) != FALSE;
        },
        [&](bool started) {
            // A failed start has handed out no handles to wait on or close.
            if (!started) return;
            WaitForSingleObject(pi.hProcess, kWaitMs);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        });
    EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
    // An empty problem list would also result from a walk that never got this far, so each of
    // these steps must appear among the visited sites.
    for (const char *site : {"CreateProcessW:calstart.exe", "LoadLibraryW:calstart.dll", "GetProcAddressW:WinMain", "CreateThread"})
        EXPECT_EQ(walk.sites.count(site), 1u) << site << " in " << ::testing::PrintToString(walk.sites);
}

}  // namespace
