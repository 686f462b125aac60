// Polled transfers on the two-wire controller, the clock waveform and the controller reset.
#include "I2CDriver.h"
#include "kv_cpu.h"

namespace {

ULONG TwiRead(PBYTE pRegs, DWORD dwOffset) { return INREG32(pRegs + dwOffset); }

void TwiWrite(PBYTE pRegs, DWORD dwOffset, ULONG ulValue) { OUTREG32(pRegs + dwOffset, ulValue); }

// One polled transfer: the registers, whether it masked the processor's interrupts, the last status
// reading and whether a wait ran out of its budget.
struct T_I2C_POLL {
    PBYTE pRegs;
    BOOL bMask;
    DWORD dwStatus;
    BOOL bTimedOut;
};

void Poll(T_I2C_POLL *p) { p->dwStatus = TwiRead(p->pRegs, KV40C_TWI_SR); }

// Error bits clear when the status is read, so each reading, the one taken before a wait included,
// is tested for them before anything else.
BOOL HasError(const T_I2C_POLL *p) { return (p->dwStatus & KV40C_TWI_ERRORS) != 0; }

// Polls until the last reading shows the awaited bit; FALSE on an error bit or an empty budget.
BOOL WaitFor(T_I2C_POLL *p, DWORD dwAwaited) {
    LONG lBudget = I2C_POLL_BUDGET;
    while (!HasError(p)) {
        if (p->dwStatus & dwAwaited) {
            return TRUE;
        }
        if (--lBudget < 0) {
            p->bTimedOut = TRUE;
            return FALSE;
        }
        Poll(p);
    }
    return FALSE;
}

// Unmasks the processor's interrupts when the transfer masked them and prints why it failed.
int FailTransfer(const T_I2C_POLL *p, LPCWSTR pszReason) {
    if (p->bMask) {
        EnableCpuInterrupts();
    }
    if (pszReason) {
        NKDbgPrintfW(pszReason);
    }
    if (p->dwStatus & KV40C_TWI_OVRE) {
        NKDbgPrintfW(TEXT("I2C Error: KV40C_TWI_OVRE\r\n"));
    }
    if (p->dwStatus & KV40C_TWI_UNRE) {
        NKDbgPrintfW(TEXT("I2C Error: KV40C_TWI_UNRE\r\n"));
    }
    if (p->dwStatus & KV40C_TWI_NACK) {
        NKDbgPrintfW(TEXT("I2C Error: KV40C_TWI_NACK\r\n"));
    }
    if (p->bTimedOut) {
        NKDbgPrintfW(TEXT("I2C Error: Timeout\r\n"));
    }
    return -1;
}

// Clears stale error bits and masks the processor's interrupts when the request asks for it.
void BeginTransfer(T_I2C_POLL *p) {
    Poll(p);
    if (p->bMask) {
        DisableCpuInterrupts();
    }
}

// The internal-address register is written only for a nonzero size.
void SetInternalAddress(PBYTE pRegs, DWORD dwMode, DWORD dwInternalAddress) {
    if (dwMode & KV40C_TWI_IADRSZ_MASK) {
        TwiWrite(pRegs, KV40C_TWI_IADR, dwInternalAddress);
    }
}

int EndTransfer(const T_I2C_POLL *p) {
    if (p->bMask) {
        EnableCpuInterrupts();
    }
    return 0;
}

int I2CWriteBytes(PBYTE pRegs, DWORD dwMode, DWORD dwInternalAddress, const BYTE *pData, DWORD dwLength,
                  BOOL bMask) {
    T_I2C_POLL poll = {pRegs, bMask, 0, FALSE};
    BeginTransfer(&poll);
    SetInternalAddress(pRegs, dwMode, dwInternalAddress);
    TwiWrite(pRegs, KV40C_TWI_MMR, dwMode & ~KV40C_TWI_MREAD);
    if (dwLength < 2) {
        TwiWrite(pRegs, KV40C_TWI_CR, KV40C_TWI_START_STOP_MSEN);
        TwiWrite(pRegs, KV40C_TWI_THR, pData[0]);
    } else {
        for (DWORD i = 0; i < dwLength; ++i) {
            TwiWrite(pRegs, KV40C_TWI_CR, KV40C_TWI_START_MSEN);
            if (i == dwLength - 1) {
                TwiWrite(pRegs, KV40C_TWI_CR, KV40C_TWI_STOP);
            }
            Poll(&poll);
            if (!WaitFor(&poll, KV40C_TWI_TXRDY)) {
                return FailTransfer(&poll, NULL);
            }
            TwiWrite(pRegs, KV40C_TWI_THR, pData[i]);
        }
    }
    Poll(&poll);
    if (!WaitFor(&poll, KV40C_TWI_TXCOMP)) {
        return FailTransfer(&poll, NULL);
    }
    return EndTransfer(&poll);
}

int ReadOneByte(T_I2C_POLL *p, PBYTE pBuffer) {
    TwiWrite(p->pRegs, KV40C_TWI_CR, KV40C_TWI_START);
    Poll(p);
    if (HasError(p)) {
        return FailTransfer(p, NULL);
    }
    TwiWrite(p->pRegs, KV40C_TWI_CR, KV40C_TWI_STOP);
    Poll(p);
    if (!WaitFor(p, KV40C_TWI_TXCOMP)) {
        return FailTransfer(p, NULL);
    }
    if (!(p->dwStatus & KV40C_TWI_RXRDY)) {
        return FailTransfer(p, TEXT("I2C Error: transfer ended before the data\r\n"));
    }
    pBuffer[0] = (BYTE)TwiRead(p->pRegs, KV40C_TWI_RHR);
    return 0;
}

// Stores the received bytes up to the request's length; the stop goes out before the last one.
int ReadManyBytes(T_I2C_POLL *p, PBYTE pBuffer, DWORD dwLength) {
    TwiWrite(p->pRegs, KV40C_TWI_CR, KV40C_TWI_START_MSEN);
    Poll(p);
    LONG lBudget = I2C_POLL_BUDGET;
    DWORD dwStored = 0;
    for (;;) {
        if (p->dwStatus & KV40C_TWI_RXRDY) {
            if (dwStored == dwLength) {
                return FailTransfer(p, TEXT("I2C Error: more bytes than requested\r\n"));
            }
            pBuffer[dwStored++] = (BYTE)TwiRead(p->pRegs, KV40C_TWI_RHR);
            if (dwStored == dwLength - 1) {
                TwiWrite(p->pRegs, KV40C_TWI_CR, KV40C_TWI_STOP);
            }
        }
        if (HasError(p)) {
            return FailTransfer(p, NULL);
        }
        if (p->dwStatus & KV40C_TWI_TXCOMP) {
            break;
        }
        if (--lBudget < 0) {
            p->bTimedOut = TRUE;
            return FailTransfer(p, NULL);
        }
        Poll(p);
    }
    if (dwStored != dwLength) {
        return FailTransfer(p, TEXT("I2C Error: transfer ended before the data\r\n"));
    }
    return 0;
}

int I2CReadBytes(PBYTE pRegs, DWORD dwMode, DWORD dwInternalAddress, PBYTE pBuffer, DWORD dwLength, BOOL bMask) {
    T_I2C_POLL poll = {pRegs, bMask, 0, FALSE};
    BeginTransfer(&poll);
    TwiWrite(pRegs, KV40C_TWI_MMR, dwMode | KV40C_TWI_MREAD);
    SetInternalAddress(pRegs, dwMode, dwInternalAddress);
    int result = dwLength == 1 ? ReadOneByte(&poll, pBuffer) : ReadManyBytes(&poll, pBuffer, dwLength);
    return result == 0 ? EndTransfer(&poll) : result;
}

DWORD MasterMode(DWORD dwAddress, DWORD dwSize) {
    return (dwAddress << KV40C_TWI_DADR_SHIFT) + ((dwSize << KV40C_TWI_IADRSZ_SHIFT) & KV40C_TWI_IADRSZ_MASK);
}

// Brings the controller to the handle's clock before a transfer.
void ApplyClockWord(PBYTE pRegs, DWORD dwClockWord) {
    if (TwiRead(pRegs, KV40C_TWI_CWGR) != dwClockWord) {
        TwiWrite(pRegs, KV40C_TWI_CWGR, dwClockWord);
        Sleep(I2C_RESET_SETTLE_MS);
    }
}

}  // namespace

void I2CEnterDevice(PT_I2CDEVICE_STRUCTURE pDevice) {
    EnterCriticalSection(&pDevice->csDevice);
    while (pDevice->pLockHolder != NULL && pDevice->dwLockThread != GetCurrentThreadId()) {
        LeaveCriticalSection(&pDevice->csDevice);
        WaitForSingleObject(pDevice->hBusFree, INFINITE);
        EnterCriticalSection(&pDevice->csDevice);
    }
}

void I2CLeaveDevice(PT_I2CDEVICE_STRUCTURE pDevice) { LeaveCriticalSection(&pDevice->csDevice); }

BOOL ComputeClockWaveform(DWORD dwRate, DWORD *pdwClockWord) {
    DWORD dwMck = 0, dwReturned = 0;
    if (dwRate == 0 ||
        !KernelIoControl(IOCTL_HAL_MASTERCLOCK, NULL, 0, &dwMck, sizeof(dwMck), &dwReturned)) {
        return FALSE;
    }
    // In 64 bits: twice a rate of 2^31 or more does not fit in 32. A quotient below the controller's
    // own 6 clocks cannot be reached: the fastest divider is the closest.
    ULONGLONG ullQuotient = (ULONGLONG)dwMck / (2ull * dwRate);
    DWORD dwDiv = ullQuotient > KV40C_TWI_DIV_OFFSET ? (DWORD)(ullQuotient - KV40C_TWI_DIV_OFFSET) : 0;
    DWORD dwExponent = 0;
    while (dwDiv > KV40C_TWI_DIV_MAX) {
        dwDiv >>= 1;
        ++dwExponent;
    }
    if (dwExponent > KV40C_TWI_CKDIV_MAX) {
        NKDbgPrintfW(TEXT("I2C : Invalid Frequency\r\n"));
        dwExponent = KV40C_TWI_CKDIV_MAX;
        dwDiv = KV40C_TWI_DIV_MAX;
    }
    *pdwClockWord = (dwExponent << KV40C_TWI_CKDIV_SHIFT) + (dwDiv << KV40C_TWI_CHDIV_SHIFT) + dwDiv;
    return TRUE;
}

int ResetI2CController(PT_I2CDEVICE_STRUCTURE pDevice, DWORD dwClockWord) {
    PBYTE pRegs = pDevice->pTwiRegs;
    I2CEnterDevice(pDevice);
    TwiWrite(pRegs, KV40C_TWI_IDR, KV40C_TWI_ALL_INTERRUPTS);
    TwiWrite(pRegs, KV40C_TWI_CR, KV40C_TWI_SWRST);
    TwiWrite(pRegs, KV40C_TWI_CR, KV40C_TWI_MSEN);
    TwiWrite(pRegs, KV40C_TWI_CWGR, dwClockWord);
    Sleep(I2C_RESET_SETTLE_MS);
    I2CLeaveDevice(pDevice);
    return 0;
}

// One transfer under the device lock at the handle's rate; a failed transfer resets the controller.
template <class Transfer>
static BOOL RunI2CTransfer(PT_I2COPEN_STRUCTURE pOpen, Transfer transfer) {
    PT_I2CDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    I2CEnterDevice(pDevice);
    ApplyClockWord(pDevice->pTwiRegs, pOpen->dwClockWord);
    BOOL bOk = transfer(pDevice->pTwiRegs) == 0;
    if (!bOk) {
        ResetI2CController(pDevice, pOpen->dwClockWord);
    }
    I2CLeaveDevice(pDevice);
    return bOk;
}

BOOL ReadI2CDevice(PT_I2COPEN_STRUCTURE pOpen, DWORD dwAddress, DWORD dwInternalAddress, DWORD dwSize,
                   DWORD dwMask, PBYTE pBuffer, DWORD dwCount) {
    if (pBuffer == NULL || dwCount < 1) {
        return FALSE;
    }
    return RunI2CTransfer(pOpen, [&](auto pRegs) {
        return I2CReadBytes(pRegs, MasterMode(dwAddress, dwSize), dwInternalAddress, pBuffer, dwCount, dwMask != 0);
    });
}

BOOL WriteI2CDevice(PT_I2COPEN_STRUCTURE pOpen, DWORD dwAddress, DWORD dwInternalAddress, DWORD dwSize,
                    DWORD dwMask, const BYTE *pData, DWORD dwCount) {
    if (pData == NULL || dwCount < 1) {
        return FALSE;
    }
    return RunI2CTransfer(pOpen, [&](auto pRegs) {
        return I2CWriteBytes(pRegs, MasterMode(dwAddress, dwSize), dwInternalAddress, pData, dwCount, dwMask != 0);
    });
}
