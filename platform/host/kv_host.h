// Host-side control of the platform, for the tests and the board simulator: resource tracking, fault
// injection, the clock, the captured log, board settings, the registry image and the device manager.
// Drivers never include this header.
#pragma once

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "ce_platform.h"

namespace kv {

// ---- Resource tracker -------------------------------------------------------------------------
enum Resource : unsigned {
    RES_HANDLES,            // open kernel handles of every kind
    RES_NAMED_OBJECTS,      // named events, semaphores and mutexes alive
    RES_THREADS,            // threads whose start routine has not returned
    RES_MAPPINGS,           // MmMapIoSpace and VirtualAlloc ranges
    RES_COMMON_BUFFERS,     // HalAllocateCommonBuffer
    RES_PHYS_MEM,           // AllocPhysMem
    RES_SYSINTRS,           // system interrupts requested and not released
    RES_INTR_BINDINGS,      // InterruptInitialize without InterruptDisable
    RES_REG_KEYS,           // open registry keys
    RES_CRITICAL_SECTIONS,  // initialised and not deleted
    RES_LOCAL_ALLOCS,       // LocalAlloc blocks
    RES_CALLER_BUFFERS,     // CeOpenCallerBufferPtr without CeCloseCallerBuffer
    RES_BUS_HANDLES,        // CreateBusAccessHandle
    RES_MODULES,            // loaded libraries
    RES_DEVICES,            // active devices
    RES_COUNT
};
const char *ResourceName(Resource r);

struct Resources {
    long n[RES_COUNT] = {};
    bool operator==(const Resources &o) const;
    bool operator!=(const Resources &o) const { return !(*this == o); }
    std::string Describe() const;  // "handles=3 mappings=1 ..." (non-zero counters only)
};
Resources Snapshot();
// What changed from 'before' to 'after', as "mappings +1, handles -2"; empty when nothing did.
std::string ResourceDiff(const Resources &before, const Resources &after);
void PrintTo(const Resources &r, std::ostream *os);
// Register windows a linked platform library maps at its first use and holds until its module unloads
// (the PIO library's controller windows) count as the library's, not as mappings of the driver that
// happened to use it first: Snapshot() leaves them out, LibraryMappings() counts them, and
// ReleaseLibraryMappings() makes every library give them back (for a board whose windows go away; the
// next use maps them again). A library reports them through KvLibraryHoldsMapping.
long LibraryMappings();
void ReleaseLibraryMappings();

// ---- Fault injection --------------------------------------------------------------------------
// A site is a platform call by name ("MmMapIoSpace", "CreateEventW", "IOCTL_HAL_REQUEST_SYSINTR",
// "IOCTL_HAL_MASTERCLOCK", "RegQueryValueExW", ...); a site may carry a detail after a colon, such as a
// registry value name ("RegQueryValueExW:PixelClock") or, for MmMapIoSpace, the physical address in eight
// hex digits ("MmMapIoSpace:FFFFFC00"), which matches only calls with that detail.
// The nth call from now (1-based) fails, and the following count-1 calls too.
void FaultFailNth(const std::string &site, unsigned nth, unsigned count = 1);
// The nth failable call of any site from now fails (once). Loop n = 1, 2, ... until FaultFired() stays
// false to fail every step of an initialisation in turn.
void FaultFailAnyNth(unsigned nth);
// Whose failable calls FaultFailAnyNth counts: every thread's, only the thread that arms it, or only
// the other threads (those a driver starts while it initialises, say).
enum class FaultThreads { Any, Caller, Others };
void FaultFailAnyNth(unsigned nth, FaultThreads threads);
bool FaultFired();
std::string FaultFiredSite();
// Calls of a site seen since the last FaultReset; a site with a detail is counted only while a fault is
// armed.
unsigned FaultCalls(const std::string &site);
void FaultReset();

// ---- Clock ------------------------------------------------------------------------------------
void ClockSetTick(DWORD tick);        // GetTickCount continues from this value
void ClockSetScale(double scale);     // simulated milliseconds per real millisecond (1 by default)
double ClockScale();
void ClockAdvance(DWORD ms);          // jumps the clock forward and wakes timed waits
void ClockAdvanceUs(uint64_t us);     // the same in simulated microseconds
// Threads blocked in a timed wait (Sleep, a wait with a time-out) whose deadline is still ahead. A test
// that holds the clock (a scale near 0) and moves it with ClockAdvance waits until this is back to the
// number of such threads it runs, so that every thread that was due has run and waits again before
// the clock moves on: the threads then see exact simulated times however late the host runs them.
unsigned ClockTimedWaiters();
// While on for a system interrupt, simulated time stands still from the moment its event is signalled
// until InterruptDone: its service costs no simulated time, as on a target core fast enough for it,
// however late a loaded host runs the thread. A hold lasts at most CLOCK_HOLD_LIMIT_MS of real time,
// after which time goes on, so that a service waiting on the clock itself still ends.
const double CLOCK_HOLD_LIMIT_MS = 2000.0;
void ClockHoldWhileInService(DWORD sysintr, bool on);
void ClockHold(bool on);              // one hold more (true) or less (false); what the option above uses

// ---- Captured debug log -----------------------------------------------------------------------
std::string LogText();                       // everything printed, in UTF-8
bool LogContains(const std::string &text);
size_t LogCount(const std::string &text);
void LogClear();
void LogSetEcho(bool echo);                  // also print to stderr as it comes
void LogSetEchoStream(FILE *stream);         // echo there instead (null: stderr), e.g. stdout to keep
                                             // the log in order with a program's own output
void LogAppend(const std::string &text);     // platform and models add their own lines

// ---- Driver errors the platform sees ---------------------------------------------------------
// A close of a handle that is not open (a double close, a close after its object went) is logged as
// "DRIVER ERROR: ..." and counted here; the test rig reports it as it reports the models' errors.
unsigned DriverErrorCount();
std::string DriverErrors();
void DriverErrorsClear();
// While one lives, closes of handles that are not open made by this thread are expected (a test that
// closes a bad handle on purpose): they fail as always but are not counted.
class InvalidCloseAllowed {
public:
    InvalidCloseAllowed();
    ~InvalidCloseAllowed();
    InvalidCloseAllowed(const InvalidCloseAllowed &) = delete;
    InvalidCloseAllowed &operator=(const InvalidCloseAllowed &) = delete;
};

// ---- Board settings ---------------------------------------------------------------------------
void BoardSetMasterClock(DWORD hz);          // IOCTL_HAL_MASTERCLOCK (100 MHz by default)
void BoardSetBootNetworkConfig(const void *data, DWORD size);  // null clears it: the request fails
bool WakeEnabled(DWORD sysintr);
DWORD SysIntrIrq(DWORD sysintr);             // IRQ_UNDEFINED when not allocated
unsigned IrqSignals(unsigned irq);           // events signalled for this interrupt number so far

// ---- Registry image ---------------------------------------------------------------------------
// Loads the platform's .reg text ("[HKEY_LOCAL_MACHINE\\...]", "name"=value lines with dword:, hex:,
// hex(7):, multi_sz: and plain strings). Returns false and sets err ("line N: ...") on a syntax error.
bool RegLoadText(const std::string &text, std::string *err = nullptr);
bool RegLoadFile(const std::string &path, std::string *err = nullptr);
void RegClear();

// ---- Device manager ---------------------------------------------------------------------------
// Directory of the built lib<name>.so files that "name.dll" stands for. Defaults to $KV_LIBDIR, else the
// directory of the platform kernel library.
void SetLibraryDir(const std::string &dir);
std::string LibraryDir();
// Activates every key under HKLM "Drivers\\BuiltIn" that names a "Dll", in ascending "Order"
// (keys without one last, then by name), except those whose "Flags" has DEVFLAGS_NOLOAD: they are
// listed as not loaded. Returns the number of devices activated.
unsigned DevMgrBoot();
void DevMgrShutdown();   // deactivates every active device, the last activated first
void DevMgrPowerDown();  // PFX_PowerDown of every device, the last activated first
void DevMgrPowerUp();    // PFX_PowerUp of every device, in activation order
struct DeviceInfo {
    std::string name;       // "SPI1:", empty for a device without prefix
    std::string dll;        // "spibus.dll"
    std::string deviceKey;  // "Drivers\\BuiltIn\\SPI0"
    std::string activeKey;  // "Drivers\\Active\\02"
    HANDLE handle;          // as returned by ActivateDeviceEx
    unsigned openHandles;
};
std::vector<DeviceInfo> Devices();
// What the last DevMgrBoot did with each key, in boot order.
struct BootEntry {
    std::string deviceKey;
    std::string dll;
    std::string name;   // device name when activated
    bool active;
    std::string why;    // reason when it failed
    bool notLoaded = false;  // skipped: its "Flags" has DEVFLAGS_NOLOAD
};
std::vector<BootEntry> DevMgrBootLog();

// ---- Caller buffers ---------------------------------------------------------------------------
// Marks a host range as inaccessible to CeOpenCallerBufferPtr and CeSafeCopyMemory.
void BadRangeAdd(const void *p, size_t size);
void BadRangesClear();

// ---- Power ------------------------------------------------------------------------------------
struct AdvertisedInterface {
    GUID guid;
    std::u16string name;
    bool add;
};
std::vector<AdvertisedInterface> AdvertisedInterfaces();

// ---- Test helper ------------------------------------------------------------------------------
// Polls cond every millisecond of real time until it holds or timeoutMs real milliseconds pass.
bool WaitUntil(const std::function<bool()> &cond, unsigned timeoutMs = 5000);

}  // namespace kv
