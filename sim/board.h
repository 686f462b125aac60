// The shared part of the KV7140DK: SDRAM with its DMA pool, the power management controller, the bus
// matrix, the static memory controller and the five PIO controllers. Later device models join through
// Add(), which keeps them until the board goes away.
//
// One board per process at a time (tests create it in a fixture). Destruction removes the models added
// last first, then the shared ones, and clears the bus.
#pragma once

#include <stdint.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "sim/matrix_smc.h"
#include "sim/model.h"
#include "sim/pio.h"
#include "sim/pmc.h"

namespace sim {

namespace board {

constexpr uint32_t SDRAM_BASE = 0x20000000;
constexpr uint32_t SDRAM_SIZE = 64u << 20;
constexpr uint32_t DMA_POOL_SIZE = 16u << 20;  // the upper part of SDRAM
constexpr uint32_t DMA_POOL_BASE = SDRAM_BASE + SDRAM_SIZE - DMA_POOL_SIZE;

}  // namespace board

class Board {
public:
    Board();
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    Pmc &pmc() { return *pmc_; }
    Pio &pio() { return *pio_; }
    Matrix &matrix() { return *matrix_; }
    Smc &smc() { return *smc_; }

    // Takes ownership of a later model (or any object a model needs, such as a device behind a bus).
    // A Model that is not on the bus yet is attached.
    template <class T>
    T &Add(std::unique_ptr<T> obj) {
        T &ref = *obj;
        if constexpr (std::is_base_of<Model, T>::value) {
            if (!ref.Attached()) {
                ref.Attach();
            }
        }
        owned_.push_back(std::unique_ptr<Holder>(new Owned<T>(std::move(obj))));
        return ref;
    }

private:
    struct Holder {
        virtual ~Holder() = default;
    };
    template <class T>
    struct Owned : Holder {
        explicit Owned(std::unique_ptr<T> p) : obj(std::move(p)) {}
        std::unique_ptr<T> obj;
    };

    std::unique_ptr<Pmc> pmc_;
    std::unique_ptr<Matrix> matrix_;
    std::unique_ptr<Smc> smc_;
    std::unique_ptr<Pio> pio_;
    std::vector<std::unique_ptr<Holder>> owned_;
};

}  // namespace sim
