// The ATA library's entry points: the module entry with the "ATAPI" zone record, the bus entries
// ("IDEn:", one controller key with one device key under it) and the disk entries ("DSKn:", whose
// context is the disk object the bus entry created).
#include <new>
#include <string.h>

#include "atapi_lib.h"

extern "C" {
// Brings up one ATA controller with one disk and routes device calls to it. IDE_Init builds a
// T_ATA_BUS in steps: controller key, device key, register mappings, system interrupt, request
// copy area, disk object and finally the activation of the disk device. When a step fails, FreeBus
// takes down whatever exists by then. The disk pointer travels as the activation context to
// DSK_Init and then serves as the context of the DSK entries, whose requests run in MainIoctl
// under the disk's lock. IDE_Deinit must deactivate the disk device before the bus is freed.
DBGPARAM dpCurSettings = {
    u"ATAPI",
    {u"Init", u"Deinit", u"Main", u"I/O", u"Bus", u"Registry", u"IOCTL", u"na", u"DMA", u"Power", u"na", u"na",
     u"Warning", u"Error", u"Helper", u"na"},
    ATAPI_DEFAULT_ZONE_MASK};
}

namespace {

const DWORD kDefaultStride = 1;
// This limit keeps the offset products small: the highest default control offset is 6 * 16 = 96.
const DWORD kMaxStride = 16;
// The control block's one register, as in the base class's register layout.
const DWORD kDefaultControlRegister = 6;
const DWORD kDefaultDoubleBufferSize = 65536;
const DWORD kCommandRegisters = 8;
const WCHAR kPathSeparator[] = u"\\";

// Set at process attach and used by CreateDisk, so the factory export is looked up in this module.
HMODULE g_module = nullptr;

// One controller instance: the context of the bus entries.
struct T_ATA_BUS {
    // The structure lives in zero-filled LocalAlloc memory and no constructor runs, so its members
    // must stay plain data for which zero means "not acquired".
    CController controller;
    CPort port;
    T_ATA_DEVICE_REG device;
    HKEY hDevKey;
    PVOID pCommandBlock;
    DWORD cbCommandBlock;
    PVOID pControlBlock;
    DWORD cbControlBlock;
    // Owned by the bus and only lent to the disk, so it must outlive the disk object.
    PBYTE pRequestCopy;
    CDisk *pDisk;
    HANDLE hDiskDevice;
};

// The output is written only when the value exists as a REG_DWORD of full size. Callers rely on
// this to store a default first and ignore the result for optional values.
bool QueryDword(HKEY key, LPCWSTR name, DWORD *value) {
    DWORD type = 0;
    DWORD v = 0;
    DWORD size = sizeof v;
    if (RegQueryValueExW(key, name, nullptr, &type, (LPBYTE)&v, &size) != ERROR_SUCCESS || type != REG_DWORD ||
        size != sizeof v) {
        return false;
    }
    *value = v;
    return true;
}

bool QueryString(HKEY key, LPCWSTR name, WCHAR *out, DWORD chars) {
    DWORD type = 0;
    // The registry counts bytes: a 64-character buffer is offered as 128 bytes, and a longer
    // string makes the query fail.
    DWORD size = chars * sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, (LPBYTE)out, &size) != ERROR_SUCCESS || type != REG_SZ) {
        return false;
    }
    // Stored registry strings may lack a terminator, so the last position is forced to zero.
    out[chars - 1] = 0;
    return true;
}

// The device key path named by the active key ("Key").
bool DeviceKeyPath(LPCWSTR activeKey, WCHAR *out, DWORD chars) {
    HKEY active = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey, 0, 0, &active) != ERROR_SUCCESS) {
        return false;
    }
    bool ok = QueryString(active, DEVLOAD_DEVKEY_VALNAME, out, chars);
    RegCloseKey(active);
    return ok;
}

bool ReadControllerKey(LPCWSTR activeKey, T_ATA_CONTROLLER_REG *reg) {
    HKEY key = OpenDeviceKey(activeKey);
    if (key == nullptr) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> failed to open the controller key\r\n"));
        return false;
    }
    reg->dwRegisterStride = kDefaultStride;
    reg->dwAlternateStatusOffset = kDefaultControlRegister;
    reg->dwDeviceControlOffset = kDefaultControlRegister;
    reg->dwIoSpace = 0;
    // These values have no defaults, so a missing one fails the whole read. The result is checked
    // only after the key is closed, which lets one close serve both outcomes.
    bool ok = QueryDword(key, ATA_REG_COMMAND_BLOCK, &reg->dwCommandBlock) &&
              QueryDword(key, ATA_REG_CONTROL_BLOCK, &reg->dwControlBlock) && QueryDword(key, ATA_REG_IRQ, &reg->dwIrq) &&
              QueryString(key, ATA_REG_SPAWN, reg->szSpawnFunction, ATA_SPAWN_NAME_CHARS);
    QueryDword(key, ATA_REG_IO_SPACE, &reg->dwIoSpace);
    QueryDword(key, ATA_REG_STRIDE, &reg->dwRegisterStride);
    // The stride must be known before the default control offsets are scaled: with a stride of 4,
    // register 6 becomes byte offset 24. An oversized stride is left unscaled here and rejected
    // below.
    if (reg->dwRegisterStride <= kMaxStride) {
        reg->dwAlternateStatusOffset *= reg->dwRegisterStride;
        reg->dwDeviceControlOffset *= reg->dwRegisterStride;
    }
    // Explicit offsets replace the scaled defaults and are taken as byte offsets, so they must be
    // read after the scaling and are not multiplied by the stride.
    QueryDword(key, ATA_REG_ALT_STATUS, &reg->dwAlternateStatusOffset);
    QueryDword(key, ATA_REG_DEVICE_CONTROL, &reg->dwDeviceControlOffset);
    RegCloseKey(key);
    if (!ok) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> the controller key lacks a required value\r\n"));
        return false;
    }
    if (reg->dwRegisterStride == 0 || reg->dwRegisterStride > kMaxStride) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> invalid register stride %u\r\n", reg->dwRegisterStride));
        return false;
    }
    return true;
}

// The size must be a whole number of sectors up to 131072 bytes (256 sectors). 65536 passes, 1000
// fails, and 0 passes too.
bool ValidDoubleBufferSize(DWORD size) { return size % ATA_SECTOR_SIZE == 0 && size <= ATA_MAX_DOUBLE_BUFFER; }

// Opens the device key under the controller key and reads its values; the key stays open for the disk.
bool ReadDeviceKey(LPCWSTR activeKey, T_ATA_DEVICE_REG *dev, HKEY *hDevKey) {
    WCHAR path[ATA_KEY_PATH_CHARS];
    // The separator and "Device0" add 8 characters, and one more is needed for the terminator. A
    // path of 251 characters gives 259 and fits; 252 gives 260 and is refused.
    if (!DeviceKeyPath(activeKey, path, ATA_KEY_PATH_CHARS) ||
        wcslen(path) + wcslen(kPathSeparator) + wcslen(ATA_REG_DEVICE_KEY) >= ATA_KEY_PATH_CHARS) {
        return false;
    }
    wcscat(path, kPathSeparator);
    wcscat(path, ATA_REG_DEVICE_KEY);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key) != ERROR_SUCCESS) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> no device key %s\r\n", path));
        return false;
    }
    wcscpy(dev->szKeyPath, path);
    dev->dwInterruptDriven = 0;
    dev->dwDoubleBufferSize = kDefaultDoubleBufferSize;
    QueryDword(key, ATA_REG_INTERRUPT_DRIVEN, &dev->dwInterruptDriven);
    QueryDword(key, ATA_REG_DOUBLE_BUFFER, &dev->dwDoubleBufferSize);
    // The flag tells a missing priority apart from a stored value of 0.
    dev->fHasIstPriority = QueryDword(key, ATA_REG_IST_PRIORITY, &dev->dwIstPriority256);
    if (!ValidDoubleBufferSize(dev->dwDoubleBufferSize)) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> invalid DoubleBufferSize %u\r\n", dev->dwDoubleBufferSize));
        RegCloseKey(key);
        return false;
    }
    *hDevKey = key;
    return true;
}

// The last argument asks for an uncached mapping, which device registers need so that each access
// reaches the hardware.
PVOID MapBlock(DWORD phys, DWORD size) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = phys;
    return MmMapIoSpace(pa, size, FALSE);
}

DWORD ControlBlockSize(const T_ATA_CONTROLLER_REG &reg) {
    DWORD last = reg.dwAlternateStatusOffset > reg.dwDeviceControlOffset ? reg.dwAlternateStatusOffset
                                                                          : reg.dwDeviceControlOffset;
    // The block has to reach the higher of the two registers, each one byte wide: offsets of 24
    // give a mapping of 25 bytes.
    return last + 1;
}

bool MapRegisters(T_ATA_BUS *bus) {
    const T_ATA_CONTROLLER_REG &reg = bus->controller.reg;
    // Eight registers at a stride of 4 take 32 bytes. The size is kept because FreeBus needs it
    // for the unmap.
    bus->cbCommandBlock = kCommandRegisters * reg.dwRegisterStride;
    bus->pCommandBlock = MapBlock(reg.dwCommandBlock, bus->cbCommandBlock);
    if (bus->pCommandBlock == nullptr) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> failed to map the command block\r\n"));
        return false;
    }
    bus->cbControlBlock = ControlBlockSize(reg);
    bus->pControlBlock = MapBlock(reg.dwControlBlock, bus->cbControlBlock);
    if (bus->pControlBlock == nullptr) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> failed to map the control block\r\n"));
        return false;
    }
    // The port stores the mapped addresses as DWORDs, which relies on pointers being 32 bits wide.
    bus->port.m_dwRegBase = (DWORD)(uintptr_t)bus->pCommandBlock;
    bus->port.m_dwRegAlt = (DWORD)(uintptr_t)bus->pControlBlock;
    return true;
}

bool RequestSysIntr(T_ATA_BUS *bus) {
    DWORD irq = bus->controller.reg.dwIrq;
    DWORD sysintr = SYSINTR_UNDEFINED;
    // On failure the port keeps SYSINTR_UNDEFINED from IDE_Init, so FreeBus does not try to
    // release an interrupt that was never granted.
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &sysintr, sizeof sysintr, nullptr)) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> failed to get a system interrupt for irq %u\r\n", irq));
        return false;
    }
    bus->port.m_dwSysIntr = sysintr;
    return true;
}

// Releases what the bus holds, the disk first (whose destructor releases the system interrupt).
void FreeBus(T_ATA_BUS *bus) {
    // The disk uses the port, the request copy and the device key, so it is deleted while they
    // still exist. Resetting the interrupt afterwards stops the block below from releasing it a
    // second time; that block serves a bring-up that failed before a disk existed.
    if (bus->pDisk != nullptr) {
        delete bus->pDisk;
        bus->pDisk = nullptr;
        bus->port.m_dwSysIntr = SYSINTR_UNDEFINED;
    }
    if (bus->port.m_dwSysIntr != SYSINTR_UNDEFINED) {
        DWORD sysintr = bus->port.m_dwSysIntr;
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysintr, sizeof sysintr, nullptr, 0, nullptr);
        bus->port.m_dwSysIntr = SYSINTR_UNDEFINED;
    }
    if (bus->pControlBlock != nullptr) {
        MmUnmapIoSpace(bus->pControlBlock, bus->cbControlBlock);
    }
    if (bus->pCommandBlock != nullptr) {
        MmUnmapIoSpace(bus->pCommandBlock, bus->cbCommandBlock);
    }
    if (bus->pRequestCopy != nullptr) {
        LocalFree(bus->pRequestCopy);
    }
    if (bus->hDevKey != nullptr) {
        RegCloseKey(bus->hDevKey);
    }
    LocalFree(bus);
}

// Creates the disk through the factory export, sets it up and runs its Init.
bool CreateDisk(T_ATA_BUS *bus, LPCWSTR activeKey) {
    FARPROC proc = GetProcAddressW(g_module, bus->controller.reg.szSpawnFunction);
    PFN_SPAWN_DISK spawn = nullptr;
    memcpy(&spawn, &proc, sizeof spawn);  // an export is a plain code address
    if (spawn == nullptr) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> no export %s\r\n", bus->controller.reg.szSpawnFunction));
        return false;
    }
    CDisk *disk = spawn(bus->hDevKey);
    if (disk == nullptr) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> %s created no disk\r\n", bus->controller.reg.szSpawnFunction));
        return false;
    }
    // Recording the disk at once hands it to the bus, so any later failure in this function is
    // cleaned up by FreeBus.
    bus->pDisk = disk;
    // The port, key path, copy area and register offsets are all filled in before Init, so an
    // override can use them.
    disk->m_pPort = &bus->port;
    disk->m_dwDeviceId = 0;
    disk->m_pSterileIoRequest = bus->pRequestCopy;
    // Source and target both hold ATA_KEY_PATH_CHARS characters, so the path always fits.
    wcscpy(disk->m_szDeviceKey, bus->device.szKeyPath);
    disk->ConfigureRegisterBlock(bus->controller.reg.dwRegisterStride);
    HKEY active = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey, 0, 0, &active) != ERROR_SUCCESS) {
        return false;
    }
    BOOL ok = disk->Init(active);
    RegCloseKey(active);
    if (!ok) {
        DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> disk initialisation failed; device 0\r\n"));
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

KV_EXPORT BOOL ATA_DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        g_module = (HMODULE)hInstance;
        DisableThreadLibraryCalls(g_module);
        RegisterDbgZones(g_module, &dpCurSettings);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        g_module = nullptr;
    }
    return TRUE;
}

KV_EXPORT DWORD IDE_Init(LPCWSTR pContext, LPCVOID) {
    DEBUGMSG(ZONE_INIT, (u"ATAPI!IDE_Init> %s\r\n", pContext));
    T_ATA_BUS *bus = (T_ATA_BUS *)LocalAlloc(LPTR, sizeof(T_ATA_BUS));
    if (bus == nullptr) {
        return 0;
    }
    // Zero filling does not cover this field, because FreeBus compares it with SYSINTR_UNDEFINED;
    // it must be set before the first step that can fail.
    bus->port.m_dwSysIntr = SYSINTR_UNDEFINED;
    bus->port.m_pController = &bus->controller;
    bus->port.m_pDskReg[0] = &bus->device;
    bool ok = ReadControllerKey(pContext, &bus->controller.reg);
    if (ok) {
        bus->controller.fIoSpace = bus->controller.reg.dwIoSpace != 0;
        // The order matters: the mapping needs the addresses and stride from the controller key,
        // and the short-circuit stops at the first failure.
        ok = ReadDeviceKey(pContext, &bus->device, &bus->hDevKey) && MapRegisters(bus) && RequestSysIntr(bus);
    }
    if (ok) {
        bus->pRequestCopy = (PBYTE)LocalAlloc(LPTR, ATA_REQUEST_COPY_SIZE);
        ok = bus->pRequestCopy != nullptr && CreateDisk(bus, pContext);
    }
    if (ok) {
        // Activation comes last because the disk entries can receive requests from then on, so the
        // disk must already be initialised.
        bus->hDiskDevice = ActivateDeviceEx(bus->device.szKeyPath, nullptr, 0, bus->pDisk);
        if (bus->hDiskDevice == nullptr) {
            DEBUGMSG(ZONE_ERROR, (u"ATAPI!IDE_Init> failed to activate the disk %s\r\n", bus->device.szKeyPath));
            ok = false;
        }
    }
    if (!ok) {
        FreeBus(bus);
        return 0;
    }
    return (DWORD)(uintptr_t)bus;
}

KV_EXPORT BOOL IDE_Deinit(DWORD hDeviceContext) {
    T_ATA_BUS *bus = (T_ATA_BUS *)(uintptr_t)hDeviceContext;
    if (bus == nullptr) {
        return FALSE;
    }
    if (bus->hDiskDevice != nullptr) {
        // After this the disk entries no longer receive calls with the disk pointer, which FreeBus
        // is about to make invalid.
        DeactivateDevice(bus->hDiskDevice);
        bus->hDiskDevice = nullptr;
    }
    FreeBus(bus);
    return TRUE;
}

KV_EXPORT DWORD IDE_Open(DWORD hDeviceContext, DWORD, DWORD) { return hDeviceContext; }
KV_EXPORT BOOL IDE_Close(DWORD hOpenContext) { return hOpenContext != 0; }

KV_EXPORT BOOL IDE_IOControl(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

KV_EXPORT DWORD DSK_Init(LPCWSTR, LPCVOID lpvContext) {
    // The bus entry activates the disk with the disk object as the context.
    return (DWORD)(uintptr_t)lpvContext;
}

// The disk object is not deleted here; it belongs to the bus, and FreeBus deletes it.
KV_EXPORT BOOL DSK_Deinit(DWORD hDeviceContext) { return hDeviceContext != 0; }
// Every open gets the same disk pointer, so there is no per-open state.
KV_EXPORT DWORD DSK_Open(DWORD hDeviceContext, DWORD, DWORD) { return hDeviceContext; }
KV_EXPORT BOOL DSK_Close(DWORD hOpenContext) { return hOpenContext != 0; }

KV_EXPORT BOOL DSK_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                             DWORD dwLenOut, PDWORD pdwActualOut) {
    CDisk *disk = (CDisk *)(uintptr_t)hOpenContext;
    if (disk == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    IOREQ req = {dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut};
    // The lock covers the whole request, so requests from several threads run one after another.
    // Handlers must return normally for the lock to be released.
    EnterCriticalSection(&disk->m_csDisk);
    DWORD result = disk->MainIoctl(&req);
    LeaveCriticalSection(&disk->m_csDisk);
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return FALSE;
    }
    return TRUE;
}

// The power entries do not take m_csDisk, so an override must not assume that no request is in
// progress.
KV_EXPORT void DSK_PowerUp(DWORD hDeviceContext) {
    if (CDisk *disk = (CDisk *)(uintptr_t)hDeviceContext) {
        disk->PowerUp();
    }
}

KV_EXPORT void DSK_PowerDown(DWORD hDeviceContext) {
    if (CDisk *disk = (CDisk *)(uintptr_t)hDeviceContext) {
        disk->PowerDown();
    }
}

}  // extern "C"
