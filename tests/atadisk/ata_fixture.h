// A board with the CompactFlash card on chip select 4, the ATA controller and device keys, and helpers
// that send raw scatter-gather requests to "DSK1:".
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ce_disk.h"
#include "ce_platform.h"
#include "kv_host.h"
#include "kv_regfault.h"
#include "kv_rig.h"
#include "kv_storage.h"
#include "sim/ata/ata_board.h"

namespace atatest {

// Simulated milliseconds per real one: reset and command time-outs pass quickly.
const double kClockScale = 100.0;
// For the tests that wait out the 30 s identify and ready time-outs.
const double kFastClock = 200.0;

const uint32_t kSectorsOf16GiB = 1u << 25;
const DWORD kSector = 512;

struct KeyOptions {
    DWORD doubleBufferSize = 65536;
    DWORD interruptDriven = 1;
    DWORD ioSpace = 0;
    std::string extraDevice;  // more device-key lines
    std::string key = "ATA";  // controller key name under Drivers\BuiltIn
};

inline std::string Hex(DWORD v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%X", (unsigned)v);
    return buf;
}

// Every zone of the "ATAPI" record on, so that each message is in the log.
inline std::string AtaKeys(const KeyOptions &o = KeyOptions()) {
    std::string base = "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\" + o.key + "]\n";
    return "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"ATAPI\"=dword:FFFF\n\n" + base +
           "\"Dll\"=\"atadisk.dll\"\n\"Prefix\"=\"IDE\"\n\"CommandBlock\"=dword:50C00000\n"
           "\"ControlBlock\"=dword:50E00000\n\"IoSpace\"=dword:" +
           Hex(o.ioSpace) +
           "\n\"Irq\"=dword:6A\n\"RegisterStride\"=dword:1\n\"AlternateStatusOffset\"=dword:6\n"
           "\"DeviceControlOffset\"=dword:6\n\"SpawnFunction\"=\"CreateATAPIEBI\"\n\n" +
           "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\" + o.key + "\\Device0]\n" +
           "\"Dll\"=\"atadisk.dll\"\n\"Prefix\"=\"DSK\"\n\"InterruptDriven\"=dword:" + Hex(o.interruptDriven) +
           "\n\"DoubleBufferSize\"=dword:" + Hex(o.doubleBufferSize) + "\n" + o.extraDevice + "\n";
}

inline std::u16string Key(const std::string &name = "ATA") { return kvtest::BuiltInKey(name); }

// A scatter-gather request as bytes, so that it can sit at any address.
struct RawRequest {
    SG_REQ req;
    DWORD size;
};

inline RawRequest MakeRequest(DWORD start, DWORD count, const std::vector<std::pair<void *, DWORD>> &bufs) {
    RawRequest r;
    memset(&r.req, 0, sizeof r.req);
    r.req.sr_start = start;
    r.req.sr_num_sec = count;
    r.req.sr_num_sg = (DWORD)bufs.size();
    for (size_t i = 0; i < bufs.size() && i < MAX_SG_BUF; ++i) {
        r.req.sr_sglist[i].sb_buf = (PUCHAR)bufs[i].first;
        r.req.sr_sglist[i].sb_len = bufs[i].second;
    }
    r.size = (DWORD)(offsetof(SG_REQ, sr_sglist) + bufs.size() * sizeof(SG_BUF));
    return r;
}

// Sector contents the tests recognise: every byte names its sector and offset.
inline uint8_t Pattern(uint32_t lba, unsigned i, uint8_t seed = 0) {
    return (uint8_t)(lba * 7 + i * 13 + (i >> 8) + seed);
}

inline std::vector<uint8_t> PatternData(uint32_t first, uint32_t count, uint8_t seed = 0) {
    std::vector<uint8_t> v(size_t(count) * kSector);
    for (uint32_t s = 0; s < count; ++s)
        for (unsigned i = 0; i < kSector; ++i) v[size_t(s) * kSector + i] = Pattern(first + s, i, seed);
    return v;
}

class AtaTest : public kvtest::RigTest {
protected:
    explicit AtaTest(double scale = kClockScale) : kvtest::RigTest(scale) {}

    void SetUp() override {
        sim::AtaDevices d = sim::AddAtaDevices(board());
        disk_ = &d.disk;
        control_ = &d.control;
        rig.AtFinish([] { kv::RegisterFaultClear(); });
    }

    // Loads the keys and activates the controller; true when "DSK1:" came up.
    bool Start(const KeyOptions &o = KeyOptions()) {
        if (!rig.LoadImage(AtaKeys(o))) {
            ADD_FAILURE() << rig.Error();
            return false;
        }
        ide_ = rig.Activate(Key(o.key));
        return ide_ != nullptr;
    }

    // Activates and opens "DSK1:".
    bool StartAndOpen(const KeyOptions &o = KeyOptions()) {
        if (!Start(o)) return false;
        dsk_ = rig.Open(u"DSK1:");
        return dsk_ != INVALID_HANDLE_VALUE;
    }

    // A raw transfer request from an arbitrary (possibly odd) address; returns the call's error, 0 on
    // success, and the request's status in *status.
    DWORD Send(DWORD code, const RawRequest &r, DWORD size, size_t misalign = 1, DWORD *status = nullptr) {
        std::vector<uint8_t> bytes(sizeof(SG_REQ) + 8);
        uint8_t *at = bytes.data() + misalign;
        memcpy(at, &r.req, sizeof r.req);
        SetLastError(0);
        BOOL ok = DeviceIoControl(dsk_, code, at, size, nullptr, 0, nullptr, nullptr);
        DWORD err = ok ? 0 : GetLastError();
        if (status) memcpy(status, at + offsetof(SG_REQ, sr_status), sizeof *status);
        return err;
    }

    // Read or write count sectors from/to one buffer at an odd address.
    DWORD Transfer(bool write, DWORD start, DWORD count, std::vector<uint8_t> *data) {
        kvtest::OddBuffer space(size_t(count) * kSector);
        uint8_t *odd = space.data();
        if (write) memcpy(odd, data->data(), data->size());
        RawRequest r = MakeRequest(start, count, {{odd, count * kSector}});
        DWORD err = Send(write ? IOCTL_DISK_WRITE : IOCTL_DISK_READ, r, r.size);
        if (!write) data->assign(odd, odd + size_t(count) * kSector);
        return err;
    }

    std::vector<sim::AtaDisk::Command> Commands() const { return disk_->Commands(); }

    sim::AtaDisk *disk_ = nullptr;
    sim::AtaControl *control_ = nullptr;
    HANDLE ide_ = nullptr;
    HANDLE dsk_ = INVALID_HANDLE_VALUE;
};

}  // namespace atatest
