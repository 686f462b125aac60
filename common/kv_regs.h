// Physical bases and register offsets of the blocks that several drivers share.
#pragma once

#include "ce_types.h"

// Power management controller.
#define KV40_BASE_PMC 0xFFFFFC00u
#define KV40_PMC_WINDOW_SIZE 0xE8u
#define PMC_SCER 0x00u  // system clock enable
#define PMC_SCDR 0x04u  // system clock disable
#define PMC_SCSR 0x08u  // system clock status
#define PMC_PCER 0x10u  // peripheral clock enable
#define PMC_PCDR 0x14u  // peripheral clock disable
#define PMC_PCSR 0x18u  // peripheral clock status

// Bus matrix.
#define KV40_BASE_MATRIX 0xFFFFEC00u
#define KV40_MATRIX_WINDOW_SIZE 0x200u
#define MATRIX_EBI0CSA 0x120u  // external-bus chip-select assignment
#define MATRIX_EBI0CSA_CS3_NAND 0x08u
#define MATRIX_EBI0CSA_CS4_CF 0x10u

// Static memory controller: four registers per chip select.
#define KV40_BASE_SMC 0xFFFFE400u
#define KV40_SMC_WINDOW_SIZE 0x80u
#define SMC_CS_STRIDE 0x10u
#define SMC_SETUP(cs) ((cs) * SMC_CS_STRIDE + 0x0u)
#define SMC_PULSE(cs) ((cs) * SMC_CS_STRIDE + 0x4u)
#define SMC_CYCLE(cs) ((cs) * SMC_CS_STRIDE + 0x8u)
#define SMC_MODE(cs) ((cs) * SMC_CS_STRIDE + 0xCu)

// Peripheral DMA controller: the same register set at +0x100 of every DMA-capable block.
#define PDC_OFFSET 0x100u
#define PDC_RPR 0x100u   // receive pointer
#define PDC_RCR 0x104u   // receive counter
#define PDC_TPR 0x108u   // transmit pointer
#define PDC_TCR 0x10Cu   // transmit counter
#define PDC_RNPR 0x110u  // receive next pointer
#define PDC_RNCR 0x114u  // receive next counter
#define PDC_TNPR 0x118u  // transmit next pointer
#define PDC_TNCR 0x11Cu  // transmit next counter
#define PDC_PTCR 0x120u  // transfer control
#define PDC_PTSR 0x124u  // transfer status
#define PDC_PTCR_RXTEN 0x001u
#define PDC_PTCR_RXTDIS 0x002u
#define PDC_PTCR_TXTEN 0x100u
#define PDC_PTCR_TXTDIS 0x200u
#define PDC_PTCR_BOTH_ON (PDC_PTCR_RXTEN | PDC_PTCR_TXTEN)     // 0x101
#define PDC_PTCR_BOTH_OFF (PDC_PTCR_RXTDIS | PDC_PTCR_TXTDIS)  // 0x202
#define PDC_WINDOW_END 0x128u  // a DMA-capable block's window reaches here

// Peripheral identifiers (also the interrupt numbers).
#define KV40_ID_PIOA 2u
#define KV40_ID_PIOB 3u
#define KV40_ID_PIOCDE 4u
