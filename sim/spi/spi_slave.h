// Devices on an SPI controller's chip selects: the small interface the controller model calls, and two
// fixtures, a slave that echoes what it receives and a slave that answers from a script.
//
// The controller calls a slave with the bus lock held; the fixtures' inspection calls take it too, so a
// test may read them while a clocked controller runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

namespace sim {

class SpiSlave {
public:
    virtual ~SpiSlave() = default;
    // Chip select asserted / released.
    virtual void Select() {}
    virtual void Deselect() {}
    // One word each way (full duplex): takes the word on MOSI, returns the word for MISO.
    virtual uint32_t Exchange(uint32_t mosi, unsigned bits) = 0;
};

// Records every selection as a frame: the words received between Select and Deselect.
class RecordingSlave : public SpiSlave {
public:
    void Select() override;
    void Deselect() override;
    uint32_t Exchange(uint32_t mosi, unsigned bits) override;

    bool Selected() const;
    unsigned Selections() const;
    std::vector<uint32_t> Received() const;             // every word, across frames
    std::vector<std::vector<uint32_t>> Frames() const;  // one entry per selection
    unsigned LastBits() const;                          // word width of the last exchange
    void Clear();

protected:
    virtual uint32_t Reply(uint32_t mosi, unsigned bits) = 0;

private:
    bool selected_ = false;
    unsigned bits_ = 0;
    std::vector<std::vector<uint32_t>> frames_;
};

// Answers every word with the word itself, in the same exchange. (A real device answers a word later;
// answering at once lets a test check that each record received exactly the words it sent.)
class EchoSlave : public RecordingSlave {
protected:
    uint32_t Reply(uint32_t mosi, unsigned bits) override { return mosi; }
};

// Answers from a queue of words; once the queue is empty, with the fill word.
class ScriptedSlave : public RecordingSlave {
public:
    void Queue(const std::vector<uint32_t> &words);
    void SetFill(uint32_t word);
    size_t Pending() const;

protected:
    uint32_t Reply(uint32_t mosi, unsigned bits) override;

private:
    std::deque<uint32_t> script_;
    uint32_t fill_ = 0;
};

}  // namespace sim
