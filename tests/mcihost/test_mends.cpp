// The mends: requests bounded in time on both paths, every one-block write finished, a cancelled
// request ended by the driver, both controllers unloaded in either order, and card-detect activity
// during polled requests.
#include <atomic>
#include <thread>

#include "mci_fixture.h"

using namespace mcitest;

class Mends : public MciCardTest {};

// Sends a one-block write to a card that never leaves busy, first on the interrupt path and then
// on the fast path, and checks that the driver gives up by itself and can go on afterwards.
TEST_F(Mends, ACardThatStaysBusyEndsTheRequestAfter2SecondsOnBothPaths) {
    // Host waits count twenty times as much, so the simulated two seconds take about 100 ms.
    rig.SetClockScale(20);
    std::vector<uint8_t> buf(513, 0x5A);
    for (int fast : {0, 1}) {
        sim::SdCard::Faults f;
        f.stuckBusy = true;
        card_->SetFaults(f);
        size_t before = kv::LogCount("SDHC: request time-out, command 24\r\n");
        DWORD t0 = GetTickCount();
        SD_API_STATUS s = Transfer(SD_TRANSFER_WRITE, 24, 0, 1, buf.data() + 1, fast);
        DWORD took = GetTickCount() - t0;
        EXPECT_FALSE(SD_API_SUCCESS(s)) << "fast " << fast;
        // The exact status is fixed for the interrupt path only. For the fast path it is enough
        // that the request fails.
        if (fast == 0) {
            EXPECT_EQ(s, SD_API_STATUS_DATA_TIMEOUT);
        }
        EXPECT_GE(took, 2000u);
        // The upper limit is generous because host delays are scaled as well: 100 ms lost to
        // scheduling counts as 2000 ms.
        EXPECT_LT(took, 9000u);
        EXPECT_EQ(kv::LogCount("SDHC: request time-out, command 24\r\n"), before + 1) << "fast " << fast;
        EXPECT_TRUE(BusSemaphoreFree());
        EXPECT_EQ(bus::GetCounters().hostFaults, 0u) << "the driver's own bound came first";
        // The card must be able to leave busy again before the next command can show that the
        // interface has recovered.
        card_->SetFaults(sim::SdCard::Faults{});
        EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1, nullptr, 0), SD_API_STATUS_SUCCESS);
    }
}

// Covers the three commands that can write a single block. In clocked mode the card stays busy for
// the programming time after the data, and the request may finish only when that ends.
TEST_F(Mends, EveryOneBlockWriteFinishesWhenTheCardStopsProgramming) {
    mci.mci0.SetMode(sim::Mci::Mode::Clocked);
    card_->SetProgramTimeUs(300);
    std::vector<uint8_t> data = Pattern(513, 2);
    // CMD25 opens a multiple-block write even for one block, so it is the case that needs a stop
    // command afterwards.
    struct {
        UCHAR command;
        bool stop;
    } cases[] = {{24, false}, {25, true}, {56, false}};
    for (auto c : cases) {
        DWORD t0 = GetTickCount();
        // The standard card takes byte addresses, so 2048 is sector 4.
        EXPECT_EQ(Transfer(SD_TRANSFER_WRITE, c.command, 2048, 1, data.data() + 1, 0), SD_API_STATUS_SUCCESS)
            << "CMD" << int(c.command);
        // Well under the two-second time-out, so the request was ended by the card becoming ready
        // and not by the bound.
        EXPECT_LT(GetTickCount() - t0, 100u);
        if (c.stop) {
            // Without the stop the card would go on waiting for data and would not take the next
            // write as a new one.
            EXPECT_EQ(Command(12, 0, SD_RESPONSE_R1B, nullptr, 0), SD_API_STATUS_SUCCESS);
        }
        EXPECT_TRUE(BusSemaphoreFree());
    }
    std::vector<uint8_t> stored(512);
    card_->ReadData(2048, stored.data(), stored.size());
    EXPECT_EQ(stored, std::vector<uint8_t>(data.begin() + 1, data.end()));
}

// Cancels a long read from outside while blocks are still arriving. The caller gets its status at
// once, and the driver lets go of the interface later, without reporting the request a second
// time.
TEST_F(Mends, ACancelledRequestIsEndedByTheDriverWithoutACompletion) {
    mci.mci0.SetMode(sim::Mci::Mode::Clocked);
    std::vector<uint8_t> buf(2048 * 512 + 1);
    SD_API_STATUS s = SD_API_STATUS_PENDING;
    std::thread reader([&] { s = Transfer(SD_TRANSFER_READ, 18, 0, 2048, buf.data() + 1, 0); });
    // More than 20 blocks must have arrived, so that the cancel hits a transfer under way.
    ASSERT_TRUE(kv::WaitUntil([&] { return mci.mci0.GetStats().blocksRead > 20; }));
    EXPECT_TRUE(bus::CancelCurrent(0, 0));
    reader.join();
    EXPECT_EQ(s, SD_API_STATUS_CANCELED);
    EXPECT_TRUE(kv::LogContains("DEBUGCHK failed"));
    // The driver finds the request gone at its next interrupt and lets go of the bus.
    EXPECT_TRUE(kv::WaitUntil(BusSemaphoreFree));
    // The card is still sending for CMD18, and Transfer adds no stop of its own, so CMD12 has to
    // end the read before CMD13 can be checked.
    EXPECT_EQ(Command(12, 0, SD_RESPONSE_R1B, nullptr, 0), SD_API_STATUS_SUCCESS);
    EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1, nullptr, 0), SD_API_STATUS_SUCCESS);
    EXPECT_EQ(bus::GetCounters().lateCompletions, 0u);
    EXPECT_EQ(bus::GetCounters().cancels, 1u);
}

TEST_F(Mends, CardDetectActivityDuringPolledRequestsIsSerialised) {
    // Both variables are shared with the poller thread, hence the atomics.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> good{0};
    std::thread poller([&] {
        while (!stop) {
            // Requests fail while the socket is empty. That is expected here, so only successes
            // are counted.
            if (Command(13, kRca, SD_RESPONSE_R1, nullptr, 1) == SD_API_STATUS_SUCCESS) ++good;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (int round = 0; round < 2; ++round) {
        mci.sockets.Remove(0);
        // The removal must be fully handled before the card goes back in, or the bus might not see
        // two separate changes.
        ASSERT_TRUE(kv::WaitUntil([] { return kvos::ActiveDisks().empty(); }, 20000));
        mci.sockets.Insert(0, card_);
        // Set-up made the first enumeration, so round 0 waits for the second and round 1 for the
        // third.
        ASSERT_TRUE(bus::WaitEnumerations(0, 0, 2 + round, 30000));
    }
    unsigned before = good;
    // More than five further successes after the last insertion show that polling works again on
    // the renewed card. The older count says nothing about that.
    ASSERT_TRUE(kv::WaitUntil([&] { return good > before + 5; }, 20000));
    stop = true;
    poller.join();
    EXPECT_EQ(bus::Slot(0).state, bus::SlotState::Ready);
    EXPECT_TRUE(BusSemaphoreFree());
}

class TwoControllers : public MciTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoControllers, UnloadInEitherOrderLeavesTheOtherWorking) {
    sim::SdCard &a = NewCard();
    sim::SdCard &b = NewCard();
    mci.sockets.Insert(0, &a);
    mci.sockets.Insert(1, &b);
    HANDLE h0 = Start(0);
    HANDLE h1 = Start(1);
    ASSERT_NE(h0, nullptr);
    ASSERT_NE(h1, nullptr);
    ASSERT_EQ(kvos::ActiveDisks().size(), 2u);
    bool firstGoes0 = GetParam();
    ASSERT_TRUE(rig.Deactivate(firstGoes0 ? h0 : h1));
    ASSERT_TRUE(bus::WaitIdle());
    ASSERT_EQ(kvos::ActiveDisks().size(), 1u);
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(kvos::ActiveDisks()[0].c_str()).c_str()));
    std::vector<uint8_t> data = Pattern(64 * 512, 6);
    EXPECT_EQ(DiskWrite(disk, 10, data, 2), 0u);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(DiskRead(disk, 10, back, 3), 0u);
    EXPECT_EQ(back, data);
    disk.Close();
    EXPECT_TRUE(BusSemaphoreFree());
    sim::SdCard &kept = firstGoes0 ? b : a;
    std::vector<uint8_t> stored(data.size());
    kept.ReadData(10 * 512, stored.data(), stored.size());
    EXPECT_EQ(stored, data);
    ASSERT_TRUE(rig.Deactivate(firstGoes0 ? h1 : h0));
    EXPECT_EQ(bus::HostCount(), 0u);
    // Each unload unbinds its system interrupt before the event closes and the interrupt is released.
    EXPECT_FALSE(kv::LogContains("released while bound")) << kv::LogText();
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoControllers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "First0" : "First1"; });

// The bus gives up first when its own bound is shorter: it cancels and counts a host fault, and the
// driver later ends the cancelled request itself, without a second completion.
TEST_F(Mends, TheBusBoundCancelsAndTheDriverEndsTheRequestQuietly) {
    rig.SetClockScale(20);
    bus::Settings settings;
    // 500 ms is below the driver's own bound of two seconds, so the bus gives up first.
    settings.requestTimeoutMs = 500;
    bus::SetSettings(settings);
    sim::SdCard::Faults f;
    f.stuckBusy = true;
    card_->SetFaults(f);
    std::vector<uint8_t> buf(513, 1);
    EXPECT_EQ(Transfer(SD_TRANSFER_WRITE, 24, 0, 1, buf.data() + 1, 0), SD_API_STATUS_CANCELED);
    EXPECT_EQ(bus::GetCounters().hostFaults, 1u);
    // The caller already has its status, but the driver holds the interface until its own
    // time-out. The log is checked after this wait for that reason.
    EXPECT_TRUE(kv::WaitUntil(BusSemaphoreFree));
    EXPECT_TRUE(kv::LogContains("SDHC: request time-out, command 24"));
    EXPECT_EQ(bus::GetCounters().lateCompletions, 0u);
    card_->SetFaults(sim::SdCard::Faults{});
    EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1, nullptr, 0), SD_API_STATUS_SUCCESS);
}

// An interface that stops answering raises no interrupt at all: the request still ends with a data
// time-out 2 s after it was submitted, on either path, the bus semaphore is let go, and after a release
// the interface serves again.
TEST_F(Mends, AnInterfaceThatStopsAnsweringEndsEveryRequestTwoSecondsAfterSubmission) {
    rig.SetClockScale(20);
    std::vector<uint8_t> buf(8 * 512 + 1, 0x3C);
    struct Case {
        const char *name;
        DWORD cls;
        UCHAR command;
        DWORD blocks;
    } cases[] = {{"status", SD_TRANSFER_COMMAND, 13, 0}, {"write", SD_TRANSFER_WRITE, 24, 1},
                 {"read", SD_TRANSFER_READ, 18, 8}};
    for (const Case &c : cases) {
        for (int fast : {0, 1}) {
            mci.mci0.SetHung(true);
            DWORD t0 = GetTickCount();
            SD_API_STATUS s = SD_API_STATUS_PENDING;
            sdtest::RunBounded("a request to a hung interface", 5000, [&] {
                s = c.cls == SD_TRANSFER_COMMAND ? Command(c.command, kRca, SD_RESPONSE_R1, nullptr, fast)
                                                 : Transfer(c.cls, c.command, 0, c.blocks, buf.data() + 1, fast);
            });
            DWORD took = GetTickCount() - t0;
            mci.mci0.SetHung(false);
            EXPECT_EQ(s, SD_API_STATUS_DATA_TIMEOUT) << c.name << " fast " << fast;
            EXPECT_GE(took, 2000u) << c.name << " fast " << fast;
            EXPECT_LT(took, 3000u) << c.name << " fast " << fast;
            ASSERT_TRUE(BusSemaphoreFree()) << c.name << " fast " << fast;
            sdtest::RunBounded("a request after the hang", 5000, [&] {
                if (c.blocks > 1) {
                    Command(12, 0, SD_RESPONSE_R1B, nullptr, 0);
                }
                EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1, nullptr, fast), SD_API_STATUS_SUCCESS)
                    << c.name << " fast " << fast;
            });
        }
    }
    EXPECT_EQ(bus::GetCounters().hostFaults, 0u) << "the driver's own bound came first";
}

// A write whose caller buffer cannot be read is refused before the card hears of it when the bad bytes
// are in what is staged before the command; further in, the transfer ends at the bad chunk. Either way
// the DMA buffers' stale contents (the previous request's data) never reach the card.
TEST_F(Mends, AWriteFromAnUnreadableBufferNeverSendsStaleData) {
    const DWORD kStart = 1000;
    struct Case {
        const char *name;
        DWORD blocks;
        size_t badAt;         // byte of the caller buffer that cannot be read
        DWORD firstUntouched;  // sectors of the request from here on keep their old contents
    } cases[] = {{"OneBlock", 1, 100, 0}, {"EightBlocks", 8, 7 * 512 + 3, 0}, {"PastTheStaging", 300, 140000, 256}};
    for (const Case &c : cases) {
        for (int fast : {0, 1}) {
            size_t bytes = size_t(c.blocks) * 512;
            std::vector<uint8_t> old = Pattern(bytes, 11);
            card_->WriteData(uint64_t(kStart) * 512, old.data(), bytes);
            // The previous request leaves its data in the DMA buffers.
            std::vector<uint8_t> previous = Pattern(bytes + 1, 12);
            ASSERT_EQ(Transfer(SD_TRANSFER_WRITE, c.blocks > 1 ? 25 : 24, 40000 * 512, c.blocks, previous.data() + 1, 0),
                      SD_API_STATUS_SUCCESS);
            if (c.blocks > 1) {
                Command(12, 0, SD_RESPONSE_R1B, nullptr, 0);
            }
            std::vector<uint8_t> fresh = Pattern(bytes + 1, 13);
            kv::BadRangeAdd(fresh.data() + 1 + c.badAt, 1);
            unsigned writtenBefore = card_->GetStats().blocksWritten;
            card_->ClearCommandLog();
            SD_API_STATUS s = SD_API_STATUS_PENDING;
            sdtest::RunBounded("a write from an unreadable buffer", 5000, [&] {
                s = Transfer(SD_TRANSFER_WRITE, c.blocks > 1 ? 25 : 24, kStart * 512, c.blocks, fresh.data() + 1, fast);
            });
            kv::BadRangesClear();
            EXPECT_EQ(s, SD_API_STATUS_ACCESS_VIOLATION) << c.name << " fast " << fast;
            EXPECT_TRUE(BusSemaphoreFree()) << c.name << " fast " << fast;
            if (c.firstUntouched == 0) {
                EXPECT_EQ(card_->GetStats().blocksWritten, writtenBefore) << c.name << " fast " << fast;
                EXPECT_TRUE(card_->CommandLog().empty()) << c.name << " fast " << fast;
            }
            if (c.blocks > 1) {
                Command(12, 0, SD_RESPONSE_R1B, nullptr, 0);
            }
            std::vector<uint8_t> stored(bytes);
            card_->ReadData(uint64_t(kStart) * 512, stored.data(), bytes);
            for (DWORD sector = 0; sector < c.blocks; ++sector) {
                const uint8_t *got = stored.data() + sector * 512;
                bool keptOld = memcmp(got, old.data() + sector * 512, 512) == 0;
                bool gotFresh = memcmp(got, fresh.data() + 1 + sector * 512, 512) == 0;
                if (sector >= c.firstUntouched) {
                    EXPECT_TRUE(keptOld) << c.name << " fast " << fast << " sector " << sector;
                } else {
                    EXPECT_TRUE(keptOld || gotFresh) << c.name << " fast " << fast << " sector " << sector;
                }
            }
            EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1, nullptr, fast), SD_API_STATUS_SUCCESS) << c.name;
        }
    }
}

// A caller's count of bytes returned may sit at any address: the disk's information requests store it
// as bytes, never as a word.
TEST_F(Mends, TheDiskStoresItsCountsOfBytesReturnedAtAnyAddress) {
    std::string name = bus::Slot(0).disk;
    ASSERT_FALSE(name.empty());
    HANDLE disk = rig.Open(kv::Widen(name.c_str()).c_str());
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    kvtest::OddBuffer count(sizeof(DWORD));
    DWORD *counted = reinterpret_cast<DWORD *>(count.data());
    DISK_INFO info;
    memset(&info, 0, sizeof info);
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof info, counted, nullptr));
    EXPECT_EQ(count.Get<DWORD>(), (DWORD)sizeof info);
    STORAGEDEVICEINFO device;
    memset(&device, 0, sizeof device);
    device.cbSize = sizeof device;
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_DEVICE_INFO, &device, sizeof device, nullptr, 0, counted, nullptr));
    EXPECT_EQ(count.Get<DWORD>(), (DWORD)sizeof device);
    EXPECT_TRUE(rig.Close(disk));
}

// The controller unloaded, again and again, while its disk is open and requests of every kind are
// running on it: each ends, later ones on the open handle are refused, and none reaches the slot
// record or the controller after the unload freed them (the sanitizer sees any such access).
TEST_F(Mends, UnloadingTheControllerUnderRunningDiskRequestsEndsThemCleanly) {
    auto request = [](HANDLE disk, DWORD code, DWORD sectors) {
        std::vector<uint8_t> buf(sectors * 512 + 1, 0x6B);
        SG_REQ req;
        memset(&req, 0, sizeof req);
        req.sr_start = 8;
        req.sr_num_sec = sectors;
        req.sr_num_sg = 1;
        req.sr_sglist[0].sb_buf = buf.data() + 1;
        req.sr_sglist[0].sb_len = sectors * 512;
        SetLastError(0);
        if (code == IOCTL_DISK_DEVICE_INFO) {
            STORAGEDEVICEINFO info;
            memset(&info, 0, sizeof info);
            info.cbSize = sizeof info;
            return DeviceIoControl(disk, code, &info, sizeof info, nullptr, 0, nullptr, nullptr) ? DWORD(0)
                                                                                                 : GetLastError();
        }
        return DeviceIoControl(disk, code, &req, sizeof req, nullptr, 0, nullptr, nullptr) ? DWORD(0)
                                                                                           : GetLastError();
    };
    rig.SetClockScale(20);
    for (int round = 0; round < 6; ++round) {
        if (round > 0) {
            ASSERT_NE(Start(0), nullptr);
        }
        HANDLE host = nullptr;
        for (const kv::DeviceInfo &d : kv::Devices()) {
            if (d.dll == "mcihost.dll") host = d.handle;
        }
        ASSERT_NE(host, nullptr);
        std::string name = bus::Slot(0).disk;
        ASSERT_FALSE(name.empty());
        HANDLE disk = rig.Open(kv::Widen(name.c_str()).c_str());
        ASSERT_NE(disk, INVALID_HANDLE_VALUE);
        std::atomic<bool> stop{false};
        std::atomic<unsigned> done{0};
        std::vector<std::thread> users;
        const DWORD codes[] = {IOCTL_DISK_WRITE, IOCTL_DISK_READ, IOCTL_DISK_DEVICE_INFO};
        for (DWORD code : codes) {
            users.emplace_back([&, code] {
                while (!stop) {
                    request(disk, code, 1 + done % 4);
                    ++done;
                }
            });
        }
        ASSERT_TRUE(kv::WaitUntil([&] { return done > 10u + round * 3u; }));
        sdtest::RunBounded("the unload under running requests", 20000, [&] { EXPECT_TRUE(rig.Deactivate(host)); });
        stop = true;
        sdtest::RunBounded("the disk's users", 20000, [&] {
            for (std::thread &t : users) t.join();
        });
        for (DWORD code : codes) {
            EXPECT_NE(request(disk, code, 1), 0u) << "round " << round << " code " << code;
        }
        EXPECT_TRUE(rig.Close(disk));
        ASSERT_TRUE(BusSemaphoreFree()) << "round " << round;
    }
}
