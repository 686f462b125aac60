// PHY management over MII: the board's PHY object, the search for its address, the identifier check
// and the link set-up.
#include "emacb.h"

namespace {
// PHY registers.
const ULONG kControl = 0, kStatus = 1, kIdHigh = 2, kIdLow = 3, kPartner = 5, kVendor = 16;
const USHORT kControlFull = 1u << 8;
const USHORT kControlAutoneg = 1u << 12;
const USHORT kControl100 = 1u << 13;
// 0x1200 sets bit 12, autonegotiation enable, together with bit 9, restart. The write replaces the
// whole control register.
const USHORT kControlRestartAutoneg = 0x1200;
const USHORT kStatusLink = 1u << 2;
const USHORT kStatusAutonegDone = 1u << 5;
const USHORT kPartner10Full = 1u << 6;
const USHORT kPartner100Half = 1u << 7;
const USHORT kPartner100Full = 1u << 8;
const USHORT kVendorRmii = 1u << 8;
const unsigned kIdShift = 16;

const ULONG kExpectedPhyId = 0x0181B880;
// Drops the low 11 bits before comparing. The expected 0x0181B880 becomes 0x0181B800, so
// identifiers from 0x0181B800 to 0x0181BFFF match.
const ULONG kPhyIdMask = 0xFFFFF800;
const unsigned kPhyIdRereads = 200;
const ULONG kPhyAddresses = 32;
const DWORD kAutonegPollMs = 500;
const DWORD kAutonegSettleMs = 1000;
const DWORD kAutonegWaitMs = 5000;
const DWORD kLinkWaitMs = 5000;
const ULONG kSpeed100 = 100, kSpeed10 = 10;
}  // namespace

EMACB_PHY::EMACB_PHY(EMACB *device, PFN_MII_READ read, PFN_MII_WRITE write)
    : m_pDevice(device), m_pfnRead(read), m_pfnWrite(write) {}

// The MII link bit latches low: the first read clears a past drop, and the second gives the
// present state.
USHORT EMACB_PHY::ReadStatusTwice() {
    Read(kStatus);
    return Read(kStatus);
}

BOOL EMACB_PHY::RestartAutonegotiation() {
    m_pfnWrite(m_pDevice, kControl, kControlRestartAutoneg);
    return TRUE;
}

// Reads at least once, even for zero milliseconds. The unsigned tick difference stays right when
// GetTickCount wraps.
BOOL EMACB_PHY::WaitForLink(DWORD milliseconds) {
    DWORD start = GetTickCount();
    USHORT status;
    do {
        status = ReadStatusTwice();
    } while (!(status & kStatusLink) && GetTickCount() - start < milliseconds);
    return (status & kStatusLink) ? TRUE : FALSE;
}

// The sleep follows every read, so even a finished negotiation costs 500 ms here. A 5000 ms limit
// gives about ten reads.
BOOL EMACB_PHY::PHY_WaitForAutonegociationComplete(DWORD milliseconds) {
    NKDbgPrintfW(TEXT("-->EMACB::PHY_WaitForAutonegociationComplete\r\n"));
    DWORD start = GetTickCount();
    USHORT status;
    do {
        status = ReadStatusTwice();
        Sleep(kAutonegPollMs);
    } while (!(status & kStatusAutonegDone) && GetTickCount() - start < milliseconds);
    if (!(status & kStatusAutonegDone)) {
        NKDbgPrintfW(TEXT("PHY_WaitForAutonegociationComplete Autoneg not complete\r\n"));
        return FALSE;
    }
    return TRUE;
}

// Register 2 supplies the upper half: 0x0181 and 0xB880 give 0x0181B880. FALSE means only that out
// was null.
BOOL EMACB_PHY::ReadPhyId(PULONG out) {
    ULONG id = (ULONG)Read(kIdHigh) << kIdShift;
    id |= Read(kIdLow);
    if (!out) return FALSE;
    *out = id;
    return TRUE;
}

void EMACB_PHY::GetExpectedPhyId(PULONG out) { *out = kExpectedPhyId; }

// FALSE means that autonegotiation is enabled but unfinished. Speed, duplex and RMII then keep
// their earlier values, though ulAutoneg is already 1.
BOOL EMACB_PHY::ReadLinkConfig() {
    USHORT control = Read(kControl);
    USHORT status = ReadStatusTwice();
    m_Link.ulAutoneg = 0;
    if (control & kControlAutoneg) {
        m_Link.ulAutoneg = 1;
        if (!(status & kStatusAutonegDone)) return FALSE;
        USHORT partner = Read(kPartner);
        // A partner word of 0x01E1 has bits 8, 7 and 6 set, which gives 100 Mbit/s here and full
        // duplex below.
        m_Link.ulSpeed = (partner & (kPartner100Full | kPartner100Half)) ? kSpeed100 : kSpeed10;
        m_Link.ulFullDuplex = (partner & (kPartner100Full | kPartner10Full)) ? 1 : 0;
    } else {
        m_Link.ulSpeed = (control & kControl100) ? kSpeed100 : kSpeed10;
        m_Link.ulFullDuplex = (control & kControlFull) ? 1 : 0;
    }
    m_Link.ulRmii = (Read(kVendor) & kVendorRmii) ? 1 : 0;
    return TRUE;
}

// With a single read, a drop latched since the last status read is reported as down even if the
// link is back.
BOOL EMACB_PHY::IsLinkUp() { return (Read(kStatus) & kStatusLink) ? TRUE : FALSE; }

// ---- Device operations ------------------------------------------------------------------------

BOOL EMACB::CheckPhyId() {
    ULONG first = 0, second = 0, expected = 0;
    m_pPhy->ReadPhyId(&first);
    m_pPhy->ReadPhyId(&second);
    m_pPhy->GetExpectedPhyId(&expected);
    // second stays fixed as the reference while first is read again up to 200 times. The first
    // difference ends the loop.
    for (unsigned n = 0; first == second && n < kPhyIdRereads; n++) m_pPhy->ReadPhyId(&first);
    if (first != second) {
        NKDbgPrintfW(TEXT("PHY ID instable 1: %d, 2: %d.\r\n"), first, second);
    } else {
        NKDbgPrintfW(TEXT("PHY ID : %d\r\n"), first);
    }
    return (first & kPhyIdMask) == (expected & kPhyIdMask);
}

void EMACB::FindPhy() {
    for (ULONG address = 0; address < kPhyAddresses; address++) {
        // CheckPhyId takes no address argument, so the candidate has to be stored before the call.
        // After a failed search the field holds 32, one past the last valid address.
        m_ulPhyAddress = address;
        if (CheckPhyId()) {
            NKDbgPrintfW(TEXT("Phy found addr %d\r\n"), address);
            return;
        }
    }
    NKDbgPrintfW(TEXT("Phy not found\r\n"));
    m_ulPhyAddress = kPhyAddresses;
}

BOOL EMACB::ConfigureLink() {
    PT_LINK_CONFIG link = m_pPhy->GetLinkConfig();
    BOOL result = m_pPhy->ReadLinkConfig();
    // An unfinished negotiation gets one second to settle and then about five more. With the link
    // wait below, a call can block for about 11 seconds.
    if (!result) {
        Sleep(kAutonegSettleMs);
        if (!m_pPhy->PHY_WaitForAutonegociationComplete(kAutonegWaitMs)) {
            NKDbgPrintfW(TEXT("Autonegociation failed\r\n"));
        } else {
            result = TRUE;
        }
    }
    if (result) {
        if (!m_pPhy->WaitForLink(kLinkWaitMs)) {
            NKDbgPrintfW(TEXT("No Link\r\n"));
            result = FALSE;
        } else {
            // The first read may have stopped before the partner's abilities were known, so the
            // configuration is read again once the link is up. A failure here is only logged and
            // the result stays TRUE.
            if (!m_pPhy->ReadLinkConfig()) {
                NKDbgPrintfW(TEXT("Unable to get the network configuration from the PHY\r\n"));
            }
            NKDbgPrintfW(TEXT("\n\r EMAC Init : %d Mbit/s %s DUPLEX (%s)\r\n"), link->ulSpeed,
                         link->ulFullDuplex ? TEXT("FULL") : TEXT("HALF"), link->ulRmii ? TEXT("RMII") : TEXT("MII"));
        }
    }
    // Runs on success and failure alike, so CompleteReset must set EMAC_NCR_MPE again before its
    // next PHY access.
    ClearBits(EMAC_NCR, EMAC_NCR_MPE);
    return result;
}
