// Test entry: every test process starts with a fresh platform; KV_LOG_ECHO=1 shows the debug log.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "kv_host.h"

namespace {
// Faults armed by one test never reach the next one when several run in one process (or one test runs
// again with --gtest_repeat), and each test reads only its own lines of the debug log, so that a count of
// messages holds in every round.
class TestHygiene : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override {
        kv::FaultReset();
        kv::LogClear();
    }
    void OnTestEnd(const ::testing::TestInfo &) override { kv::FaultReset(); }
};
}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestHygiene);
    const char *echo = getenv("KV_LOG_ECHO");
    kv::LogSetEcho(echo != nullptr && echo[0] == '1');
    return RUN_ALL_TESTS();
}
