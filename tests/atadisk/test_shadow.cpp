// The ATA disk driven the way a file system drives it, against an in-memory copy: random scatter-gather
// requests of 1..256 sectors over odd buffers, device errors, time-outs, a card that goes and comes back,
// unreadable caller buffers and reloads of the driver, the whole disk compared after each reload and at
// the end. KV_SHADOW_ROUNDS sets the number of seeds; KV_SEED replays one.
#include "ata_fixture.h"
#include "sd_fixture.h"

namespace atatest {
namespace {

const uint32_t kLba28 = 1u << 28;

struct ShadowCase {
    const char *name;
    uint32_t cardSectors;  // what the card's identify words report
    uint32_t diskSectors;  // what the disk can address
    sdtest::ShadowRegions regions;
};

void PrintTo(const ShadowCase &c, std::ostream *os) { *os << c.name; }

const ShadowCase kShadowCases[] = {
    {"SmallCard", 2048, 2048, {}},
    // A card larger than 28-bit addressing reaches: the disk ends at sector 2^28 for every request.
    {"CardBeyondLba28", kLba28 + 64, kLba28, {{0, 512}, {kLba28 - 1024, 1024}}},
};

class AtaShadow : public AtaTest, public ::testing::WithParamInterface<ShadowCase> {};

TEST_P(AtaShadow, EverySectorReadsBackAsTheCopyUnderFaultsAndReloads) {
    const ShadowCase &c = GetParam();
    disk_->SetSectors(c.cardSectors);
    ASSERT_TRUE(Start());
    sdtest::ShadowRig shadow;
    shadow.open = [this] { return rig.Open(u"DSK1:"); };
    shadow.close = [this](HANDLE h) { rig.Close(h); };
    shadow.reload = [this] {
        if (!rig.Deactivate(ide_)) return false;
        ide_ = rig.Activate(Key());
        return ide_ != nullptr;
    };
    auto someSector = [&c](std::mt19937 &rng) {
        const std::pair<DWORD, DWORD> all{0, c.diskSectors};
        const std::pair<DWORD, DWORD> &r =
            c.regions.empty() ? all
                              : c.regions[std::uniform_int_distribution<size_t>(0, c.regions.size() - 1)(rng)];
        return std::uniform_int_distribution<uint32_t>(r.first, r.first + r.second - 1)(rng);
    };
    shadow.faults = {
        {"stuck-busy", [this](std::mt19937 &) { disk_->SetStuckBusy(true); }},
        {"slow-sectors", [this](std::mt19937 &) { disk_->SetSectorBusyUs(2000); }},
        {"uncorrectable", [this, someSector](std::mt19937 &rng) {
             for (int i = 0; i < 64; ++i) disk_->InjectError(someSector(rng), sim::ata::ERR_UNC);
         }},
        {"id-not-found", [this, someSector](std::mt19937 &rng) {
             for (int i = 0; i < 64; ++i) disk_->InjectError(someSector(rng), sim::ata::ERR_IDNF);
         }},
        {"card-gone", [this](std::mt19937 &) { disk_->SetPresent(false); }},
    };
    shadow.clearFaults = [this] {
        disk_->SetStuckBusy(false);
        disk_->SetSectorBusyUs(0);
        disk_->ClearErrors();
        disk_->SetPresent(true);
    };
    kvtest::DiskShadow::Options options;
    options.unreadablePercent = 5;
    // A device error on a read reports the sector lost; a refused or failed write leaves it old or new.
    const DWORD kInvalidBlock = 9, kOperationFailed = 1127;
    options.lossCodes = {kInvalidBlock, DWORD(ERROR_SECTOR_NOT_FOUND), kOperationFailed};
    sdtest::ShadowRounds(shadow, c.diskSectors, options, 200, c.regions);
}

INSTANTIATE_TEST_SUITE_P(Cards, AtaShadow, ::testing::ValuesIn(kShadowCases),
                         [](const ::testing::TestParamInfo<ShadowCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace atatest
