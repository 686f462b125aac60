// Test entry: every test process starts with a fresh platform; KV_LOG_ECHO=1 shows the debug log.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "kv_host.h"

namespace {
// Faults armed by one test never reach the next one when several run in one process.
class FaultHygiene : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { kv::FaultReset(); }
    void OnTestEnd(const ::testing::TestInfo &) override { kv::FaultReset(); }
};
}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FaultHygiene);
    const char *echo = getenv("KV_LOG_ECHO");
    kv::LogSetEcho(echo != nullptr && echo[0] == '1');
    return RUN_ALL_TESTS();
}
