// The input system and calibration screen stand-ins: keybd_event records each event in order (and can
// be told to block its caller for a while), MapVirtualKeyW maps virtual keys to scan codes, and
// TouchCalibrate records the call and prints a line.
#include <vector>

#include "ce_input.h"
#include "kv_input.h"
#include "kv_internal.h"

namespace kv {
namespace {

struct InputState {
    std::mutex mu;
    std::vector<KeyEvent> events;
    DWORD blockMs = 0;
    unsigned calibrations = 0;
};

InputState &Input() {
    static InputState *s = new InputState;  // never destroyed: driver threads may outlive main
    return *s;
}

struct ScanCode {
    UINT vk;
    UINT scan;
};

// Scan codes of the keys a keypad or keyboard of the board may send; extended keys carry 0xE0 above the
// low byte.
const ScanCode kScanCodes[] = {
    {0x08, 0x0E},   {0x09, 0x0F},   {0x0D, 0x1C},   {0x10, 0x2A},   {0x11, 0x1D},   {0x12, 0x38},
    {0x1B, 0x01},   {0x20, 0x39},   {0x21, 0xE049}, {0x22, 0xE051}, {0x23, 0xE04F}, {0x24, 0xE047},
    {0x25, 0xE04B}, {0x26, 0xE048}, {0x27, 0xE04D}, {0x28, 0xE050}, {0x2D, 0xE052}, {0x2E, 0xE053},
    {0x30, 0x0B},   {0x31, 0x02},   {0x32, 0x03},   {0x33, 0x04},   {0x34, 0x05},   {0x35, 0x06},
    {0x36, 0x07},   {0x37, 0x08},   {0x38, 0x09},   {0x39, 0x0A},   {0x41, 0x1E},   {0x42, 0x30},
    {0x43, 0x2E},   {0x44, 0x20},   {0x45, 0x12},   {0x46, 0x21},   {0x47, 0x22},   {0x48, 0x23},
    {0x49, 0x17},   {0x4A, 0x24},   {0x4B, 0x25},   {0x4C, 0x26},   {0x4D, 0x32},   {0x4E, 0x31},
    {0x4F, 0x18},   {0x50, 0x19},   {0x51, 0x10},   {0x52, 0x13},   {0x53, 0x1F},   {0x54, 0x14},
    {0x55, 0x16},   {0x56, 0x2F},   {0x57, 0x11},   {0x58, 0x2D},   {0x59, 0x15},   {0x5A, 0x2C},
    {0x70, 0x3B},   {0x71, 0x3C},   {0x72, 0x3D},   {0x73, 0x3E},   {0x74, 0x3F},   {0x75, 0x40},
    {0x76, 0x41},   {0x77, 0x42},   {0x78, 0x43},   {0x79, 0x44},   {0x7A, 0x57},   {0x7B, 0x58},
};

}  // namespace

std::vector<KeyEvent> KeyEvents() {
    InputState &s = Input();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.events;
}

void KeyEventsClear() {
    InputState &s = Input();
    std::lock_guard<std::mutex> lk(s.mu);
    s.events.clear();
}

void KeyEventsSetBlock(DWORD ms) {
    InputState &s = Input();
    std::lock_guard<std::mutex> lk(s.mu);
    s.blockMs = ms;
}

unsigned TouchCalibrateCalls() {
    InputState &s = Input();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.calibrations;
}

}  // namespace kv

using namespace kv;

extern "C" void keybd_event(BYTE bVk, BYTE bScan, DWORD dwFlags, DWORD dwExtraInfo) {
    InputState &s = Input();
    DWORD block;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        block = s.blockMs;
    }
    if (block) Sleep(block);
    std::lock_guard<std::mutex> lk(s.mu);
    s.events.push_back(KeyEvent{bVk, bScan, dwFlags, dwExtraInfo, GetTickCount()});
}

extern "C" UINT MapVirtualKeyW(UINT uCode, UINT uMapType) {
    if (uMapType != MAPVK_VK_TO_VSC) return 0;
    for (const ScanCode &c : kScanCodes)
        if (c.vk == uCode) return c.scan;
    return 0;
}

extern "C" BOOL TouchCalibrate(void) {
    InputState &s = Input();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        ++s.calibrations;
    }
    LogAppend("CALIBRATION: touch calibration screen shown\r\n");
    return TRUE;
}
