// The board simulator's boot: NDIS loads ethmac, the adapter comes up with the boot loader's address and
// its link, and a frame sent through the protocol-side client comes back from the echoing peer.
#include <gtest/gtest.h>

#include <sstream>

#include "board_run.h"
#include "kv_bus.h"
#include "kv_host.h"

TEST(BoardBoot, AdapterComesUpAndFramesCross) {
    std::ostringstream out;
    kvboard::Options opt;
    opt.echoLog = false;
    ASSERT_EQ(kvboard::Run(opt, out), 0);
    const std::string text = out.str();
    EXPECT_NE(text.find("NDS1:   kvndis.dll        Drivers\\BuiltIn\\NDIS                active"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ethernet: EMACB1 00-12-34-56-78-9a, link up, sent 60 bytes (pending), echo received: 60 "
                        "bytes, peer saw 1 frame(s) (ethmac.dll)"),
              std::string::npos)
        << text;
    EXPECT_TRUE(kv::LogContains("Using bootloader ethernet configuration\r\n"));
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
}
