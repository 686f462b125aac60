// Application calls on serial device handles: each one is a serial device request on the handle.
#include "ce_comm.h"
#include "ce_devmgr.h"
#include "ce_kernel.h"

#include <string.h>

namespace {

// Every call below ends here. The result is DeviceIoControl's own, and nothing here touches the
// last error afterwards. The returned byte count stays local, so callers learn only success or
// failure. The cast is needed because the input parameter is not const; the null last argument
// makes the request without an overlapped record.
BOOL Request(HANDLE h, DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize) {
    DWORD returned = 0;
    return DeviceIoControl(h, code, const_cast<void *>(in), inSize, out, outSize, &returned, nullptr);
}

}  // namespace

extern "C" {

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) {
    return Request(hFile, IOCTL_SERIAL_GET_DCB, nullptr, 0, lpDCB, sizeof(DCB));
}

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
    return Request(hFile, IOCTL_SERIAL_SET_DCB, lpDCB, sizeof(DCB), nullptr, 0);
}

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return Request(hFile, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, lpCommTimeouts, sizeof(COMMTIMEOUTS));
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return Request(hFile, IOCTL_SERIAL_SET_TIMEOUTS, lpCommTimeouts, sizeof(COMMTIMEOUTS), nullptr, 0);
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
    return Request(hFile, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

// The mask arrives by value, so the request points at this call's own parameter, which lives only
// until the return.
BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    return Request(hFile, IOCTL_SERIAL_SET_WAIT_MASK, &dwEvtMask, sizeof(DWORD), nullptr, 0);
}

// The overlapped argument is unnamed and unused: the thread stays in this call until the request
// returns.
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED) {
    return Request(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
    return Request(hFile, IOCTL_SERIAL_PURGE, &dwFlags, sizeof(DWORD), nullptr, 0);
}

// The reply lands in a zeroed local record and is then split between the two outputs, either of
// which may be null. When the request fails, neither output is written.
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    SERIAL_DEV_STATUS status = {};
    if (!Request(hFile, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status))) {
        return FALSE;
    }
    // The caller's records may sit at any address.
    if (lpErrors) memcpy(lpErrors, &status.Errors, sizeof(status.Errors));
    if (lpStat) memcpy(lpStat, &status.ComStat, sizeof(status.ComStat));
    return TRUE;
}

// Turns a function code into a request that carries no data either way; CLRDTR, for example,
// becomes IOCTL_SERIAL_CLR_DTR.
BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
    DWORD code = 0;
    switch (dwFunc) {
    case SETXOFF: code = IOCTL_SERIAL_SET_XOFF; break;
    case SETXON: code = IOCTL_SERIAL_SET_XON; break;
    case SETRTS: code = IOCTL_SERIAL_SET_RTS; break;
    case CLRRTS: code = IOCTL_SERIAL_CLR_RTS; break;
    case SETDTR: code = IOCTL_SERIAL_SET_DTR; break;
    case CLRDTR: code = IOCTL_SERIAL_CLR_DTR; break;
    case SETBREAK: code = IOCTL_SERIAL_SET_BREAK_ON; break;
    case CLRBREAK: code = IOCTL_SERIAL_SET_BREAK_OFF; break;
    case SETIR: code = IOCTL_SERIAL_ENABLE_IR; break;
    case CLRIR: code = IOCTL_SERIAL_DISABLE_IR; break;
    // An unknown code fails before any request is made, so the handle is not even looked at.
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Request(hFile, code, nullptr, 0, nullptr, 0);
}

BOOL SetCommBreak(HANDLE hFile) { return EscapeCommFunction(hFile, SETBREAK); }

BOOL ClearCommBreak(HANDLE hFile) { return EscapeCommFunction(hFile, CLRBREAK); }

BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
    return Request(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, sizeof(COMMPROP));
}

BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
    return Request(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, lpModemStat, sizeof(DWORD));
}

// The order in the array is part of the request: input size first, then output size. Sizes 2048
// and 1024 go down as {2048, 1024}, 8 bytes in all.
BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
    DWORD sizes[2] = {dwInQueue, dwOutQueue};
    return Request(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, sizes, sizeof(sizes), nullptr, 0);
}

BOOL TransmitCommChar(HANDLE hFile, char cChar) {
    return Request(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, &cChar, sizeof(cChar), nullptr, 0);
}

}  // extern "C"
