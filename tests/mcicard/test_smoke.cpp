/*
 * Takes each slot through the whole path of a disk: card in, driver loaded, sectors written and
 * read back, driver unloaded. A second test does the loading with the slot keys of the board's own
 * registry image and checks the clock, profile and folder name they give. In both, the card goes
 * in before the driver is loaded.
 */
#include "card_fixture.h"

using namespace cardtest;

class Smoke : public CardTest {};

TEST_F(Smoke, EachSlotServesItsCardAsADisk) {
    for (unsigned slot : {kSlotA, kSlotB}) {
        sim::SdCard &card = InsertCard(slot);
        HANDLE dev = Load(slot);
        ASSERT_NE(dev, nullptr) << kv::LogText();
        kvos::DiskClient disk;
        ASSERT_TRUE(disk.Open(DiskName().c_str())) << name_;
        DISK_INFO info{};
        ASSERT_TRUE(disk.GetInfo(&info));
        EXPECT_EQ(info.di_total_sectors, kSectors);
        EXPECT_EQ(info.di_bytes_per_sect, 512u);
        std::vector<uint8_t> data = Pattern(8 * 512, slot + 1);
        EXPECT_EQ(DiskWrite(disk, 100, data, 3), 0u) << kv::LogText();
        std::vector<uint8_t> back(data.size());
        EXPECT_EQ(DiskRead(disk, 100, back, 2), 0u);
        EXPECT_EQ(back, data);
        std::vector<uint8_t> stored(data.size());
        // Reads the card directly at byte 51200, so an addressing error that write and read have
        // in common would still show.
        card.ReadData(100 * 512, stored.data(), stored.size());
        EXPECT_EQ(stored, data);
        EXPECT_EQ(Interface(slot).BusWidth(), 4u);
        disk.Close();
        EXPECT_TRUE(rig.Deactivate(dev));
    }
    EXPECT_TRUE(BusSemaphoreFree());
}

TEST_F(Smoke, TheBoardImagesSlotKeysServeTheirCards) {
    ASSERT_TRUE(rig.LoadBoardImage()) << rig.Error();
    for (unsigned slot : {kSlotA, kSlotB}) {
        InsertCard(slot);
        // Cleared for each slot, so the clock line logged for slot A cannot satisfy the check for
        // slot B.
        kv::LogClear();
        ASSERT_NE(Load(slot), nullptr) << kv::LogText();
        EXPECT_TRUE(kv::LogContains("ConfigClockFromRegistry : Computed Clock = 12500000 Hz\r\n"));
        EXPECT_EQ(Interface(slot).CardClock(), 12500000u);
        HANDLE disk = OpenDisk();
        ASSERT_NE(disk, INVALID_HANDLE_VALUE);
        STORAGEDEVICEINFO info{};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_DEVICE_INFO, &info, sizeof info, nullptr, 0, &bytes, nullptr));
        EXPECT_EQ(std::u16string(info.szProfile), u"SDMemory");
        char16_t folder[32] = {};
        ASSERT_TRUE(DeviceIoControl(disk, DISK_IOCTL_GETNAME, nullptr, 0, folder, sizeof folder, &bytes, nullptr));
        EXPECT_EQ(std::u16string(folder), slot == kSlotA ? u"Storage Card" : u"Storage Card2");
    }
}
