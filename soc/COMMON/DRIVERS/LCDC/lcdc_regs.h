// The LCD controller of the KV7140: its register page and the values the driver writes.
#pragma once

#include "ce_types.h"

#define KV40_BASE_LCDC 0x00700000u
#define KV40_LCDC_PAGE_SIZE 0x1000u
#define KV40_ID_LCDC 26u  // peripheral identifier and interrupt number

// DMA side.
#define LCDC_DMABADDR1 0x000u  // frame start address
#define LCDC_DMAFRMCFG 0x018u  // frame size in 32-bit words, burst length
#define LCDC_DMACON 0x01Cu     // DMA control
#define LCDC_DMA2DCFG 0x020u   // bytes skipped at the end of each displayed line
// Controller side.
#define LCDC_LCDCON1 0x800u    // clock divider
#define LCDC_LCDCON2 0x804u    // pixel size and display mode
#define LCDC_TIM1 0x808u       // vertical timing
#define LCDC_TIM2 0x80Cu       // horizontal timing
#define LCDC_LCDFRMCFG 0x810u  // frame size in pixels
#define LCDC_FIFO 0x814u       // FIFO threshold
#define LCDC_MVAL 0x818u
#define LCDC_DP_FIRST 0x81Cu   // eight dithering pattern words
#define LCDC_DP_COUNT 8u
#define LCDC_PWRCON 0x83Cu     // power control
#define LCDC_CONTRAST_CTR 0x840u
#define LCDC_CONTRAST_VAL 0x844u
#define LCDC_IER 0x848u        // interrupt enable
#define LCDC_IDR 0x84Cu        // interrupt disable
#define LCDC_ISR 0x854u        // interrupt status
#define LCDC_ICR 0x858u        // interrupt clear
#define LCDC_ITR 0x85Cu
#define LCDC_LUT(i) (0xC00u + 4u * (i))  // palette entry i
#define LCDC_LUT_ENTRIES 256u

// DMA control bits.
#define LCDC_DMACON_DMAEN 0x01u
#define LCDC_DMACON_PROGRAM 0x02u  // written alone while the controller is programmed
#define LCDC_DMACON_UPDATE 0x08u   // take the new frame start at the next frame
#define LCDC_DMACON_2D 0x10u

// Frame configuration: burst length field.
#define LCDC_DMAFRMCFG_BURST 0x04000000u

// Control 1: divider field.
#define LCDC_LCDCON1_DIV_SHIFT 12u
#define LCDC_LCDCON1_BYPASS 0x1u  // pixel clock = master clock

// Control 2: pixel sizes and the fixed display-mode bits.
#define LCDC_LCDCON2_4BPP 0x40u
#define LCDC_LCDCON2_8BPP 0x60u
#define LCDC_LCDCON2_16BPP 0x80u
#define LCDC_LCDCON2_24BPP 0xA0u
#define LCDC_LCDCON2_32BPP 0xC0u
#define LCDC_LCDCON2_MODE 0x80008012u

// Timing fields.
#define LCDC_TIM1_VBP_SHIFT 8u
#define LCDC_TIM1_VPW_SHIFT 16u
#define LCDC_TIM2_HPW_SHIFT 8u
#define LCDC_TIM2_HFP_SHIFT 21u
#define LCDC_LCDFRMCFG_WIDTH_SHIFT 21u

#define LCDC_FIFO_THRESHOLD 499u

// Power control.
#define LCDC_PWRCON_PROGRAM 0x0Cu
#define LCDC_PWRCON_ON 0x1Fu
#define LCDC_PWRCON_OFF 0x0u
#define LCDC_PWRCON_BUSY 0x80000000u  // the power-down sequence runs

// Contrast.
#define LCDC_CONTRAST_CTR_INIT 0x0Fu
#define LCDC_CONTRAST_CTR_ENA 0x08u
#define LCDC_CONTRAST_VAL_INIT 218u

// Interrupts.
#define LCDC_INT_UFLW 0x10u  // FIFO underflow
#define LCDC_INT_ALL 0xFFFFFFFFu

// Power management controller: the LCD controller's clocks.
#define LCDC_PMC_SCER_CLOCK_A 0x20000u
#define LCDC_PMC_SCER_CLOCK_B 0x1000u
#define LCDC_PMC_REG50 0x50u
#define LCDC_PMC_REG50_VALUE 6u
#define LCDC_PMC_PERIPHERAL_CLOCK (1u << KV40_ID_LCDC)
