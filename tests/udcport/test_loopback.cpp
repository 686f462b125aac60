// Bulk loop-back through the whole chain: OUT data echoed on bulk IN, lengths on interrupt IN.
#include <string.h>

#include "udc_fixture.h"

namespace {

using namespace udctest;

// Echo of n bytes: the IN packets the port sent and how many of them were zero-length, counted by the
// port model once the library has reported the IN transfer complete.
TEST_F(UdcTest, LoopBackEchoesExactly) {
    LoadAndEnumerate();
    struct Row {
        size_t n;
        unsigned inPackets;   // 0 when not pinned
        unsigned zeroLength;  // zero-length IN packets, when pinned
    } rows[] = {{0, 1, 1},    {1, 1, 0},    {63, 1, 0},   {64, 2, 1}, {65, 2, 0},
                {128, 2, 0},  {130, 3, 0},  {1000, 0, 0}, {4096, 0, 0}};
    for (const Row &r : rows) {
        std::vector<uint8_t> data = Pattern(r.n, (uint8_t)r.n);
        udp->ClearStats();
        sim::UsbResult in = Echo(data);
        ASSERT_TRUE(in.ok()) << r.n;
        EXPECT_EQ(in.data, data) << r.n;
        sim::Udp::Stats st = udp->GetStats();
        EXPECT_EQ(st.inPackets[kBulkIn], in.packets) << r.n;  // the host took every packet the port sent
        if (r.inPackets != 0) {
            EXPECT_EQ(in.packets, r.inPackets) << r.n;
            EXPECT_EQ(st.inZeroLength[kBulkIn], r.zeroLength) << r.n;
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
