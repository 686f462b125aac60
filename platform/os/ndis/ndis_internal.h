// Internals shared by the NDIS stand-in's files.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kv_ndis.h"

namespace kvndis {

constexpr ULONG ADAPTER_MAGIC = 0x4E444953;  // "NDIS"

struct AdapterRec {
    ULONG magic = ADAPTER_MAGIC;
    Handlers handlers;
    std::u16string parmsKey;
    std::recursive_mutex serial;  // NDIS's serialisation of the miniport
    std::mutex state;             // guards the records below
    std::vector<Call> calls;
    std::vector<Receive> receives;
    Attributes attributes;
    Interrupt interrupt;
};

// The adapter behind a handle; null (and a logged error) for anything else.
AdapterRec *Lookup(NDIS_HANDLE adapter, const char *caller);
void Record(AdapterRec *a, const char *name, NDIS_STATUS status = 0, ULONG arg = 0, PVOID ptr = nullptr);
// True when this call of the named service must fail; *status is the status to report.
bool ShouldFail(const char *name, NDIS_STATUS *status);

}  // namespace kvndis
