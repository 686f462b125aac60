// The disk class: construction, port and interrupt set-up, controller initialisation, the identify
// polling of Init, the device-information answer and the request dispatcher.
#include "atapiebiDriver.h"

#include <new>
#include <string.h>

namespace {

const WCHAR kDiskName[] = u"PC Card ATA Disk";
const WCHAR kDefaultProfile[] = u"PCMCIA";
const WCHAR kProfileValue[] = u"Profile";
const DWORD kSgHeaderSize = (DWORD)offsetof(SG_REQ, sr_sglist);  // 20 bytes before the buffer pairs

// Identify words arrive low byte first: bytes 0x34, 0x12 at 2 * w give 0x1234.
DWORD IdWord(const BYTE *id, unsigned w) { return (DWORD)(id[2 * w] | (id[2 * w + 1] << ATA_BITS_PER_BYTE)); }

bool IsRead(DWORD code) { return code == DISK_IOCTL_READ || code == IOCTL_DISK_READ; }
bool IsWrite(DWORD code) { return code == DISK_IOCTL_WRITE || code == IOCTL_DISK_WRITE; }

}  // namespace

// ---- Factory and lifetime ---------------------------------------------------------------------

extern "C" KV_EXPORT CDisk *CreateATAPIEBI(HKEY hDevKey) { return new (std::nothrow) CATAPIEBIDisk(hDevKey); }

CATAPIEBIDisk::CATAPIEBIDisk(HKEY hDevKey) : CDisk(hDevKey) {}

// The thread goes first because it waits on the event and reads through the port's disk pointer,
// both of which are taken away below. An Init that stopped part-way also ends here, so the thread,
// the event and the bus set-up are each undone only if present.
CATAPIEBIDisk::~CATAPIEBIDisk() {
    if (m_pPort != nullptr) {
        if (m_hIST != nullptr) {
            StopInterruptThread();
        }
        // Unbind, release, then close the event.
        InterruptDisable(m_pPort->m_dwSysIntr);
        DWORD sysintr = m_pPort->m_dwSysIntr;
        if (sysintr != SYSINTR_UNDEFINED) {
            if (!KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysintr, sizeof sysintr, nullptr, 0, nullptr)) {
                RETAILMSG(1, (TEXT("ATAPI> Failed to unmap the LogIntr\r\n")));
            }
            // Marked undefined even when the release failed, so that the same number is not
            // released a second time through this port.
            m_pPort->m_dwSysIntr = SYSINTR_UNDEFINED;
        }
        if (m_pPort->m_hIRQEvent != nullptr) {
            CloseHandle(m_pPort->m_hIRQEvent);
            m_pPort->m_hIRQEvent = nullptr;
        }
    }
    // KV40_IDEConfigure counts its users, so each successful call needs exactly one
    // KV40_IDEUnconfigure; the flag keeps that pairing.
    if (m_fBusConfigured) {
        KV40_IDEUnconfigure();
        m_fBusConfigured = FALSE;
    }
    // ConfigPort of another disk on the same port overwrites this pointer, so it is cleared only
    // while it still names this object.
    if (m_pPort != nullptr && m_pPort->m_pDisk == this) {
        m_pPort->m_pDisk = nullptr;
    }
}

// ---- Init -------------------------------------------------------------------------------------

BOOL CATAPIEBIDisk::Init(HKEY) {
    m_f16Bit = TRUE;
    // Must come before any register access: it assigns the chip select to the card, programs the
    // timings and lets the card out of reset.
    if (!KV40_IDEConfigure()) {
        return FALSE;
    }
    m_fBusConfigured = TRUE;
    if (!ConfigPort()) {
        DEBUGMSG(ZONE_INIT, (TEXT("Atapi!CATAPIEBIDisk::ConfigPort> failed to configure port; device %u\r\n"),
                             m_dwDeviceId));
        return FALSE;
    }
    // Has to be known before InitController, which turns the device's interrupt on only when the
    // flag is set.
    if (m_pPort->m_pDskReg[m_dwDeviceId]->dwInterruptDriven != 0) {
        m_fInterruptDriven = TRUE;
    }
    if (!InitController(FALSE)) {
        RETAILMSG(1, (TEXT("InitController > Hard disk ERROR !!!\n\r")));
        return FALSE;
    }
    memset(m_Id, 0, sizeof m_Id);
    // The unsigned difference survives a wrap of the tick counter: a start of 0xFFFFFFF0 and a
    // present 0x10 give 0x20, 32 ms. The limit is tested only after a failed identify, so the disk
    // gets at least one try.
    DWORD start = GetTickCount();
    while (!ATAIssueIdentify(m_Id)) {
        if (GetTickCount() - start > ATA_INIT_TIMEOUT_MS) {
            RETAILMSG(1, (TEXT("ATAPIEBIDisk::Init > Hard disk ERROR !!!\n\r")));
            return FALSE;
        }
        Sleep(ATA_IDENTIFY_RETRY_MS);
    }
    m_fLBAMode = TRUE;
    // The sector count is split over two words, low one first: 0x4000 and 0x001E make 0x001E4000,
    // 1982464 sectors.
    m_DiskInfo.di_total_sectors = IdWord(m_Id, ATA_ID_TOTAL_LOW) | (IdWord(m_Id, ATA_ID_TOTAL_HIGH) << 16);
    m_DiskInfo.di_bytes_per_sect = ATA_SECTOR_SIZE;
    m_DiskInfo.di_cylinders = IdWord(m_Id, ATA_ID_CYLINDERS);
    m_DiskInfo.di_heads = IdWord(m_Id, ATA_ID_HEADS);
    m_DiskInfo.di_sectors = IdWord(m_Id, ATA_ID_SECTORS_PER_TRACK);
    m_DiskInfo.di_flags = 1;
    m_szDiskName = kDiskName;
    RETAILMSG(1, (TEXT("ATAPIEBIDisk::Init > Hard disk found.\n\r")));
    return TRUE;
}

// ---- Port and interrupt thread ----------------------------------------------------------------

BOOL CATAPIEBIDisk::ConfigPort() {
    CController *controller = m_pPort->m_pController;
    m_bAltStatusOffset = (BYTE)(controller->reg.dwAlternateStatusOffset & ATA_BYTE_MASK);
    m_bDeviceControlOffset = (BYTE)(controller->reg.dwDeviceControlOffset & ATA_BYTE_MASK);
    m_fIoSpace = controller->fIoSpace;
    // Set before the thread is created, because the thread finds the command register's offset
    // through this pointer.
    m_pPort->m_pDisk = this;
    m_dwRegBase = m_pPort->m_dwRegBase;
    m_dwRegAlt = m_pPort->m_dwRegAlt;

    // Auto-reset and initially unsignalled: each signal wakes the interrupt thread once, with no
    // ResetEvent needed.
    m_pPort->m_hIRQEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (m_pPort->m_hIRQEvent == nullptr) {
        DEBUGMSG(ZONE_INIT, (TEXT("Atapi!PCMCIADisk::ConfigPort> failed to create interrupt event; device %u\r\n"),
                             m_dwDeviceId));
        return FALSE;
    }
    if (!InterruptInitialize(m_pPort->m_dwSysIntr, m_pPort->m_hIRQEvent, nullptr, 0)) {
        DEBUGMSG(ZONE_INIT,
                 (TEXT("Atapi!CATAPIEBIDisk::ConfigPort> failed to initialize interrupt; device %u, sysintr %u\r\n"),
                  m_dwDeviceId, m_pPort->m_dwSysIntr));
        // FALSE because the binding itself failed; only the event is left to close.
        DisconnectInterrupt(FALSE);
        return FALSE;
    }
    m_hIST = CreateThread(nullptr, 0, InterruptThread, m_pPort, 0, nullptr);
    if (m_hIST == nullptr) {
        DEBUGMSG(ZONE_INIT || ZONE_ERROR,
                 (TEXT("Atapi!CATAPIEBIDisk::ConfigPort> Failed to create IST; device %u\r\n"), m_dwDeviceId));
        DisconnectInterrupt(TRUE);
        return FALSE;
    }
    m_pPort->m_dwFlags = 0;
    // A refused priority fails the whole set-up. The thread must have ended before
    // DisconnectInterrupt closes the event it waits on.
    if (!ApplyIstPriority()) {
        StopInterruptThread();
        DisconnectInterrupt(TRUE);
        return FALSE;
    }
    return TRUE;
}

// Unbinds the interrupt (when it was bound) and closes the event; the handle is cleared once closed.
void CATAPIEBIDisk::DisconnectInterrupt(BOOL fBound) {
    // Unbinding comes before the close, so the interrupt is never bound to a closed handle.
    // Clearing the handle also tells the destructor that nothing is left to close.
    if (fBound) {
        InterruptDisable(m_pPort->m_dwSysIntr);
    }
    CloseHandle(m_pPort->m_hIRQEvent);
    m_pPort->m_hIRQEvent = nullptr;
}

// Returns FALSE only if a priority was configured and could not be set. A missing value, one of
// another type or one longer than a DWORD leaves the thread at its default priority.
BOOL CATAPIEBIDisk::ApplyIstPriority() {
    DWORD priority = 0;
    DWORD type = 0;
    DWORD size = sizeof priority;
    if (RegQueryValueExW(m_hDevKey, ATA_REG_IST_PRIORITY, nullptr, &type, (LPBYTE)&priority, &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD) {
        return TRUE;  // applied only when present
    }
    if (!CeSetThreadPriority(m_hIST, (int)priority)) {
        DEBUGMSG(ZONE_INIT || ZONE_ERROR,
                 (TEXT("Atapi!CATAPIEBIDisk::ConfigPort> Failed to set IST priority to %d\r\n"), (int)priority));
        return FALSE;
    }
    return TRUE;
}

// Runs until StopInterruptThread raises the flag or the wait fails. It gets the port, not the
// disk, and looks the disk up at each interrupt.
DWORD WINAPI CATAPIEBIDisk::InterruptThread(LPVOID pvPort) {
    CPort *port = (CPort *)pvPort;
    for (;;) {
        // The flag is tested after the wake-up, so the signal sent to stop the thread is not
        // handled as a device interrupt.
        if (WaitForSingleObject(port->m_hIRQEvent, INFINITE) != WAIT_OBJECT_0 ||
            (port->m_dwFlags & ATA_PORT_FLAG_STOP_IST) != 0) {
            break;
        }
        // The status read acknowledges the device's interrupt request.
        CE_TRY {
            (void)READ_PORT_UCHAR((volatile const UCHAR *)(uintptr_t)(port->m_dwRegBase +
                                                                      port->m_pDisk->m_dwCommandOffset));
        }
        CE_EXCEPT {
            DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::IST> exception accessing device registers\r\n")));
        }
        // Comes after the status read: re-enabled while the device still holds its request, the
        // interrupt would fire again at once. It also runs after an exception, since otherwise no
        // further interrupt would be delivered.
        InterruptDone(port->m_dwSysIntr);
    }
    return 0;
}

// The flag is raised before the event is set, so the woken thread is sure to see it. Needs a
// running thread and an open event.
void CATAPIEBIDisk::StopInterruptThread() {
    m_pPort->m_dwFlags |= ATA_PORT_FLAG_STOP_IST;
    SetEvent(m_pPort->m_hIRQEvent);
    if (WaitForSingleObject(m_hIST, INFINITE) != WAIT_OBJECT_0) {
        DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::ConfigPort> failed to wait for IST to exit\r\n")));
    }
    CloseHandle(m_hIST);
    m_hIST = nullptr;
    // A flag left set would end the next thread started on this port at its first signal.
    m_pPort->m_dwFlags = 0;
}

// ---- Controller -------------------------------------------------------------------------------

BOOL CATAPIEBIDisk::InitController(BOOL) {
    // Only ever lowered, so a later success cannot hide an earlier failure. A status with all bits
    // of the low nibble set, such as 0xFF, counts as no usable disk, while 0x50 passes.
    BOOL ok = TRUE;
    CE_TRY {
        UCHAR status = ReadAltStatus();
        if ((status & ATA_STATUS_LOW_NIBBLE) == ATA_STATUS_LOW_NIBBLE) {
            DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::InitController> error: ata_status=0x%x\r\n"), status));
            ok = FALSE;
        }
        if (m_fInterruptDriven) {
            WriteByte(m_dwRegAlt + m_bDeviceControlOffset, ATA_DEVICE_CONTROL_INTERRUPTS_ON);
            // Only interrupt-driven disks wait for ready here; for the others the identify retries
            // in Init give a slow disk its time.
            if (ATAWaitForDisk(ATA_READY_TIMEOUT_MS, WAIT_TYPE_READY) != ERROR_SUCCESS) {
                ok = FALSE;
            }
        }
    }
    CE_EXCEPT {
        DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::InitController> exception accessing device registers\r\n")));
        ok = FALSE;
    }
    return ok;
}

// ---- Interrupt waiting and DMA: never used ----------------------------------------------------

BOOL CATAPIEBIDisk::WaitForInterrupt(DWORD) { return FALSE; }
void CATAPIEBIDisk::EnableInterrupt() {}
BOOL CATAPIEBIDisk::ConfigureDma() { return FALSE; }
BOOL CATAPIEBIDisk::SetupDma(PSG_REQ, BOOL) { return FALSE; }
BOOL CATAPIEBIDisk::BeginDma(BOOL) { return FALSE; }
BOOL CATAPIEBIDisk::EndDma() { return FALSE; }
BOOL CATAPIEBIDisk::AbortDma() { return FALSE; }

// ---- Device information -----------------------------------------------------------------------

DWORD CATAPIEBIDisk::GetDeviceInfo(PIOREQ pIOReq) {
    // The answer goes back through the input buffer, which therefore has to hold the whole
    // structure.
    if (pIOReq->pInBuf == nullptr || pIOReq->dwInBufSize == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (pIOReq->dwInBufSize < ATA_DEVICE_INFO_SIZE) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    STORAGEDEVICEINFO info;
    // The caller's structure is read first so that the fields not set below go back unchanged.
    if (!CeSafeCopyMemory(&info, pIOReq->pInBuf, sizeof info)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (pIOReq->pBytesReturned != nullptr) {
        DWORD returned = ATA_DEVICE_INFO_SIZE;
        if (!CeSafeCopyMemory(pIOReq->pBytesReturned, &returned, sizeof returned)) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    info.dwDeviceClass = ATA_DEVICE_CLASS;
    info.dwDeviceType = ATA_DEVICE_TYPE;
    info.dwDeviceFlags = ATA_DEVICE_FLAGS;
    memset(info.szProfile, 0, sizeof info.szProfile);
    wcscpy(info.szProfile, kDefaultProfile);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_szDeviceKey, 0, 0, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        DWORD size = ATA_PROFILE_BYTES;
        // A failed query or a value of another type may already have written into the profile, so
        // the default is put back in full.
        if (RegQueryValueExW(key, kProfileValue, nullptr, &type, (LPBYTE)info.szProfile, &size) != ERROR_SUCCESS ||
            type != REG_SZ) {
            memset(info.szProfile, 0, sizeof info.szProfile);
            wcscpy(info.szProfile, kDefaultProfile);
        }
        // A registry string need not be stored with its terminator, so the last character is
        // forced to zero.
        info.szProfile[PROFILENAMESIZE - 1] = 0;
        RegCloseKey(key);
    }
    if (!CeSafeCopyMemory(pIOReq->pInBuf, &info, sizeof info)) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// ---- Request dispatcher -----------------------------------------------------------------------

// Copies the caller's request into the cleared copy area and checks it before anything is opened.
DWORD CATAPIEBIDisk::CopyInRequest(PIOREQ pIOReq, PSG_REQ *ppRequest) {
    // Relies on MainIoctl having limited dwInBufSize to the copy area. Clearing it first means a
    // short request reads as zeros, not as remains of the previous one, and is then refused for
    // its zero buffer count.
    memset(m_pSterileIoRequest, 0, ATA_REQUEST_COPY_SIZE);
    if (!CeSafeCopyMemory(m_pSterileIoRequest, pIOReq->pInBuf, pIOReq->dwInBufSize)) {
        return ERROR_INVALID_PARAMETER;
    }
    PSG_REQ req = (PSG_REQ)m_pSterileIoRequest;  // the library's own, aligned copy
    // The count is limited before it is multiplied, so the size cannot overflow. With 8-byte
    // pairs, two buffers need 20 + 2 * 8 = 36 bytes of input.
    if (req->sr_num_sg == 0 || req->sr_num_sg > MAX_SG_BUF ||
        pIOReq->dwInBufSize < kSgHeaderSize + req->sr_num_sg * sizeof(SG_BUF)) {
        return ERROR_INVALID_PARAMETER;
    }
    // Summed in 64 bits: two lengths of 0x80000000 would add up to 0 in a DWORD. With 512-byte
    // sectors, 3 sectors need 1536 bytes, so buffers of 1024 and 512 pass and 1024 and 256 are
    // refused; spare room is allowed.
    unsigned long long room = 0;
    for (DWORD i = 0; i < req->sr_num_sg; ++i) {
        room += req->sr_sglist[i].sb_len;
    }
    if (room < (unsigned long long)req->sr_num_sec * ATA_SECTOR_SIZE) {
        return ERROR_INVALID_PARAMETER;
    }
    *ppRequest = req;
    return ERROR_SUCCESS;
}

// Maps the data buffers named in the copy for this request; the copy then names the mapped ones.
DWORD CATAPIEBIDisk::OpenRequestBuffers(PSG_REQ pRequest, BOOL fRead, PUCHAR *pCallerBuffers, DWORD *pdwOpened) {
    // The direction is the caller's view: a disk read fills the buffer, which makes it an output
    // argument.
    DWORD access = fRead ? ARG_O_PTR : ARG_I_PTR;
    for (DWORD i = 0; i < pRequest->sr_num_sg; ++i) {
        PVOID mapped = nullptr;
        SG_BUF &buf = pRequest->sr_sglist[i];
        // On failure the count stays at the buffers already mapped: if the third fails, *pdwOpened
        // is 2 and CloseRequestBuffers undoes just those two.
        if (FAILED(AtaOpenCallerBuffer(&mapped, buf.sb_buf, buf.sb_len, access))) {
            return ERROR_INVALID_PARAMETER;
        }
        // The original pointer is saved before it is overwritten, because closing needs both it
        // and the mapped one.
        pCallerBuffers[i] = buf.sb_buf;
        buf.sb_buf = (PUCHAR)mapped;
        *pdwOpened = i + 1;
    }
    return ERROR_SUCCESS;
}

// Goes on after a failed close, so one bad buffer does not leave the rest mapped; the failure is
// still returned. fRead must be the value used for opening.
DWORD CATAPIEBIDisk::CloseRequestBuffers(PSG_REQ pRequest, BOOL fRead, PUCHAR *pCallerBuffers, DWORD dwOpened) {
    DWORD access = fRead ? ARG_O_PTR : ARG_I_PTR;
    DWORD result = ERROR_SUCCESS;
    for (DWORD i = 0; i < dwOpened; ++i) {
        SG_BUF &buf = pRequest->sr_sglist[i];
        if (FAILED(AtaCloseCallerBuffer(buf.sb_buf, pCallerBuffers[i], buf.sb_len, access))) {
            result = ERROR_GEN_FAILURE;
        }
        buf.sb_buf = pCallerBuffers[i];
    }
    return result;
}

// Reads and writes go through copy-in, mapping, transfer and unmapping here; other codes go to the
// base class. From the copy-in on, a failure does not return early but skips ahead to the clean-up
// at the end.
DWORD CATAPIEBIDisk::MainIoctl(PIOREQ pIOReq) {
    BOOL fRead = IsRead(pIOReq->dwCode);
    if (!fRead && !IsWrite(pIOReq->dwCode)) {
        return CDisk::MainIoctl(pIOReq);
    }
    if (pIOReq->pInBuf == nullptr || pIOReq->dwInBufSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    if (m_pSterileIoRequest == nullptr) {
        return ERROR_GEN_FAILURE;
    }
    // This bound is what keeps the copy in CopyInRequest inside its area.
    if (pIOReq->dwInBufSize > ATA_REQUEST_COPY_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    PSG_REQ req = nullptr;
    DWORD result = CopyInRequest(pIOReq, &req);
    // MAX_SG_BUF entries are enough because CopyInRequest refuses a larger count.
    PUCHAR callerBuffers[MAX_SG_BUF] = {};
    DWORD opened = 0;
    if (result == ERROR_SUCCESS) {
        result = OpenRequestBuffers(req, fRead, callerBuffers, &opened);
    }
    // Allocated by the first request that gets this far and kept for later ones; a size of 0 means
    // no buffer is wanted.
    if (result == ERROR_SUCCESS && m_rgbDoubleBuffer == nullptr && DoubleBufferSize() > 0) {
        DEBUGMSG(ZONE_INIT, (TEXT("Atapi!CPCMCIADisk::MainIoctl> Allocating double buffer (first use)\r\n")));
        m_rgbDoubleBuffer = (PBYTE)LocalAlloc(LPTR, DoubleBufferSize());
        if (m_rgbDoubleBuffer == nullptr) {
            DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CPCMCIADisk::MainIoctl> Failed to allocate double buffer\r\n")));
            result = ERROR_OUTOFMEMORY;
        }
    }
    if (result == ERROR_SUCCESS) {
        result = fRead ? ATARead(req) : ATAWrite(req);
        req->sr_status = result;
        // The request worked on is a private copy, so the status is also written into the caller's
        // own structure, after a failed transfer as well.
        if (!CeSafeCopyMemory(pIOReq->pInBuf + offsetof(SG_REQ, sr_status), &result, sizeof result)) {
            result = ERROR_INVALID_PARAMETER;
        }
    }
    // req stays null when the copy-in was refused, and then nothing was mapped. After a partly
    // failed open this closes the first ones. A failed close replaces the earlier result, even a
    // success, since the data may not have reached the caller.
    if (req != nullptr && CloseRequestBuffers(req, fRead, callerBuffers, opened) != ERROR_SUCCESS) {
        result = ERROR_GEN_FAILURE;
    }
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
    }
    return result;
}
