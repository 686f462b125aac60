// The count a request returns to its caller.
#pragma once

#include <string.h>

#include "ce_types.h"

// Stores the count at whatever address the caller gave (a word store at an odd address lands on the
// rounded-down word on the target); a null pointer takes nothing.
inline void KvStoreCount(PDWORD pCount, DWORD dwCount) {
    if (pCount != NULL) {
        memcpy(pCount, &dwCount, sizeof dwCount);
    }
}
