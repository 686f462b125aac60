// Base of every chip model: one register window on the bus, named register callbacks by offset and
// access width, plain read-back registers, an access log for tests, an interrupt line, events on
// simulated time and a reset.
//
// Callbacks run with the bus lock held (the kernel's accessors take it). A model that changes state from
// a thread of its own takes kv::BusGuard around the change. After every state change a model calls its
// Update(), which derives the status and the interrupt line from the state. Callbacks are installed
// while the model is built, before Attach(). A derived model calls Detach() in its own destructor, so no
// access reaches callbacks whose members are already gone.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kv_bus.h"

namespace sim {

// Access widths as a mask: a callback names every width it serves.
constexpr unsigned ACCESS_8 = 1;
constexpr unsigned ACCESS_16 = 2;
constexpr unsigned ACCESS_32 = 4;

// A model without an interrupt line.
constexpr unsigned NO_IRQ = ~0u;

class Model : public kv::BusDevice {
public:
    using ReadFn = std::function<uint32_t()>;
    using WriteFn = std::function<void(uint32_t value)>;

    // One entry of the access log.
    struct Access {
        bool write;
        uint32_t offset;
        unsigned width;  // bytes
        uint32_t value;  // written, or returned by the read
        bool operator==(const Access &o) const {
            return write == o.write && offset == o.offset && width == o.width && value == o.value;
        }
    };

    Model(std::string name, uint32_t base, uint32_t size, unsigned irq = NO_IRQ);
    ~Model() override;
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    // Registers the window on the bus / removes it (and drops the interrupt line).
    bool Attach();
    void Detach();
    bool Attached() const { return attached_; }

    const std::string &Name() const { return name_; }
    uint32_t Base() const { return base_; }
    uint32_t Size() const { return size_; }

    // Register callbacks; widths is a mask of ACCESS_8/16/32. An access without a callback for its
    // offset and width is a driver error: it is reported with kv::ModelError and a read returns 0.
    // A register given a name is named in that report ("TWI SR: 1-byte write not served").
    void OnRead(uint32_t offset, ReadFn fn, unsigned widths = ACCESS_32);
    void OnWrite(uint32_t offset, WriteFn fn, unsigned widths = ACCESS_32);
    void OnRead(uint32_t offset, const char *name, ReadFn fn, unsigned widths = ACCESS_32);
    void OnWrite(uint32_t offset, const char *name, WriteFn fn, unsigned widths = ACCESS_32);
    // A plain read-back register: a write stores value & writeMask in *field and calls Update(); a read
    // returns *field.
    void ReadBack(uint32_t offset, const char *name, uint32_t *field, uint32_t writeMask = 0xFFFFFFFFu,
                  unsigned widths = ACCESS_32);
    // The name given to a register, or null.
    const char *RegisterName(uint32_t offset) const;

    // Register accesses served since the model was built (reads and writes, known offsets or not).
    uint64_t Accesses() const { return accesses_; }

    // Access log (off by default).
    void LogEnable(bool on);
    void LogClear();
    std::vector<Access> Log() const;

    // Interrupt line.
    unsigned Irq() const { return irq_; }
    bool IrqUp() const { return irqUp_; }

    // Derives status and the interrupt line from the state; called after every change.
    virtual void Update() {}
    // Restores the power-on state.
    virtual void Reset() = 0;

    // kv::BusDevice
    uint32_t BusRead(uint32_t offset, unsigned width) override;
    void BusWrite(uint32_t offset, uint32_t value, unsigned width) override;
    const char *BusName() const override { return name_.c_str(); }

protected:
    // Drives the interrupt line; nothing happens when the level does not change.
    void SetIrq(bool up);
    // Reports a driver use the model knowingly does not cover (kv::ModelNotModelled), apart from the
    // driver errors: "NAME: what".
    void NotModelled(const std::string &what) const;
    // Runs fn after delayUs simulated microseconds (on the platform's time thread, with the bus lock
    // held). The model's pending events are cancelled when it is detached, so none outlives it.
    kv::SimEvent After(uint64_t delayUs, std::function<void()> fn);
    void Cancel(kv::SimEvent ev);
    void CancelEvents();

private:
    template <class Fn>
    struct Handler {
        Fn fn;
        unsigned widths;
    };
    void Name(uint32_t offset, const char *name);
    void Record(bool write, uint32_t offset, unsigned width, uint32_t value);
    void Unknown(const char *what, uint32_t offset, unsigned width) const;

    std::string name_;
    uint32_t base_;
    uint32_t size_;
    unsigned irq_;
    bool irqUp_ = false;
    bool attached_ = false;
    std::map<uint32_t, Handler<ReadFn>> reads_;
    std::map<uint32_t, Handler<WriteFn>> writes_;
    std::map<uint32_t, std::string> names_;
    std::set<kv::SimEvent> events_;  // pending events, guarded by the bus lock
    bool logOn_ = false;
    std::vector<Access> log_;
    uint64_t accesses_ = 0;  // guarded by the bus lock
};

}  // namespace sim
