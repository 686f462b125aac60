// Inside the USB host library: the OHCI register map, the pool's allocator and what the entry points
// hand to the controller factory.
#pragma once

#include "ohci_lib.h"

// Registers.
#define HC_REVISION 0x00u
#define HC_CONTROL 0x04u
#define HC_COMMAND_STATUS 0x08u
#define HC_INTERRUPT_STATUS 0x0Cu
#define HC_INTERRUPT_ENABLE 0x10u
#define HC_INTERRUPT_DISABLE 0x14u
#define HC_HCCA 0x18u
#define HC_CONTROL_HEAD_ED 0x20u
#define HC_FM_INTERVAL 0x34u
#define HC_PERIODIC_START 0x40u
#define HC_RH_PORT_STATUS(n) (0x54u + 4u * (n))  // n = 0, 1

#define HC_REVISION_MASK 0xFFu
#define HC_REVISION_1_0 0x10u

#define HC_CONTROL_CLE 0x10u
#define HC_CONTROL_HCFS_MASK 0xC0u
#define HC_HCFS_RESET 0x00u
#define HC_HCFS_RESUME 0x40u
#define HC_HCFS_OPERATIONAL 0x80u
#define HC_HCFS_SUSPEND 0xC0u

#define HC_CMD_HCR 0x01u
#define HC_CMD_CLF 0x02u

#define HC_INT_WDH 0x00000002u
#define HC_INT_RD 0x00000008u
#define HC_INT_RHSC 0x00000040u
#define HC_INT_MIE 0x80000000u
#define HC_INT_ALL 0xC000007Fu

// 12000 bit times per frame less the 1-bit interval adjustment, the largest data packet it allows,
// and the periodic start at 90 % of the frame.
#define HC_FRAME_INTERVAL 11999u
#define HC_FSMPS_SHIFT 16
#define HC_FSMPS 0x2778u
#define HC_PERIODIC_START_VALUE ((HC_FRAME_INTERVAL * 9u) / 10u)

// Root-hub port status: read bits, and the write-one actions at the same positions.
#define RH_PS_CCS 0x00000001u   // read: connected / write: clear port enable
#define RH_PS_PES 0x00000002u   // read: enabled / write: set port enable
#define RH_PS_PRS 0x00000010u   // read: in reset / write: set port reset
#define RH_PS_PPS 0x00000100u   // read: powered / write: set port power
#define RH_PS_CSC 0x00010000u
#define RH_PS_PESC 0x00020000u
#define RH_PS_PSSC 0x00040000u
#define RH_PS_OCIC 0x00080000u
#define RH_PS_PRSC 0x00100000u
#define RH_PS_CHANGES (RH_PS_CSC | RH_PS_PESC | RH_PS_PSSC | RH_PS_OCIC | RH_PS_PRSC)
#define RH_PS_CLEAR_ENABLE RH_PS_CCS

// The host controller communication area and its done-head word.
#define HCCA_SIZE 256u
#define HCCA_ALIGN 256u
#define HCCA_DONE_HEAD 0x84u

#define OHCI_DEFAULT_PRIORITY 101u

// The pool: a normal part from the bottom, the high-priority part above it.
void *OhciMem_Alloc(POHCI_MEMORY pMemory, DWORD cbSize, DWORD cbAlign, ULONG *pPhys);

// What HCD_Init hands to the controller factory, under the library's initialisation lock.
DWORD OhciLib_InitPriority();
