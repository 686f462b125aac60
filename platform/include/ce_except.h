// Protected blocks around register sequences: the host form of the target's structured exception
// handling. A register access that faults inside a protected block leaves the block at once and runs
// its handler; the handler runs with every object of the block destroyed.
//
//     CE_TRY {
//         OUTREG8(reg, value);
//     } CE_EXCEPT {
//         return ERROR_GEN_FAILURE;
//     }
#pragma once

#include "ce_types.h"

// What a faulting register access raises (only inside a protected block).
struct CeRegisterFault {
    ULONG address;  // physical address of the access
};

KV_BEGIN_C
// Marks the calling thread as inside / outside a protected block (blocks nest).
void CeEnterProtectedBlock(void);
void CeLeaveProtectedBlock(void);
KV_END_C

class CeProtectedBlock {
public:
    CeProtectedBlock() { CeEnterProtectedBlock(); }
    ~CeProtectedBlock() { CeLeaveProtectedBlock(); }
    CeProtectedBlock(const CeProtectedBlock &) = delete;
    CeProtectedBlock &operator=(const CeProtectedBlock &) = delete;
};

#define CE_TRY                                   \
    try {                                        \
        CeProtectedBlock ce_protected_block_;    \
        (void)ce_protected_block_;
#define CE_EXCEPT \
    }             \
    catch (const CeRegisterFault &)
