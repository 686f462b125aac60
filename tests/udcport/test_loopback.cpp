// Bulk loop-back through the whole chain: OUT data echoed on bulk IN, lengths on interrupt IN.
#include <string.h>

#include "udc_fixture.h"

namespace {

using namespace udctest;

// Echo of n bytes: the IN packets the host takes and whether the last one is zero-length.
TEST_F(UdcTest, LoopBackEchoesExactly) {
    LoadAndEnumerate();
    struct Row {
        size_t n;
        unsigned inPackets;  // 0 when not pinned
    } rows[] = {{0, 1}, {1, 1}, {63, 1}, {64, 2}, {65, 2}, {128, 2}, {130, 3}, {1000, 0}, {4096, 0}};
    for (const Row &r : rows) {
        std::vector<uint8_t> data = Pattern(r.n, (uint8_t)r.n);
        ASSERT_TRUE(host->BulkOut(kBulkOut, data).ok()) << r.n;
        sim::UsbResult in = host->BulkIn(kBulkIn, r.n);
        ASSERT_TRUE(in.ok()) << r.n;
        EXPECT_EQ(in.data, data) << r.n;
        if (r.inPackets != 0) {
            EXPECT_EQ(in.packets, r.inPackets) << r.n;
        }
        sim::UsbResult len = host->InPacket(kIntIn);
        ASSERT_TRUE(len.ok()) << r.n;
        ASSERT_EQ(len.data.size(), 4u);
        uint32_t got;
        memcpy(&got, len.data.data(), sizeof(got));
        EXPECT_EQ(got, r.n);
    }
    sim::UsbResult echoed = host->Control(kVendorIn, 1, 0, 0, 4);
    ASSERT_TRUE(echoed.ok());
    uint32_t total;
    memcpy(&total, echoed.data.data(), sizeof(total));
    EXPECT_EQ(total, 0u + 1 + 63 + 64 + 65 + 128 + 130 + 1000 + 4096);
}

}  // namespace
