/*
 * Sets up the bus memory and the shared device models for one board, and takes everything down in
 * reverse order, with a process-wide flag that keeps a second board from existing alongside the
 * first.
 */
#include "sim/board.h"

#include <stdio.h>
#include <stdlib.h>

namespace sim {

namespace {
bool gBoardAlive = false;
}

Board::Board() {
    if (gBoardAlive) {
        fprintf(stderr, "sim::Board: only one board per process at a time\n");
        abort();
    }
    gBoardAlive = true;
    bool ram = kv::BusAddRam(board::SDRAM_BASE, board::SDRAM_SIZE, "sdram");
    if (!ram || !kv::BusSetDmaPool(board::DMA_POOL_BASE, board::DMA_POOL_SIZE)) {
        kv::ModelError("board: SDRAM or its DMA pool could not be set up");
    }
    pmc_.reset(new Pmc());
    matrix_.reset(new Matrix());
    smc_.reset(new Smc());
    pio_.reset(new Pio());
    pmc_->Attach();
    matrix_->Attach();
    smc_->Attach();
    pio_->Attach();
}

Board::~Board() {
    while (!owned_.empty()) {
        owned_.pop_back();  // the last added first: later models may use earlier ones
    }
    pio_.reset();
    smc_.reset();
    matrix_.reset();
    pmc_.reset();
    // The bus is cleared once the models are gone, and the flag falls last.
    kv::BusReset();
    gBoardAlive = false;
}

}  // namespace sim
