// Internals shared by the display framework's modules.
#pragma once

#include "gpe.h"

// Records the engine callbacks handed over when the driver is enabled.
void GPERecordEngineCallbacks(const ENGCALLBACKS *pCallbacks);
// Records the library's instance handle (library entry).
void GPESetModuleInstance(HINSTANCE hInstance);
