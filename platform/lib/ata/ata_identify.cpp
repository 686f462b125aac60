// The identify reports: what the device says about itself, on the debug output.
#include "atapi_lib.h"

namespace {

// Identify block words used by the reports.
const unsigned kWordCylinders = 1;
const unsigned kWordHeads = 3;
const unsigned kWordSectorsPerTrack = 6;
const unsigned kWordSerial = 10;
// Text lengths are in words of two characters, so the serial number has 20 characters.
const unsigned kSerialWords = 10;
const unsigned kWordFirmware = 23;
const unsigned kFirmwareWords = 4;
const unsigned kWordModel = 27;
const unsigned kModelWords = 20;
const unsigned kWordCapabilities = 49;
const unsigned kWordTotalLow = 60;
const unsigned kWordTotalHigh = 61;
const unsigned kWordPioModes = 64;
const unsigned kWordMultiwordDma = 63;
const unsigned kTextChars = 41;  // the longest string (model) plus the terminator
const unsigned kBitsPerByte = 8;

const USHORT kCapLba = 0x0200;
const USHORT kCapDma = 0x0100;
const USHORT kCapIordy = 0x0800;

// The block is little-endian and indexed in 16-bit words: bytes 0x34, 0x12 at offset 2 * w give
// 0x1234.
USHORT Word(const BYTE *id, unsigned w) { return (USHORT)(id[2 * w] | (id[2 * w + 1] << kBitsPerByte)); }

// ATA strings hold two characters per word, the first in the high byte; trailing blanks dropped.
void IdString(const BYTE *id, unsigned first, unsigned words, WCHAR (&out)[kTextChars]) {
    unsigned n = 0;
    // The bound keeps room for two characters and the terminator. The 20-word model fills
    // positions 0 to 39 and leaves position 40 for the zero.
    for (unsigned w = 0; w < words && n + 2 < kTextChars; ++w) {
        USHORT v = Word(id, first + w);
        // A word of 0x4142 yields 'A' and then 'B'.
        out[n++] = (WCHAR)(v >> kBitsPerByte);
        out[n++] = (WCHAR)(v & 0xFF);
    }
    // Zeros are trimmed like blanks, so an unfilled field ends up as an empty string.
    while (n > 0 && (out[n - 1] == u' ' || out[n - 1] == 0)) {
        --n;
    }
    out[n] = 0;
}

}  // namespace

// The caller must supply at least the first 62 words (124 bytes) of the identify block, since word
// 61 is the highest one read.
void AtaPrintIdentifyInfo(const BYTE *pId) {
    WCHAR model[kTextChars];
    WCHAR serial[kTextChars];
    WCHAR firmware[kTextChars];
    IdString(pId, kWordModel, kModelWords, model);
    IdString(pId, kWordSerial, kSerialWords, serial);
    IdString(pId, kWordFirmware, kFirmwareWords, firmware);
    // The sector count spans two words, low half first. Low 0 and high 0x0010 give 0x100000
    // sectors, which divided by 2048 sectors per MiB prints 512 MiB.
    DWORD total = Word(pId, kWordTotalLow) | ((DWORD)Word(pId, kWordTotalHigh) << 16);
    DEBUGMSG(ZONE_INIT, (u"ATAPI: model \"%s\", serial \"%s\", firmware \"%s\"\r\n", model, serial, firmware));
    DEBUGMSG(ZONE_INIT, (u"ATAPI: %u cylinders, %u heads, %u sectors per track; %u sectors (%u MiB)\r\n",
                         Word(pId, kWordCylinders), Word(pId, kWordHeads), Word(pId, kWordSectorsPerTrack), total,
                         total / (1024u * 1024u / ATA_SECTOR_SIZE)));
}

// Reads up to word 64, so the block must hold at least 130 bytes. The capability word is split
// into flags, while the mode words are printed as raw bit masks.
void AtaPrintTransferModes(const BYTE *pId) {
    USHORT caps = Word(pId, kWordCapabilities);
    DEBUGMSG(ZONE_INIT, (u"ATAPI: LBA %s, DMA %s, IORDY %s; PIO modes 0x%x, multiword DMA 0x%x\r\n",
                         (caps & kCapLba) ? u"yes" : u"no", (caps & kCapDma) ? u"yes" : u"no",
                         (caps & kCapIordy) ? u"yes" : u"no", Word(pId, kWordPioModes),
                         Word(pId, kWordMultiwordDma)));
}
