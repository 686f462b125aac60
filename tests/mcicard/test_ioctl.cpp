// Device requests: one table of codes, sizes and pointers against result, error and bytes returned, the
// instance checks through the entry points themselves, and what the information requests carry.
#include "card_fixture.h"

using namespace cardtest;

namespace {

// A value none of the requests reports as a count, so finding it afterwards proves the driver left
// the count alone.
const DWORD kUntouched = 0xA5A5A5A5u;

// A size of 0 also makes the matching pointer null, so one row can describe a missing buffer
// without a field of its own.
struct IoctlCase {
    const char *what;
    DWORD code;
    DWORD inSize;   // 0: null in buffer
    DWORD outSize;  // 0: null out buffer
    bool bytesPtr;
    // This matters for power set and power query, which take the requested state from the out
    // buffer.
    DWORD outValue;  // first DWORD of the out buffer before the call
    DWORD error;     // 0: success
    DWORD bytes;     // kUntouched: not written
};

// All rows run in order on one open disk, so state carries over: "power set D2" leaves the device
// in D2 for the rows below it, and the reads stand above it. Errors are 87 for a bad parameter and
// 122 for a buffer that is too small. The short storage id request fails with 122 yet still writes
// 32, the size the caller needs. A missing count pointer is accepted by most requests here, but
// storage id refuses it with 87.
const IoctlCase kCases[] = {
    {"getinfo old", DISK_IOCTL_GETINFO, 24, 0, true, 0, 0, 24},
    {"getinfo old, short", DISK_IOCTL_GETINFO, 20, 0, true, 0, 87, kUntouched},
    {"getinfo old, no buffer", DISK_IOCTL_GETINFO, 0, 0, true, 0, 87, kUntouched},
    {"getinfo old, no bytes pointer", DISK_IOCTL_GETINFO, 24, 0, false, 0, 0, kUntouched},
    {"getinfo", IOCTL_DISK_GETINFO, 0, 24, true, 0, 0, 24},
    {"getinfo, short", IOCTL_DISK_GETINFO, 0, 23, true, 0, 87, kUntouched},
    {"getinfo, no buffer", IOCTL_DISK_GETINFO, 0, 0, true, 0, 87, kUntouched},
    {"setinfo", IOCTL_DISK_SETINFO, 24, 0, true, 0, 0, kUntouched},
    {"setinfo, short", IOCTL_DISK_SETINFO, 8, 0, true, 0, 87, kUntouched},
    {"initialized", DISK_IOCTL_INITIALIZED, 4, 0, true, 0, 0, kUntouched},
    {"initialized, no buffer", DISK_IOCTL_INITIALIZED, 0, 0, true, 0, 87, kUntouched},
    {"format old", DISK_IOCTL_FORMAT_MEDIA, 0, 0, true, 0, 0, kUntouched},
    {"format", IOCTL_DISK_FORMAT_MEDIA, 0, 0, true, 0, 0, kUntouched},
    {"code 5", 5, 4, 4, true, 0, 87, kUntouched},
    {"read of 88 bytes", IOCTL_DISK_READ, 88, 0, true, 0, 87, kUntouched},
    {"read of a short record", IOCTL_DISK_READ, 16, 0, true, 0, 87, kUntouched},
    {"read, no bytes pointer", IOCTL_DISK_READ, 28, 0, false, 0, 0, kUntouched},
    {"write, no buffer", IOCTL_DISK_WRITE, 0, 0, true, 0, 87, kUntouched},
    {"device info", IOCTL_DISK_DEVICE_INFO, 80, 0, true, 0, 0, 80},
    {"device info, 79", IOCTL_DISK_DEVICE_INFO, 79, 0, true, 0, 87, kUntouched},
    {"device info, no bytes pointer", IOCTL_DISK_DEVICE_INFO, 80, 0, false, 0, 0, kUntouched},
    {"storage id", IOCTL_DISK_GET_STORAGEID, 0, 32, true, 0, 0, 32},
    {"storage id, short", IOCTL_DISK_GET_STORAGEID, 0, 16, true, 0, 122, 32},
    {"storage id, no bytes pointer", IOCTL_DISK_GET_STORAGEID, 0, 32, false, 0, 87, kUntouched},
    {"power caps", IOCTL_POWER_CAPABILITIES, 0, 48, true, 0, 0, 48},
    {"power caps, 40", IOCTL_POWER_CAPABILITIES, 0, 40, true, 0, 0, kUntouched},
    {"power get", IOCTL_POWER_GET, 0, 4, true, 0, 0, 4},
    {"power get, no bytes pointer", IOCTL_POWER_GET, 0, 4, false, 0, 0, kUntouched},
    {"power set D2", IOCTL_POWER_SET, 0, 4, true, 2, 0, kUntouched},
    {"power set D5", IOCTL_POWER_SET, 0, 4, true, 5, 87, kUntouched},
    {"power set, 2 bytes", IOCTL_POWER_SET, 0, 2, true, 0, 87, kUntouched},
    {"power query D1", IOCTL_POWER_QUERY, 0, 4, true, 1, 0, kUntouched},
    {"power query D7", IOCTL_POWER_QUERY, 0, 4, true, 7, 87, kUntouched},
    {"power query, nothing", IOCTL_POWER_QUERY, 0, 0, true, 0, 0, kUntouched},
    {"name without folder", DISK_IOCTL_GETNAME, 0, 64, true, 0, 0, 0},
    {"name, no buffer", DISK_IOCTL_GETNAME, 0, 0, true, 0, 87, kUntouched},
};

}  // namespace

class Requests : public CardTest {
protected:
    // The card goes in before the load because the driver identifies it during activation. Extra
    // registry lines have to be passed here, as they must be in the key by then.
    void Start(const std::string &extra = "", bool writeProtect = false) {
        ASSERT_TRUE(rig.LoadImage(SlotKey(kSlotA, extra)));
        card_ = &InsertCard(kSlotA, writeProtect);
        ASSERT_NE(Load(kSlotA), nullptr) << kv::LogText();
        disk_ = OpenDisk();
        ASSERT_NE(disk_, INVALID_HANDLE_VALUE);
    }
    // Not owned: the fixture's cards_ list keeps the card alive until the test ends.
    sim::SdCard *card_ = nullptr;
    HANDLE disk_ = INVALID_HANDLE_VALUE;
};

TEST_F(Requests, EveryCodeChecksItsBuffersAndReportsWhatItWrote) {
    Start();
    std::vector<uint8_t> sector(512);
    for (const IoctlCase &c : kCases) {
        // Buffers at odd addresses; a read record names one sector.
        kvtest::OddBuffer in(96), out(96);
        // Every read row gets the same valid record, including those with a wrong size, so the
        // size or the missing pointer is what decides the result.
        if (c.code == IOCTL_DISK_READ) {
            SgRequest r(0, 1);
            r.Add(sector.data(), 512);
            in.Put(r.req);
        }
        // The record repeats the card's real sector count and sector size, so setting it does not
        // give the disk another geometry.
        if (c.code == IOCTL_DISK_SETINFO) {
            DISK_INFO info = {kSectors, 512, 0, 0, 0, 2};
            in.Put(info);
        }
        // For power get this is overwritten by the driver; for power set and query it is the
        // argument.
        out.Put(c.outValue);
        // The count too sits at an odd address, as a caller's may.
        kvtest::OddBuffer bytes(sizeof(DWORD));
        bytes.Put(kUntouched);
        DWORD e = Ioctl(disk_, c.code, c.inSize ? in.data() : nullptr, c.inSize, c.outSize ? out.data() : nullptr,
                        c.outSize, c.bytesPtr ? reinterpret_cast<DWORD *>(bytes.data()) : nullptr);
        // The error is compared before the count because a failed request may still have written a
        // count, as the short storage id does.
        EXPECT_EQ(e, c.error) << c.what;
        if (c.bytesPtr) {
            EXPECT_EQ(bytes.Get<DWORD>(), c.bytes) << c.what;
        }
    }
    EXPECT_TRUE(kv::LogContains("DSK_IOControl (format) \r\n"));
}

TEST_F(Requests, InformationRecordsCarryTheDiskTheCardAndThePowerState) {
    Start("\"Profile\"=\"SDMemory\"\n");
    DISK_INFO info{};
    DWORD bytes = 0;
    ASSERT_EQ(Ioctl(disk_, DISK_IOCTL_GETINFO, &info, sizeof info, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(info.di_total_sectors, kSectors);
    EXPECT_EQ(info.di_flags, 0x0Au);

    // One spare byte lets the request use id + 1, an odd address; the header is then copied out
    // with memcpy rather than read in place.
    uint8_t id[33] = {};
    ASSERT_EQ(Ioctl(disk_, IOCTL_DISK_GET_STORAGEID, nullptr, 0, id + 1, 32, &bytes), 0u);
    DWORD header[4];
    memcpy(header, id + 1, sizeof header);
    EXPECT_EQ(header[0], 32u);
    EXPECT_EQ(header[1], 1u);
    // The serial number starts 16 bytes into the record, right after the four header words. It is
    // the card's 16-byte CID, which brings the total to 32. In the array it lies at id + 17
    // because of the spare byte.
    EXPECT_EQ(header[3], 16u);
    std::array<uint32_t, 4> cid = card_->Cid();
    EXPECT_EQ(memcmp(id + 17, cid.data(), 16), 0);

    STORAGEDEVICEINFO dev{};
    ASSERT_EQ(Ioctl(disk_, IOCTL_DISK_DEVICE_INFO, &dev, sizeof dev, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(std::u16string(dev.szProfile), u"SDMemory");
    EXPECT_EQ(dev.dwDeviceClass, 1u);
    EXPECT_EQ(dev.dwDeviceType, 0xA0000000u);
    EXPECT_EQ(dev.dwDeviceFlags, 1u);
    // The switch is moved after the load, and the flags change from 1 to 2 on the next request, so
    // the driver must look at the socket each time instead of keeping the state it found at load.
    mci.sockets.SetWriteProtect(SocketOf(kSlotA), true);
    ASSERT_EQ(Ioctl(disk_, IOCTL_DISK_DEVICE_INFO, &dev, sizeof dev, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(dev.dwDeviceFlags, 2u);
    EXPECT_TRUE(kv::LogContains("SCARD on Slot A is  write-protected\r\n"));

    uint8_t caps[48];
    ASSERT_EQ(Ioctl(disk_, IOCTL_POWER_CAPABILITIES, nullptr, 0, caps, sizeof caps, &bytes), 0u);
    // Bits 0 to 4 stand for D0 to D4, which agrees with the table above, where D5 is refused.
    EXPECT_EQ(caps[0], 0x1F);
    DWORD state = 3;
    ASSERT_EQ(Ioctl(disk_, IOCTL_POWER_SET, nullptr, 0, &state, sizeof state, &bytes), 0u);
    // Overwritten so that the 3 checked below can only come from the driver.
    state = 9;
    ASSERT_EQ(Ioctl(disk_, IOCTL_POWER_GET, nullptr, 0, &state, sizeof state, &bytes), 0u);
    EXPECT_EQ(state, 3u);
}

TEST_F(Requests, AProtectedCardRefusesWritesBeforeAnythingIsSent) {
    Start("", true);
    std::vector<uint8_t> data = Pattern(512, 5);
    // Identification has already filled the log; it is emptied so that any entry seen later
    // belongs to the write.
    card_->ClearCommandLog();
    SgRequest w(0, 1);
    w.Add(data.data(), 512);
    DWORD bytes = kUntouched;
    EXPECT_EQ(Ioctl(disk_, IOCTL_DISK_WRITE, &w.req, sizeof w.req, nullptr, 0, &bytes), 19u);
    // Unlike a request refused for its parameters, a write refused with 19 (write-protected) does
    // set the count, to 0.
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(card_->CommandLog().empty()) << Commands(card_->CommandLog());
    SgRequest r(0, 1);
    r.Add(data.data(), 512);
    EXPECT_EQ(Ioctl(disk_, IOCTL_DISK_READ, &r.req, sizeof r.req, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(bytes, 512u);
}

TEST_F(Requests, ATransferWithoutMemoryForItsRecordFailsWith8) {
    Start();
    std::vector<uint8_t> data(512);
    SgRequest r(0, 1);
    r.Add(data.data(), 512);
    // Armed after Start, so the failure hits the first allocation of the read and not one made
    // during the load.
    kv::FaultFailNth("LocalAlloc", 1);
    DWORD bytes = kUntouched;
    EXPECT_EQ(Ioctl(disk_, IOCTL_DISK_READ, &r.req, sizeof r.req, nullptr, 0, &bytes), 8u);
    kv::FaultReset();
}

TEST_F(Requests, TheFolderNameReportsTheRegistrysSize) {
    Start("\"Folder\"=\"SD Card\"\n");
    // Seven characters and a terminator, two bytes each, make 16.
    const DWORD size = 8 * 2;  // "SD Card" and its terminator
    // Once with room to spare and once with an exact fit. Both must report 16, so the count is the
    // size of the name and not that of the buffer.
    for (DWORD outSize : {64u, size}) {
        kvtest::OddBuffer out(outSize, 0xEE);
        DWORD bytes = kUntouched;
        ASSERT_EQ(Ioctl(disk_, DISK_IOCTL_GETNAME, nullptr, 0, out.data(), outSize, &bytes), 0u);
        EXPECT_EQ(bytes, size) << outSize;
        char16_t copy[8];
        // Copied out because the buffer lies at an odd address; the eight units include the
        // terminator that ends the string below.
        memcpy(copy, out.data(), sizeof copy);
        EXPECT_EQ(std::u16string(copy), u"SD Card");
    }
    EXPECT_TRUE(kv::LogContains("RAM:GetFolderName - FolderName = SD Card, length = 16\r\n"));
}

// The instance checks, through the entry points themselves.
class Entries : public Requests {
protected:
    using InitFn = DWORD (*)(LPCWSTR, LPVOID);
    using DeinitFn = BOOL (*)(DWORD);
    using OpenFn = DWORD (*)(DWORD, DWORD, DWORD);
    using IoctlFn = BOOL (*)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);
    // Loads the library without the device manager, so the test can pass contexts of its own
    // choosing. The Active key written here stands in for the one the device manager would create:
    // its "Key" value leads DSK_Init to the slot's settings.
    void Bind() {
        ASSERT_TRUE(rig.LoadImage("[HKEY_LOCAL_MACHINE\\Drivers\\Active\\T1]\n\"Key\"=\"Drivers\\\\sdmemSlotA\"\n"));
        lib_ = LoadLibraryW(u"mcicard.dll");
        ASSERT_NE(lib_, nullptr);
        rig.AtFinish([this] { FreeLibrary(lib_); });
        // The detour through void (*)() avoids GCC's warning about casts between incompatible
        // function types.
        init_ = reinterpret_cast<InitFn>(reinterpret_cast<void (*)()>(GetProcAddressW(lib_, u"DSK_Init")));
        deinit_ = reinterpret_cast<DeinitFn>(reinterpret_cast<void (*)()>(GetProcAddressW(lib_, u"DSK_Deinit")));
        open_ = reinterpret_cast<OpenFn>(reinterpret_cast<void (*)()>(GetProcAddressW(lib_, u"DSK_Open")));
        ioctl_ = reinterpret_cast<IoctlFn>(reinterpret_cast<void (*)()>(GetProcAddressW(lib_, u"DSK_IOControl")));
        ASSERT_TRUE(init_ && deinit_ && open_ && ioctl_);
    }
    // Sends a valid get-info request, so the result depends on the context alone: 0 on success,
    // otherwise the last error.
    DWORD Call(DWORD ctx) {
        DISK_INFO info;
        DWORD bytes = 0;
        SetLastError(0);
        return ioctl_(ctx, IOCTL_DISK_GETINFO, nullptr, 0, (PBYTE)&info, sizeof info, &bytes) ? 0 : GetLastError();
    }
    HMODULE lib_ = nullptr;
    InitFn init_ = nullptr;
    DeinitFn deinit_ = nullptr;
    OpenFn open_ = nullptr;
    IoctlFn ioctl_ = nullptr;
};

TEST_F(Entries, BadHandlesAndStatesAreRefused) {
    card_ = &InsertCard(kSlotA);
    Bind();
    EXPECT_EQ(Call(0), 6u);
    // Readable memory that is not an instance: the driver has to reject it by its contents, with
    // the same error 6 (invalid handle) as a null context.
    DWORD junk[64] = {};
    EXPECT_EQ(Call(DWORD(uintptr_t(junk))), 6u);
    DWORD ctx = init_(u"Drivers\\Active\\T1", nullptr);
    ASSERT_NE(ctx, 0u) << kv::LogText();
    EXPECT_EQ(Call(ctx), 31u);  // initialised, never opened
    // Open hands back the context of the init, so the same value serves for requests and for the
    // deinit.
    EXPECT_EQ(open_(ctx, 0, 0), ctx);
    EXPECT_EQ(Call(ctx), 0u);
    EXPECT_TRUE(deinit_(ctx));

    // Has to be set before the init, because CMD9 is sent during identification. Without its
    // answer the init still succeeds, but the disk has no sectors.
    mci.mci1.InjectResponseError(9, sim::mci::SR_RTOE);  // no sectors
    ctx = init_(u"Drivers\\Active\\T1", nullptr);
    ASSERT_NE(ctx, 0u);
    EXPECT_EQ(open_(ctx, 0, 0), 0u);
    EXPECT_EQ(GetLastError(), 21u);
    // The refused open leaves its mark on the instance: a request now gives 21 (not ready) where
    // an instance that was never opened gave 31. The context itself stays valid and still has to
    // be released by the deinit.
    EXPECT_EQ(Call(ctx), 21u);
    EXPECT_TRUE(deinit_(ctx));
}
