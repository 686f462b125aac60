// Serial devices: the line-settings, time-out, status and properties records, the communication
// events, the purge flags and the serial device requests. Shared by serial drivers and by the
// application calls of ce_comm.h.
#pragma once

#include "ce_types.h"

// Device-control block: the line settings of a port.
typedef struct _DCB {
    // By Win32 convention this holds sizeof(DCB), 28, which lets the receiver recognise the
    // layout.
    DWORD DCBlength;
    DWORD BaudRate;
    // From here to fDummy2 the bit fields share one DWORD: 15 bits of settings and 17 unused. A
    // new flag has to be taken out of fDummy2, or the later members move.
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    // Two bits hold 0 to 3, just enough for the four RTS_CONTROL codes.
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
} DCB, *LPDCB;
// There is no padding: the five characters end at offset 26, where wReserved1 fits on an even
// address.
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");

// fDtrControl and fRtsControl values.
#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03

// Parity and stop-bit codes.
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
// Stop-bit codes are not counts: 0 means one stop bit and 2 means two.
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

// Baud rates.
#define CBR_110 110
// These constants equal the rate itself and belong in BaudRate. The BAUD_ bits further down are a
// separate set for capability masks.
#define CBR_300 300
#define CBR_600 600
#define CBR_1200 1200
#define CBR_2400 2400
#define CBR_4800 4800
#define CBR_9600 9600
#define CBR_14400 14400
#define CBR_19200 19200
#define CBR_38400 38400
#define CBR_56000 56000
#define CBR_57600 57600
#define CBR_115200 115200
#define CBR_128000 128000

// Time-outs of reads and writes, in milliseconds.
typedef struct _COMMTIMEOUTS {
    // This limits the gap between two received bytes. The total limits work differently: in Win32
    // they are the multiplier times the bytes requested plus the constant, so 2 and 100 allow 200
    // ms for 50 bytes.
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is 20 bytes");

// Line status of a port.
typedef struct _COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    // Seven flags and these 25 bits fill one DWORD, which keeps cbInQue at offset 4.
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;
static_assert(sizeof(COMSTAT) == 12, "COMSTAT is 12 bytes");

// The record of IOCTL_SERIAL_GET_COMMSTATUS: the error word, then the status.
typedef struct _SERIAL_DEV_STATUS {
    DWORD Errors;
    // The status starts at offset 4, so a pointer to the whole record cannot stand in for a
    // COMSTAT pointer.
    COMSTAT ComStat;
} SERIAL_DEV_STATUS, *PSERIAL_DEV_STATUS;
static_assert(sizeof(SERIAL_DEV_STATUS) == 16, "status record is 16 bytes");

// Communication properties of a port.
typedef struct _COMMPROP {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    // The members end at offset 62, and two bytes of tail padding bring the record to 64.
    WCHAR wcProvChar[1];
} COMMPROP, *LPCOMMPROP;
static_assert(sizeof(COMMPROP) == 64, "COMMPROP is 64 bytes");

// This has the same value as SP_PARITY but belongs to dwServiceMask, while SP_PARITY and the other
// SP_ bits describe dwSettableParams.
#define SP_SERIALCOMM 0x00000001u
#define PST_RS232 0x00000001u
#define PCF_RTSCTS 0x0002u
#define PCF_TOTALTIMEOUTS 0x0040u
#define PCF_INTTIMEOUTS 0x0080u
#define SP_PARITY 0x0001u
#define SP_BAUD 0x0002u
#define SP_DATABITS 0x0004u
#define SP_STOPBITS 0x0008u
#define SP_HANDSHAKING 0x0010u
#define BAUD_075 0x00000001u
#define BAUD_110 0x00000002u
#define BAUD_300 0x00000010u
#define BAUD_600 0x00000020u
#define BAUD_1200 0x00000040u
#define BAUD_2400 0x00000100u
#define BAUD_4800 0x00000200u
#define BAUD_7200 0x00000400u
#define BAUD_9600 0x00000800u
#define BAUD_14400 0x00001000u
#define BAUD_19200 0x00002000u
#define BAUD_38400 0x00004000u
#define BAUD_56K 0x00008000u
// The bits do not follow the order of the rates: 57600 has a higher bit than 115200. The highest
// bit set is therefore not the fastest rate.
#define BAUD_57600 0x00040000u
#define BAUD_115200 0x00020000u
#define DATABITS_5 0x0001u
#define DATABITS_6 0x0002u
#define DATABITS_7 0x0004u
#define DATABITS_8 0x0008u
#define STOPBITS_10 0x0001u
#define STOPBITS_15 0x0002u
#define STOPBITS_20 0x0004u
// Parity bits start at 0x0100 because they share wSettableStopParity with the stop bits; one stop
// bit without parity is 0x0101.
#define PARITY_NONE 0x0100u
#define PARITY_ODD 0x0200u
#define PARITY_EVEN 0x0400u

// Communication events.
#define EV_RXCHAR 0x0001u
// Event bits are combined into a wait mask, so one wait can cover several events.
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u
#define EV_POWER 0x2000u

// Purge flags.
#define PURGE_TXABORT 0x0001u
// In Win32 the abort bits end outstanding calls and the clear bits empty the queues. They are
// independent; doing both for receive takes 0x000A.
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// Modem status bits.
#define MS_CTS_ON 0x0010u
// These bits report the present level of a line, while the EV_ bits report a change. The values
// differ, CTS being 0x0010 here and 0x0008 there, so the masks cannot be exchanged.
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

// Serial device requests.
#define IOCTL_SERIAL_SET_BREAK_ON 0x001B0004u
// The codes follow the CTL_CODE layout with device type 0x1B, buffered method and any access.
// Function 2 shifted left by 2 gives the 8 seen here, and each next function adds 4.
#define IOCTL_SERIAL_SET_BREAK_OFF 0x001B0008u
#define IOCTL_SERIAL_SET_DTR 0x001B000Cu
#define IOCTL_SERIAL_CLR_DTR 0x001B0010u
#define IOCTL_SERIAL_SET_RTS 0x001B0014u
#define IOCTL_SERIAL_CLR_RTS 0x001B0018u
#define IOCTL_SERIAL_SET_XOFF 0x001B001Cu
#define IOCTL_SERIAL_SET_XON 0x001B0020u
#define IOCTL_SERIAL_GET_WAIT_MASK 0x001B0024u
#define IOCTL_SERIAL_SET_WAIT_MASK 0x001B0028u
#define IOCTL_SERIAL_WAIT_ON_MASK 0x001B002Cu
#define IOCTL_SERIAL_GET_COMMSTATUS 0x001B0030u
#define IOCTL_SERIAL_GET_MODEMSTATUS 0x001B0034u
#define IOCTL_SERIAL_GET_PROPERTIES 0x001B0038u
#define IOCTL_SERIAL_SET_TIMEOUTS 0x001B003Cu
// Both names have one value, so a switch can have a case for only one of them.
#define IOCTL_SERIAL_SET_COMMTIMEOUTS IOCTL_SERIAL_SET_TIMEOUTS
#define IOCTL_SERIAL_GET_TIMEOUTS 0x001B0040u
#define IOCTL_SERIAL_PURGE 0x001B0044u
#define IOCTL_SERIAL_SET_QUEUE_SIZE 0x001B0048u
#define IOCTL_SERIAL_IMMEDIATE_CHAR 0x001B004Cu
#define IOCTL_SERIAL_GET_DCB 0x001B0050u
#define IOCTL_SERIAL_SET_DCB 0x001B0054u
#define IOCTL_SERIAL_ENABLE_IR 0x001B0058u
#define IOCTL_SERIAL_DISABLE_IR 0x001B005Cu
