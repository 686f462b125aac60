// Serial port driver ("COMn:" on the three USARTs): the port and handle records, the register map and
// the functions the register layer, the ring and transmit layer, the stream entries and the device
// requests give each other.
#pragma once

#include "ce_platform.h"
#include "ce_serial.h"
#include "kv_cpu.h"
#include "kv_pins.h"
#include "kv_regs.h"

// ---- Debug zones ----------------------------------------------------------------------------------
#define ZONE_INIT DEBUGZONE(0)
#define ZONE_OPEN DEBUGZONE(1)
#define ZONE_READ DEBUGZONE(2)
#define ZONE_WRITE DEBUGZONE(3)
#define ZONE_CLOSE DEBUGZONE(4)
#define ZONE_IOCTL DEBUGZONE(5)
#define ZONE_THREAD DEBUGZONE(6)
#define ZONE_EVENTS DEBUGZONE(7)
#define ZONE_CRITSEC DEBUGZONE(8)
#define ZONE_FLOW DEBUGZONE(9)
#define ZONE_IR DEBUGZONE(10)
#define ZONE_USR_READ DEBUGZONE(11)
#define ZONE_ALLOC DEBUGZONE(12)
#define ZONE_FUNCTION DEBUGZONE(13)
#define ZONE_WARN DEBUGZONE(14)
#define ZONE_ERROR DEBUGZONE(15)

// ---- Ports ------------------------------------------------------------------------------------------
#define SER_PORT_COUNT 3u
#define KV40_ID_US0 7u
#define KV40_BASE_US0 0xFFF8C000u
#define KV40_US_STRIDE 0x4000u  // US1 and US2 follow at this distance
#define US_WINDOW_SIZE PDC_WINDOW_END  // 0x128: the USART registers and its PDC
#define US_PDC_WINDOW_SIZE 0x28u
#define SER_PIN_COUNT 4
#define SER_PIN_RTS_ROW 2  // the RTS row of a port's pin table

// Board capability word.
#define SER_CAP_RTS_CTS 0x1u
#define SER_CAP_DTR_DSR 0x2u

// ---- USART registers ----------------------------------------------------------------------------------
#define US_CR 0x00u
#define US_MR 0x04u
#define US_IER 0x08u
#define US_IDR 0x0Cu
#define US_IMR 0x10u
#define US_CSR 0x14u
#define US_RHR 0x18u
#define US_BRGR 0x20u
#define US_RTOR 0x24u
// PDC registers in the PDC window.
#define PDCW_RPR 0x00u
#define PDCW_RCR 0x04u
#define PDCW_RNCR 0x14u
#define PDCW_TCR 0x0Cu
#define PDCW_TNCR 0x1Cu

// Control commands.
#define US_CR_RSTRX 0x4u
#define US_CR_RSTTX 0x8u
#define US_CR_RXEN 0x10u
#define US_CR_RXDIS 0x20u
#define US_CR_TXEN 0x40u
#define US_CR_TXDIS 0x80u
#define US_CR_RSTSTA 0x100u
#define US_CR_STTBRK 0x200u
#define US_CR_STPBRK 0x400u
#define US_CR_STTTO 0x800u
#define US_CR_DTREN 0x10000u
#define US_CR_DTRDIS 0x20000u

// Status and interrupt bits.
#define KV40C_US_RXBRK 0x4u
#define KV40C_US_ENDRX 0x8u
#define KV40C_US_ENDTX 0x10u
#define KV40C_US_OVRE 0x20u
#define KV40C_US_FRAME 0x40u
#define KV40C_US_PARE 0x80u
#define KV40C_US_TIMEOUT 0x100u
#define KV40C_US_TXEMPTY 0x200u
#define KV40C_US_RXBUFF 0x1000u
#define KV40C_US_DCDIC 0x40000u
#define KV40C_US_CTSIC 0x80000u
#define KV40C_US_DSR 0x200000u
#define KV40C_US_DCD 0x400000u
#define KV40C_US_CTS 0x800000u
#define US_INT_ALL 0xFFFFFFFFu
#define US_INT_RX (KV40C_US_ENDRX | KV40C_US_OVRE | KV40C_US_RXBUFF)   // 0x1028
#define US_INT_RX_END (KV40C_US_ENDRX | KV40C_US_RXBUFF)               // 0x1008
#define US_INT_TX (KV40C_US_ENDTX | KV40C_US_TXEMPTY)                  // 0x210
#define US_INT_RX_SERVE (KV40C_US_ENDRX | KV40C_US_TIMEOUT | KV40C_US_RXBUFF)  // 0x1108
#define US_INT_LINE_ERRORS (KV40C_US_OVRE | KV40C_US_FRAME | KV40C_US_PARE)   // 0xE0

// Mode register fields.
#define US_MR_MODE_MASK 0xFu
#define US_MR_MODE_NORMAL 0x0u
#define US_MR_MODE_HWHS 0x2u
#define US_MR_MODE_MODEM 0x3u
#define US_MR_CHRL_MASK 0xC0u
#define US_MR_CHRL_SHIFT 6
#define US_MR_PAR_MASK 0xE00u
#define US_MR_PAR_EVEN 0x000u
#define US_MR_PAR_ODD 0x200u
#define US_MR_PAR_SPACE 0x400u
#define US_MR_PAR_MARK 0x600u
#define US_MR_PAR_NONE 0x800u
#define US_MR_NBSTOP_MASK 0x3000u
#define US_MR_NBSTOP_1 0x0000u
#define US_MR_NBSTOP_15 0x1000u
#define US_MR_NBSTOP_2 0x2000u

#define US_BRGR_CD_MAX 0xFFFFu
#define US_RTOR_MAX 0xFFFFu
#define US_OVERSAMPLING 16u
#define US_BAUD_ROUND 10u  // the divisor is computed in tenths and rounded

// ---- Defaults and limits ------------------------------------------------------------------------------
#define SER_DEFAULT_TX_SIZE 1024u
#define SER_DEFAULT_RX_SIZE 10240u
#define SER_MIN_RX_SIZE 4096u
#define SER_MAX_TX_SIZE 0xFFFFu    // one DMA counter's reach
#define SER_MAX_RX_SIZE 131070u    // two half-ring chunks of one counter's reach each
#define SER_TX_BUFFERS 2u
#define SER_THREAD_PRIORITY 101
#define SER_THREAD_WAIT_MS 1000u
#define SER_CLOSE_RETRY_MS 1u
#define SER_TOTAL_TIMEOUT_MAX 0xFFFFFFFEu
#define SER_MS_PER_SECOND 1000u
#define SER_DEFAULT_BAUD 9600u
#define SER_DEFAULT_XONLIM 512u
#define SER_DEFAULT_XOFFLIM 128u
#define SER_DEFAULT_BYTESIZE 8u
#define SER_XON_CHAR 0x11
#define SER_XOFF_CHAR 0x13
#define SER_CR_CHAR 0x0D
#define SER_RING_TENTHS 10u
#define SER_MARK_TENTHS 8u
#define SER_FLOW_OFF_TENTHS 7u
#define SER_FLOW_ON_TENTHS 5u
#define SER_CHUNK_HALVES 2u

#define SER_DMA_OBJECT_SIZE 12u
#define SER_PHYS_SHIFT 32

// ---- Records ------------------------------------------------------------------------------------------
struct _COM_OPEN_CONTEXT;

// One per loaded instance (one port).
typedef struct _COM_INIT_CONTEXT {
    struct _COM_OPEN_CONTEXT *pAccessOwner;  // the handle with read access, or null
    struct _COM_OPEN_CONTEXT *pOpenHead;     // every open handle, newest first
    DCB dcb;
    CRITICAL_SECTION csOpen;   // open list, access owner, open count, DCB
    CRITICAL_SECTION csEvent;  // held by WaitCommEvent, taken by COM_Close
    DWORD dwOpenCount;
    DWORD dwWaitMask;    // OR of every handle's mask
    DWORD dwFiredEvents; // events in the combined mask not yet returned by a wait
    DWORD dwBoardCaps;
    COMMTIMEOUTS timeouts;
    HANDLE hReadEvent;
    HANDLE hTransmitEvent;
    volatile LONG lTxAbort;
    DWORD dwTxLeft;  // bytes still to transmit
    CRITICAL_SECTION csTransmit;
    CRITICAL_SECTION csRegs;
    PBYTE pPmcRegs;
    PBYTE pUsartRegs;
    PBYTE pPdcRegs;
    DWORD dwId;
    DWORD dwPortIndex;
    DWORD dwUsartPhys;
    DWORD dwPmcPhys;
    DWORD dwPdcPhys;
    DMA_ADAPTER_OBJECT adapter;
    // Receive ring (physical positions).
    PHYSICAL_ADDRESS rxPhys;
    DWORD dwRxStart;     // S
    DWORD dwRxEnd;       // E
    DWORD dwRxWrapEnd;   // where the reader wraps to S
    DWORD dwRxMark80;    // early-wrap mark
    PBYTE pRxVirt;
    DWORD dwRxBufferSize;
    DWORD dwRxFlowOff;   // bytes waiting at which RTS goes high
    DWORD dwRxFlowOn;    // bytes waiting below which RTS goes low again
    DWORD dwRxWrite;     // W, snapshot of the receive pointer
    DWORD dwRxRead;      // R
    // Transmit buffers.
    PBYTE *ppTxVirt;
    PHYSICAL_ADDRESS *pTxPhys;
    DWORD dwTxBufferSize;
    DWORD dwTxBufferCount;
    CRITICAL_SECTION csError;
    DWORD dwErrors;
    DWORD dwSysIntr;
    volatile LONG lThreadRun;
    HANDLE hIntrEvent;
    HANDLE hThread;
    HANDLE hWriteMutex;
} COM_INIT_CONTEXT, *PCOM_INIT_CONTEXT;

// One per open handle.
typedef struct _COM_OPEN_CONTEXT {
    PCOM_INIT_CONTEXT pPort;
    HANDLE hEvent;
    DWORD dwWaitMask;
    volatile LONG lPendingEvents;
    volatile LONG lWaitAbort;
    CRITICAL_SECTION csHandle;
    DWORD dwAccess;
    DWORD dwShareMode;
    struct _COM_OPEN_CONTEXT *pNext;
    struct _COM_OPEN_CONTEXT *pPrev;
    volatile LONG lReadAbort;
} COM_OPEN_CONTEXT, *PCOM_OPEN_CONTEXT;

// ---- Register layer -----------------------------------------------------------------------------------
extern DWORD g_dwMasterClock;

void UsWrite(PCOM_INIT_CONTEXT p, DWORD dwOffset, DWORD dwValue);
DWORD UsRead(PCOM_INIT_CONTEXT p, DWORD dwOffset);
DWORD PdcRead(PCOM_INIT_CONTEXT p, DWORD dwOffset);
void PdcWrite(PCOM_INIT_CONTEXT p, DWORD dwOffset, DWORD dwValue);

BOOL HWInit(PCOM_INIT_CONTEXT p);
BOOL HWDeinit(PCOM_INIT_CONTEXT p);
BOOL BSPSerialInit(PCOM_INIT_CONTEXT p);
BOOL BSPSerialDeinit(PCOM_INIT_CONTEXT p);
BOOL BSPSetRTS(PCOM_INIT_CONTEXT p);
BOOL BSPClearRTS(PCOM_INIT_CONTEXT p);
BOOL HWSetRTS(PCOM_INIT_CONTEXT p);
BOOL HWClearRTS(PCOM_INIT_CONTEXT p);
void HWSetBreak(PCOM_INIT_CONTEXT p);
void HWClearBreak(PCOM_INIT_CONTEXT p);
void HWSetDTR(PCOM_INIT_CONTEXT p);
void HWClearDTR(PCOM_INIT_CONTEXT p);
BOOL HWSetByteSize(PCOM_INIT_CONTEXT p, DWORD dwByteSize);
BOOL HWSetStopBits(PCOM_INIT_CONTEXT p, DWORD dwStopBits);
BOOL HWSetParity(PCOM_INIT_CONTEXT p, DWORD dwParity);
BOOL HWSetBaudRate(PCOM_INIT_CONTEXT p, DWORD dwBaud);
BOOL HWSetMode(PCOM_INIT_CONTEXT p, DWORD dwRtsControl, DWORD dwDtrControl);
void HWSetCommTimeouts(PCOM_INIT_CONTEXT p, const COMMTIMEOUTS *pTimeouts);
BOOL KV40_HWSetDCB(PCOM_INIT_CONTEXT p, const DCB *pDcb);
BOOL HWOpen(PCOM_INIT_CONTEXT p);
BOOL HWClose(PCOM_INIT_CONTEXT p);
DWORD HWInterruptStatus(PCOM_INIT_CONTEXT p);
void HWRxTimeoutOff(PCOM_INIT_CONTEXT p);
void HWRxTimeoutOn(PCOM_INIT_CONTEXT p);
void HWLoadRx(PCOM_INIT_CONTEXT p, DWORD dwPtr, DWORD dwCount, DWORD dwNext, DWORD dwNextCount);
void HWLoadRxNext(PCOM_INIT_CONTEXT p, DWORD dwNext, DWORD dwNextCount);
void HWLoadTx(PCOM_INIT_CONTEXT p, DWORD dwPtr, DWORD dwCount, DWORD dwNext, DWORD dwNextCount);
void HWLoadTxNext(PCOM_INIT_CONTEXT p, DWORD dwNext, DWORD dwNextCount);

// ---- Receive ring, transmit channel, interrupt thread --------------------------------------------------
BOOL RxFlowControl(PCOM_INIT_CONTEXT p);
DWORD HWRxUsed(PCOM_INIT_CONTEXT p);
DWORD HWRxFree(PCOM_INIT_CONTEXT p);
void HWRxSnapshot(PCOM_INIT_CONTEXT p);
void HWRxNextChunk(PCOM_INIT_CONTEXT p, DWORD dwWanted, DWORD *pStart, DWORD *pSize);
BOOL HWRxChunkAddress(PCOM_INIT_CONTEXT p, DWORD dwStart, DWORD dwSize, DWORD *pNext, DWORD *pNextSize);
void HWRxResetRing(PCOM_INIT_CONTEXT p);
void HWRxLoadFirst(PCOM_INIT_CONTEXT p);
BOOL HWRxStart(PCOM_INIT_CONTEXT p, DWORD dwWanted);
DWORD HWReadRxRing(PCOM_INIT_CONTEXT p, DWORD dwCount, PBYTE *ppBuffer);
void HWPurgeRx(PCOM_OPEN_CONTEXT pOpen);
void HWTxAbort(PCOM_OPEN_CONTEXT pOpen);
void HWTxAbortPort(PCOM_INIT_CONTEXT p);
DWORD HWTransmit(PCOM_INIT_CONTEXT p, const BYTE *pBuffer, DWORD dwCount, DWORD dwTotal, DWORD dwStartTick);
DWORD HWInterruptThread(LPVOID pContext);
void SignalPortEvent(PCOM_INIT_CONTEXT p, BOOL bRead);

// ---- Requests and events ---------------------------------------------------------------------------------
BOOL ApplyDCB(PCOM_INIT_CONTEXT p, const DCB *pDcb);
BOOL WaitCommEvent(PCOM_OPEN_CONTEXT pOpen, PDWORD pfdwEventMask);
void EvaluateEventFlag(PCOM_INIT_CONTEXT p, DWORD dwEvents);
DWORD TotalTimeout(DWORD dwMultiplier, DWORD dwCount, DWORD dwConstant);

KV_BEGIN_C
BOOL DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved);
BOOL SerialLoadEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved);
DWORD COM_Init(LPCWSTR pszActiveKey, LPCVOID pBusContext);
BOOL COM_Deinit(DWORD dwContext);
DWORD COM_Open(DWORD dwContext, DWORD dwAccess, DWORD dwShareMode);
BOOL COM_PreClose(DWORD dwOpenContext);
BOOL COM_Close(DWORD dwOpenContext);
DWORD COM_Read(DWORD dwOpenContext, LPVOID pBuffer, DWORD dwCount);
DWORD COM_Write(DWORD dwOpenContext, LPCVOID pBuffer, DWORD dwCount);
DWORD COM_Seek(DWORD dwOpenContext, LONG lAmount, WORD wType);
BOOL COM_PowerUp(DWORD dwContext);
BOOL COM_PowerDown(DWORD dwContext);
BOOL COM_IOControl(DWORD dwOpenContext, DWORD dwCode, PBYTE pIn, DWORD dwInSize, PBYTE pOut, DWORD dwOutSize,
                   PDWORD pdwReturned);
KV_END_C
