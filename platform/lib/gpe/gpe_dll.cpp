// The library entry of a display driver built on the framework: records the instance handle and
// registers the driver's debug zones.
#include "gpe.h"
#include "gpe_internal.h"

namespace {
HINSTANCE gInstance;
}

void GPESetModuleInstance(HINSTANCE hInstance) { gInstance = hInstance; }

HINSTANCE GPEModuleInstance() { return gInstance; }

extern "C" BOOL DllMain(HANDLE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        GPESetModuleInstance(static_cast<HINSTANCE>(hInstance));
        RegisterDbgZones(static_cast<HMODULE>(hInstance), &dpCurSettings);
        DisableThreadLibraryCalls(static_cast<HMODULE>(hInstance));
    } else if (dwReason == DLL_PROCESS_DETACH) {
        GPESetModuleInstance(nullptr);
    }
    return TRUE;
}
