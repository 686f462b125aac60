// The two card sockets of the KV7140DK, one per card interface. Both share one card-detect line (pin
// 21, low while either socket holds a card) and one write-protect line (pin 16, high while an inserted
// card's tab is set). Insertion powers the card up and connects it to its interface; removal
// disconnects it at once, whatever is running. Contact bounce can be scripted: the detect line toggles
// at the given simulated times before it settles.
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/mci/mci.h"
#include "sim/mci/sdcard.h"
#include "sim/pio.h"

namespace sim {

namespace socket {
constexpr unsigned PIN_DETECT = 21;
constexpr unsigned PIN_WRITE_PROTECT = 16;
constexpr unsigned COUNT = 2;
}  // namespace socket

class CardSockets {
public:
    CardSockets(Pio &pio, Mci &mci0, Mci &mci1);
    ~CardSockets();
    CardSockets(const CardSockets &) = delete;
    CardSockets &operator=(const CardSockets &) = delete;

    // The card (not owned; null takes the card out). writeProtect: the card's tab.
    void Insert(unsigned socket, SdCard *card, bool writeProtect = false);
    void Remove(unsigned socket);
    // Insertion or removal with bounce: the detect line toggles after each interval (simulated
    // microseconds, from now), and the card is connected (or gone) from the first toggle on.
    void InsertBouncing(unsigned socket, SdCard *card, const std::vector<uint64_t> &intervalsUs);
    void SetWriteProtect(unsigned socket, bool on);

    SdCard *Card(unsigned socket) const;
    bool DetectLow() const;

private:
    void Drive();
    Pio &pio_;
    Mci *mci_[socket::COUNT];
    SdCard *cards_[socket::COUNT] = {};
    bool tab_[socket::COUNT] = {};
    bool bounceLow_ = false;
    bool bouncing_ = false;
    std::vector<kv::SimEvent> events_;
};

}  // namespace sim
