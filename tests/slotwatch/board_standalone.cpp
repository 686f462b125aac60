// The board simulator with --standalone: the slot loader boots in place of the SD host keys and,
// with a card in each socket, both card-driver instances serve their disks about a second later.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "board_run.h"
#include "kv_host.h"

TEST(BoardStandalone, BothSlotsServeTheirDisksFromTheSlotLoader) {
    kvboard::Options opt;
    opt.echoLog = false;
    opt.standalone = true;
    std::ostringstream out;
    ASSERT_EQ(kvboard::Run(opt, out), 0) << out.str();
    std::string text = out.str();
    // The board's flash and ATA disks come first, so the card disks take the next free numbers.
    const std::regex slotA(R"(Drivers\\sdmemSlotA: disk DSK[0-9]+:, 131072 sectors \(serves reads\))");
    const std::regex slotB(R"(Drivers\\sdmemSlotB: disk DSK[0-9]+:, 131072 sectors \(serves reads\))");
    EXPECT_TRUE(std::regex_search(text, slotA)) << text;
    EXPECT_TRUE(std::regex_search(text, slotB)) << text;
    EXPECT_NE(text.find("slotwatch.dll"), std::string::npos);
    EXPECT_EQ(text.find("mcihost.dll"), std::string::npos) << text;
    EXPECT_EQ(text.find("failed"), std::string::npos) << text;
}
