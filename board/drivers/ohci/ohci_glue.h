// USB host port glue: the port's register window, clocks, pins and system interrupt, kept in the record
// the host library treats as its device context.
#pragma once

#include "ce_platform.h"
#include "kv_regs.h"
#include "ohci_lib.h"

#define KV40_BASE_OHCI 0x00A00000u
#define KV40_OHCI_WINDOW_SIZE 0x5Cu
#define KV40_ID_OHCI 29u
#define KV40_OHCI_SYSTEM_CLOCK 0x40u                 // PMC_SCER / PMC_SCDR
#define KV40_OHCI_PERIPH_CLOCK (1u << KV40_ID_OHCI)  // PMC_PCER / PMC_PCDR

#define OHCI_DEFAULT_TOTAL_MEM 65536u
#define OHCI_DEFAULT_HIGH_PRIO_MEM 16384u
#define OHCI_POWER_BUDGET_MA 500u

// Port pins: the two port-enable outputs (low = on) and the two port flag inputs.
#define OHCI_PIN_ENA 24u
#define OHCI_PIN_ENB 21u
#define OHCI_PIN_FGLA 23u
#define OHCI_PIN_FGLB 20u

typedef struct _T_OHCI_GLUE {
    POHCI_MEMORY pMemory;
    POHCI_CONTROLLER pController;
    DWORD dwSysIntr;  // SYSINTR_UNDEFINED when the request failed
    PBYTE pRegs;
} T_OHCI_GLUE, *PT_OHCI_GLUE;
static_assert(sizeof(T_OHCI_GLUE) == 16, "glue record is 16 bytes");

KV_BEGIN_C
BOOL InitializeOHCI(PT_OHCI_GLUE pGlue, LPCWSTR szDriverKey);
void OhcdPdd_EnableClocks(void);
void OhcdPdd_DisableClocks(void);
BOOL OhcdPdd_SetupPins(void);
DWORD OhcdPdd_GetRegisterBase(void);
DWORD OhcdPdd_GetIrq(void);
KV_END_C
