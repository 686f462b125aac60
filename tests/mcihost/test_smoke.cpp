/*
 * Takes an SD card from insertion to a working disk. The bus must report it ready with a 4-bit bus
 * at 25 MHz, and eight sectors written through the disk client must read back unchanged.
 */
#include "mci_fixture.h"

using namespace mcitest;

class Smoke : public MciTest {};

TEST_F(Smoke, SdCardEnumeratesAndServesItsDisk) {
    sim::SdCard &card = NewCard();
    mci.sockets.Insert(0, &card);
    ASSERT_NE(Start(0), nullptr);
    bus::SlotInfo info = bus::Slot(0);
    EXPECT_EQ(info.state, bus::SlotState::Ready) << Joined(bus::Log());
    EXPECT_EQ(info.type, bus::CardType::Sd);
    EXPECT_EQ(info.width, 4u);
    EXPECT_EQ(info.clock, 25000000u);
    ASSERT_FALSE(info.disk.empty()) << Joined(bus::Log());
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(info.disk.c_str()).c_str()));
    std::vector<uint8_t> data = Pattern(8 * 512, 1);
    EXPECT_EQ(DiskWrite(disk, 100, data, 3), 0u);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(DiskRead(disk, 100, back, 2), 0u);
    EXPECT_EQ(back, data);
    disk.Close();
}
