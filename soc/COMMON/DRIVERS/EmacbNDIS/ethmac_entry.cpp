// The miniport's module entry, DriverEntry and the NDIS handlers, each forwarding to the driver object
// (the adapter context).
#include <string.h>

#include "emacb.h"

namespace {
const UCHAR kNdisMajor = 4;
const UCHAR kNdisMinor = 0;
const ULONG kEntryFailed = 1;
const ULONG kBooleanMask = 0xFF;  // NDIS takes the low byte of the answer

// NDIS hands back the context given to NdisMSetAttributesEx in SetAttributes, which is the driver
// object. The cast checks nothing, so the two must stay the same type.
NIC_DRIVER_OBJECT *Driver(NDIS_HANDLE context) { return static_cast<NIC_DRIVER_OBJECT *>(context); }

BOOLEAN MiniportCheckForHang(NDIS_HANDLE context) { return (BOOLEAN)(Driver(context)->DriverCheckForHang() & kBooleanMask); }

// Halt stops and releases the device, then the driver object; the adapter may then be initialised
// again.
void MiniportHalt(NDIS_HANDLE context) {
    NIC_DRIVER_OBJECT *d = Driver(context);
    d->DriverHalt();
    DeleteDeviceObject(d->m_pDevice);
    d->m_pDevice = nullptr;
    d->ReleaseDevice();
    DestroyDriverObject(d);
    g_bAdapterInitialized = FALSE;
}

void MiniportHandleInterrupt(NDIS_HANDLE context) { Driver(context)->DriverHandleInterrupt(); }

void MiniportIsr(PBOOLEAN recognized, PBOOLEAN queue, NDIS_HANDLE context) { Driver(context)->DriverIsr(recognized, queue); }

// The status and both byte counts come straight from the driver object; nothing is checked or
// translated on the way.
NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                                     PULONG needed) {
    return Driver(context)->DriverQueryInformation(oid, buffer, length, written, needed);
}

NDIS_STATUS MiniportReset(PBOOLEAN addressingReset, NDIS_HANDLE context) {
    return Driver(context)->DriverReset(addressingReset);
}

NDIS_STATUS MiniportSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT flags) {
    return Driver(context)->DriverSend(packet, flags);
}

NDIS_STATUS MiniportSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                   PULONG needed) {
    return Driver(context)->DriverSetInformation(oid, buffer, length, read, needed);
}
}  // namespace

// Not registered with NDIS.
extern "C" KV_EXPORT void MiniportEnableInterrupt(NDIS_HANDLE context) { Driver(context)->DriverEnableInterrupt(); }
extern "C" KV_EXPORT void MiniportDisableInterrupt(NDIS_HANDLE context) { Driver(context)->DriverDisableInterrupt(); }

extern "C" BOOL DllMain(HANDLE module, DWORD reason, LPVOID) {
    // Neither branch here uses thread notifications, so they are switched off at load.
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls((HMODULE)module);
    // Frees the error stack that DriverEntry leaves in place after a successful registration.
    if (reason == DLL_PROCESS_DETACH) ExceptionStackFree();
    return TRUE;
}

extern "C" KV_EXPORT ULONG DriverEntry(PVOID driverObject, PVOID registryPath) {
    NKDbgPrintfW(TEXT("Loading WinCE driver for ORVANE EMACB controller\r\n"));
    NDIS_HANDLE wrapper = nullptr;
    NdisMInitializeWrapper(&wrapper, driverObject, registryPath, nullptr);
    // The error stack comes first: the initialize handler may be called inside the registration.
    if (!ExceptionStackCreate()) {
        // From here on the wrapper exists, so each failure path must terminate it before
        // returning.
        NdisTerminateWrapper(wrapper, nullptr);
        return kEntryFailed;
    }
    NDIS_MINIPORT_CHARACTERISTICS chars;
    // Handlers not assigned below stay null, which tells NDIS that the miniport does not supply
    // them.
    memset(&chars, 0, sizeof chars);
    chars.MajorNdisVersion = kNdisMajor;
    chars.MinorNdisVersion = kNdisMinor;
    chars.CheckForHangHandler = MiniportCheckForHang;
    chars.HaltHandler = MiniportHalt;
    chars.HandleInterruptHandler = MiniportHandleInterrupt;
    chars.InitializeHandler = MiniportInitialize;
    chars.ISRHandler = MiniportIsr;
    chars.QueryInformationHandler = MiniportQueryInformation;
    chars.ResetHandler = MiniportReset;
    // Only the single-packet send handler is supplied, in line with the MaximumSendPackets of 1
    // set in SetDefaults.
    chars.SendHandler = MiniportSend;
    chars.SetInformationHandler = MiniportSetInformation;
    if (NdisMRegisterMiniport(wrapper, &chars, sizeof chars) != NDIS_STATUS_SUCCESS) {
        // Undoes the set-up in reverse order: the error stack first, then the wrapper.
        ExceptionStackFree();
        NdisTerminateWrapper(wrapper, nullptr);
        return kEntryFailed;
    }
    NKDbgPrintfW(TEXT("<--NIC_DRIVER_OBJECT::DriverEntry\r\n"));
    // Zero is NDIS_STATUS_SUCCESS. The wrapper and the error stack stay alive because the
    // registered handlers go on needing them.
    return 0;
}
