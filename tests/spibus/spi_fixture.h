// Shared fixture of the SPI bus driver tests: the SPI models on a board, a registry image with the
// driver's device and controller keys, and helpers to load instances and send requests.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "kv_host.h"
#include "kv_rig.h"
#include "sim/spi/spi_board.h"
#include "spi_ioctl.h"

namespace spitest {

// Half-buffer size of both controllers in the test image.
constexpr DWORD kHalf = 0x100;
// Chip-select register values: clock divider 8, mode 0; 8 and 16 bits per word.
constexpr DWORD kSetup8 = 0x00000802;
constexpr DWORD kSetup16 = 0x00000882;
constexpr DWORD kCsaat = 0x8;

inline std::string DeviceKey(const std::string &key, unsigned index, unsigned controller, unsigned cs, DWORD setup,
                             const std::string &extra = "") {
    char text[512];
    snprintf(text, sizeof text,
             "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\%s]\n\"Dll\"=\"spibus.dll\"\n\"Prefix\"=\"SPI\"\n"
             "\"Index\"=dword:%u\n\"SPIController\"=dword:%u\n\"SPICS\"=dword:%u\n\"CSSetup\"=dword:%08X\n",
             key.c_str(), index, controller, cs, (unsigned)setup);
    return std::string(text) + extra + "\n";
}

inline std::string ControllerKey(unsigned index, DWORD txSize = kHalf, DWORD rxSize = kHalf, DWORD decode = 0,
                                 DWORD loopback = 0) {
    char text[512];
    snprintf(text, sizeof text,
             "[HKEY_LOCAL_MACHINE\\Drivers\\SPIControler%u]\n\"ChipSelectDecode\"=dword:%X\n"
             "\"ModeFaultDetection\"=dword:1\n\"LoopBackEnable\"=dword:%X\n\"DelayBetweenChipSelects\"=dword:0\n"
             "\"TxBufferSize\"=dword:%X\n\"RxBufferSize\"=dword:%X\n\n",
             index, (unsigned)decode, (unsigned)loopback, (unsigned)txSize, (unsigned)rxSize);
    return text;
}

// "SPI1:" chip select 0 of controller 0 (8 bits), "SPI2:" chip select 0 of controller 1 (the touch
// converter), "SPI3:" chip select 1 of controller 0 (16 bits).
inline std::string DefaultImage() {
    return DeviceKey("SPI0", 1, 0, 0, kSetup8) + DeviceKey("SPI1", 2, 1, 0, kSetup8) +
           DeviceKey("SPI0b", 3, 0, 1, kSetup16) + ControllerKey(0) + ControllerKey(1);
}

inline std::u16string DevicePath(const std::string &key) { return kvtest::BuiltInKey(key); }

class SpiFixture : public kvtest::RigTest {
protected:
    void SetUp() override { LoadImage(DefaultImage()); }

    void LoadImage(const std::string &text) { ASSERT_TRUE(rig.LoadImage(text)) << rig.Error(); }
    HANDLE Activate(const std::string &key) { return rig.ActivateBuiltIn(key); }
    HANDLE Open(const char16_t *name) { return rig.Open(name, GENERIC_READ | GENERIC_WRITE, 0); }
    void Close(HANDLE h) { rig.Close(h); }
    BOOL Transfer(HANDLE h, std::vector<T_SPI_TRANSFER> list) {
        return DeviceIoControl(h, IOCTL_SPI_TRANSFER, list.data(), DWORD(list.size() * sizeof(T_SPI_TRANSFER)),
                               nullptr, 0, nullptr, nullptr);
    }
    BOOL Request(HANDLE h, DWORD code, void *out = nullptr, DWORD outLen = 0, DWORD *returned = nullptr) {
        return DeviceIoControl(h, code, nullptr, 0, out, outLen, returned, nullptr);
    }

    sim::Board &board = rig.board();
    sim::SpiDevices spi = sim::AddSpiDevices(board);
};

// The bus semaphore as another driver sees it: its count is 1 when nobody holds it.
inline bool BusSemaphoreFree() {
    HANDLE h = CreateSemaphoreW(nullptr, 1, 1, u"SPIMCIBusSemaphore");
    bool free = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    if (free) {
        ReleaseSemaphore(h, 1, nullptr);
    }
    CloseHandle(h);
    return free;
}

}  // namespace spitest
