// Device-driver support: register windows, physical memory, DMA buffers, register and port accessors,
// bus-access handles and caller buffers.
#pragma once

#include "ce_types.h"

typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
    VMEBus = 6,
    NuBus = 7,
    PCMCIABus = 8,
    MaximumInterfaceType
} INTERFACE_TYPE;

// The DMA adapter record: {16-bit size 12, interface type, bus number}.
typedef struct _DMA_ADAPTER_OBJECT {
    USHORT ObjectSize;
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
} DMA_ADAPTER_OBJECT, *PDMA_ADAPTER_OBJECT;
static_assert(sizeof(DMA_ADAPTER_OBJECT) == 12, "adapter record is 12 bytes");

// Memory protection and allocation flags.
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_NOCACHE 0x200u
#define PAGE_PHYSICAL 0x400u
#define MEM_COMMIT 0x1000u
#define MEM_RESERVE 0x2000u
#define MEM_DECOMMIT 0x4000u
#define MEM_RELEASE 0x8000u

// Descriptors of CeOpenCallerBufferPtr.
#define ARG_I_PTR 0x1u
#define ARG_O_PTR 0x2u
#define ARG_IO_PTR (ARG_I_PTR | ARG_O_PTR)

KV_BEGIN_C

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, ULONG NumberOfBytes, BOOLEAN CacheEnable);
void MmUnmapIoSpace(PVOID BaseAddress, ULONG NumberOfBytes);

LPVOID VirtualAlloc(LPVOID lpAddress, DWORD dwSize, DWORD flAllocationType, DWORD flProtect);
// With PAGE_PHYSICAL, lpvSrc is the physical address shifted right by 8.
BOOL VirtualCopy(LPVOID lpvDest, LPVOID lpvSrc, DWORD cbSize, DWORD fdwProtect);
BOOL VirtualFree(LPVOID lpAddress, DWORD dwSize, DWORD dwFreeType);

PVOID HalAllocateCommonBuffer(PDMA_ADAPTER_OBJECT DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                              BOOLEAN CacheEnabled);
void HalFreeCommonBuffer(PDMA_ADAPTER_OBJECT DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                         PVOID VirtualAddress, BOOLEAN CacheEnabled);
LPVOID AllocPhysMem(DWORD cbSize, DWORD fdwProtect, DWORD dwAlignmentMask, DWORD dwFlags, PULONG pPhysicalAddress);
BOOL FreePhysMem(LPVOID lpvAddress);

HANDLE CreateBusAccessHandle(LPCWSTR lpActiveRegPath);
void CloseBusAccessHandle(HANDLE hBusAccess);

// Register and port accessors: the only way to reach a device register.
UCHAR READ_REGISTER_UCHAR(volatile const UCHAR *Register);
USHORT READ_REGISTER_USHORT(volatile const USHORT *Register);
ULONG READ_REGISTER_ULONG(volatile const ULONG *Register);
void WRITE_REGISTER_UCHAR(volatile UCHAR *Register, UCHAR Value);
void WRITE_REGISTER_USHORT(volatile USHORT *Register, USHORT Value);
void WRITE_REGISTER_ULONG(volatile ULONG *Register, ULONG Value);
UCHAR READ_PORT_UCHAR(volatile const UCHAR *Port);
USHORT READ_PORT_USHORT(volatile const USHORT *Port);
ULONG READ_PORT_ULONG(volatile const ULONG *Port);
void WRITE_PORT_UCHAR(volatile UCHAR *Port, UCHAR Value);
void WRITE_PORT_USHORT(volatile USHORT *Port, USHORT Value);
void WRITE_PORT_ULONG(volatile ULONG *Port, ULONG Value);
void READ_PORT_BUFFER_USHORT(volatile const USHORT *Port, PUSHORT Buffer, ULONG Count);
void WRITE_PORT_BUFFER_USHORT(volatile USHORT *Port, const USHORT *Buffer, ULONG Count);
void READ_PORT_BUFFER_UCHAR(volatile const UCHAR *Port, PUCHAR Buffer, ULONG Count);
void WRITE_PORT_BUFFER_UCHAR(volatile UCHAR *Port, const UCHAR *Buffer, ULONG Count);

// Caller buffers: map a pointer found inside a request record for the duration of one request.
HRESULT CeOpenCallerBufferPtr(PVOID *ppDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                              DWORD ArgumentDescriptor, BOOL ForceDuplicate);
HRESULT CeCloseCallerBuffer(PVOID pDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                            DWORD ArgumentDescriptor);
// A copy that reports a bad source or destination instead of faulting.
BOOL CeSafeCopyMemory(LPVOID pDest, LPCVOID pSrc, DWORD cbSize);

KV_END_C

// Register helpers on top of the accessors.
#define INREG8(x) READ_REGISTER_UCHAR((volatile const UCHAR *)(x))
#define OUTREG8(x, v) WRITE_REGISTER_UCHAR((volatile UCHAR *)(x), (UCHAR)(v))
#define INREG16(x) READ_REGISTER_USHORT((volatile const USHORT *)(x))
#define OUTREG16(x, v) WRITE_REGISTER_USHORT((volatile USHORT *)(x), (USHORT)(v))
#define INREG32(x) READ_REGISTER_ULONG((volatile const ULONG *)(x))
#define OUTREG32(x, v) WRITE_REGISTER_ULONG((volatile ULONG *)(x), (ULONG)(v))
#define SETREG32(x, m) OUTREG32(x, INREG32(x) | (m))
#define CLRREG32(x, m) OUTREG32(x, INREG32(x) & ~(ULONG)(m))
#define MASKREG32(x, mask, v) OUTREG32(x, (INREG32(x) & ~(ULONG)(mask)) | ((v) & (mask)))
#define SETREG16(x, m) OUTREG16(x, INREG16(x) | (m))
#define CLRREG16(x, m) OUTREG16(x, INREG16(x) & ~(USHORT)(m))
