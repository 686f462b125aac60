// Base types and constants of the target platform, declared for the 32-bit host build.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if !defined(__i386__) && !defined(KV_ALLOW_64BIT)
#error "The driver set is built for the target's 32-bit data model (-m32)."
#endif

#define WINAPI
#define CALLBACK
#define APIENTRY
#define IN
#define OUT
#define OPTIONAL
#define UNALIGNED
#define FAR
#define NEAR
#define CONST const
#define VOID void

#ifdef __cplusplus
#define KV_EXTERN_C extern "C"
// C linkage keeps the exported names unmangled, so a lookup by plain name finds them and C and C++
// modules can link together.
#define KV_BEGIN_C extern "C" {
#define KV_END_C }
#else
#define KV_EXTERN_C
#define KV_BEGIN_C
#define KV_END_C
#endif
// This keeps a symbol visible from outside its module even when the build hides symbols by
// default.
#define KV_EXPORT __attribute__((visibility("default")))

// BOOLEAN is one byte while BOOL is four. Passing the address of a BOOLEAN as an LPBOOL would
// overwrite the three bytes after it.
typedef uint8_t BYTE, UCHAR, BOOLEAN;
typedef uint8_t *PBYTE, *LPBYTE, *PUCHAR, *PBOOLEAN;
typedef char CHAR, *PCHAR, *LPSTR, *PSTR;
typedef const char *LPCSTR, *PCSTR;
typedef uint16_t WORD, USHORT;
typedef uint16_t *PWORD, *LPWORD, *PUSHORT;
typedef int16_t SHORT, *PSHORT;
// The fixed-width type keeps ULONG at 32 bits even where the host's unsigned long is 64.
typedef uint32_t DWORD, ULONG, UINT, UINT32;
typedef uint32_t *PDWORD, *LPDWORD, *PULONG, *PUINT;
typedef int32_t LONG, INT, INT32, BOOL;
typedef int32_t *PLONG, *LPLONG, *PINT, *PBOOL, *LPBOOL;
typedef int64_t LONGLONG, INT64;
typedef uint64_t ULONGLONG, DWORD64, UINT64;
typedef uintptr_t ULONG_PTR, DWORD_PTR, UINT_PTR, SIZE_T;
typedef intptr_t LONG_PTR, INT_PTR;
typedef void *PVOID, *LPVOID, *HANDLE;
typedef const void *LPCVOID, *PCVOID;
typedef HANDLE *PHANDLE, *LPHANDLE;
// The type is char16_t because wchar_t is 4 bytes on Linux hosts. L"..." literals therefore do not
// match it; use TEXT or a u prefix.
typedef char16_t WCHAR, TCHAR;
typedef WCHAR *PWCHAR, *LPWSTR, *PWSTR, *LPTSTR;
typedef const WCHAR *LPCWSTR, *PCWSTR, *LPCTSTR;
typedef LONG HRESULT;
typedef DWORD ACCESS_MASK, REGSAM;

// A pointer to its own incomplete structure makes this a distinct type, so C++ refuses a plain
// HANDLE here without a cast.
typedef struct KvKey_ *HKEY;
typedef HKEY *PHKEY;
typedef struct KvModule_ *HINSTANCE;
typedef HINSTANCE HMODULE;
// In C++ the empty list means no parameters, so cast the pointer to the function's real type
// before calling it.
typedef intptr_t (*FARPROC)();

// The size checks on records that contain pointers, such as the 64-byte bus request, depend on
// this.
static_assert(sizeof(void *) == 4, "pointers are 4 bytes on the target");
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2, "target data model");

// The argument is pasted before it is expanded, so it must be a literal: TEXT("a") gives u"a", but
// a macro name would become an identifier starting with u.
#define TEXT(s) u##s
#define _T(s) u##s
#define _TEXT(s) u##s
#define L_(s) u##s

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// All bits are set, so a failed handle of this kind is not null and a plain truth test would
// accept it.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define LOBYTE(w) ((BYTE)((w) & 0xFF))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xFF))
#define LOWORD(l) ((WORD)((l) & 0xFFFF))
#define HIWORD(l) ((WORD)(((l) >> 16) & 0xFFFF))
// The high half is widened to DWORD before the shift, since a WORD would promote to signed int and
// 0x8000 << 16 would overflow. Low 0x1234 and high 0xABCD give 0xABCD1234, a negative LONG.
#define MAKELONG(lo, hi) ((LONG)(((WORD)(lo)) | (((DWORD)((WORD)(hi))) << 16)))
// This works on real arrays only. For a WCHAR pointer it gives 4 / 2 = 2, whatever the length of
// the buffer.
#define dim(a) (sizeof(a) / sizeof((a)[0]))
#ifndef _countof
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#endif

// Large integer, used for physical addresses.
typedef union _LARGE_INTEGER {
    // The halves overlay QuadPart with the low one first, which fits a little-endian machine:
    // 0x100000002 reads as LowPart 2 and HighPart 1. Set both halves, or a stale HighPart changes
    // the address.
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID, *LPGUID;
typedef const GUID *LPCGUID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME;

typedef struct _RECT {
    // By Win32 convention right and bottom lie just outside the rectangle, so the width is right -
    // left.
    LONG left, top, right, bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT *LPCRECT;
typedef struct _POINT {
    LONG x, y;
} POINT, *PPOINT, *LPPOINT;
typedef struct _SIZE {
    LONG cx, cy;
} SIZE, *PSIZE;

// Win32 error codes used by the drivers and the platform.
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_SECTOR_NOT_FOUND 27L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_TIMEOUT 1460L

// COM-style results (caller-buffer mapping).
#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005L)
// The low 16 bits hold a Win32 error code: 0x57 is 87, ERROR_INVALID_PARAMETER. In the same way
// E_ACCESSDENIED carries 5.
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// Access, share and creation flags of CreateFileW.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1
// Creation modes are alternatives, not flags; combining 1 and 2 would give 3, OPEN_EXISTING.
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
// This can also be the low half of a valid position in a large file, so under Win32 the last error
// decides whether the call failed.
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

// Device I/O control codes.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method))
// The method fills bits 0 and 1, the function bits 2 to 13, the access bits 14 and 15, and the
// device type the rest.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2
#define FILE_DEVICE_HAL 0x00000101
// With function 0x400, buffered method and any access, this type gives 0x00321000, the value of
// IOCTL_POWER_CAPABILITIES.
#define FILE_DEVICE_POWER 0x00000032
