/*
 * Keeps a card pointer and a tab flag per socket and folds both sockets into the two shared PIO
 * lines. Insertion, removal and tab changes store their state first and then call Drive(), which
 * works out both levels afresh. While a scripted bounce runs, the detect level comes from the
 * bounce state instead of the sockets, and timed events flip it until the last one hands control
 * back.
 */
#include "sim/mci/socket.h"

namespace sim {

namespace {
const uint32_t kDetectDriver = 0x53440000;  // "SD"
const uint32_t kProtectDriver = 0x53440001;
}  // namespace

CardSockets::CardSockets(Pio &pio, Mci &mci0, Mci &mci1) : pio_(pio), mci_{&mci0, &mci1} {
    kv::BusGuard g;
    Drive();
}

CardSockets::~CardSockets() {
    kv::BusGuard g;
    // The toggles capture this, so a pending one must not run after the object is gone.
    for (kv::SimEvent ev : events_) {
        kv::SimCancel(ev);
    }
    pio_.ReleaseLine(socket::PIN_DETECT, kDetectDriver);
    pio_.ReleaseLine(socket::PIN_WRITE_PROTECT, kProtectDriver);
}

void CardSockets::Drive() {
    bool present = false;
    bool protect = false;
    for (unsigned i = 0; i < socket::COUNT; ++i) {
        present = present || cards_[i] != nullptr;
        // A tab set on an empty socket does not count.
        protect = protect || (cards_[i] != nullptr && tab_[i]);
    }
    bool low = bouncing_ ? bounceLow_ : present;
    if (low) {
        pio_.DriveLine(socket::PIN_DETECT, kDetectDriver, false);
    } else {
        pio_.ReleaseLine(socket::PIN_DETECT, kDetectDriver);
    }
    // The board's own pull-up takes the line high while a tab is set, whatever the PIO pull-up.
    pio_.DriveLine(socket::PIN_WRITE_PROTECT, kProtectDriver, protect);
}

void CardSockets::Insert(unsigned socket, SdCard *card, bool writeProtect) {
    kv::BusGuard g;
    if (socket >= socket::COUNT) {
        return;
    }
    cards_[socket] = card;
    tab_[socket] = writeProtect;
    if (card != nullptr) {
        card->PowerCycle();
    }
    mci_[socket]->SetCard(card);
    Drive();
}

void CardSockets::Remove(unsigned socket) { Insert(socket, nullptr); }

void CardSockets::InsertBouncing(unsigned socket, SdCard *card, const std::vector<uint64_t> &intervalsUs) {
    kv::BusGuard g;
    // Set before Insert(), whose Drive() must already use the bounce level.
    bouncing_ = true;
    bounceLow_ = card != nullptr;
    Insert(socket, card, false);
    uint64_t at = 0;
    for (size_t i = 0; i < intervalsUs.size(); ++i) {
        // Delays add up from now: an insertion with {100, 50} is low at once, high at 100 and
        // settles low at 150.
        at += intervalsUs[i];
        bool last = i + 1 == intervalsUs.size();
        events_.push_back(kv::SimAfter(at, [this, last] {
            bounceLow_ = !bounceLow_;
            if (last) {
                bouncing_ = false;
            }
            Drive();
        }));
    }
    if (intervalsUs.empty()) {
        bouncing_ = false;
    }
    Drive();
}

void CardSockets::SetWriteProtect(unsigned socket, bool on) {
    kv::BusGuard g;
    if (socket < socket::COUNT) {
        tab_[socket] = on;
        Drive();
    }
}

SdCard *CardSockets::Card(unsigned socket) const {
    kv::BusGuard g;
    return socket < socket::COUNT ? cards_[socket] : nullptr;
}

bool CardSockets::DetectLow() const { return !pio_.Level(socket::PIN_DETECT); }

}  // namespace sim
