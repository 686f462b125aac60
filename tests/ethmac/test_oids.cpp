// Information requests through NDIS: every query object, the supported list, the multicast list, the
// packet filter and unknown objects.
#include "miniport_fixture.h"

namespace miniporttest {
namespace {

using OidTest = MiniportTest;

struct QueryRow {
    NDIS_OID oid;
    ULONG value;
};

// The dword values are hexadecimal, so the rings have 4 transmit and 32 receive buffers. Two
// answers follow from that: 4 * 1514 = 6056 and 32 * 1514 = 48448. Changing the registry text
// means changing both rows.
TEST_F(OidTest, EveryFourByteAnswer) {
    Load("\"XmitBuffer\"=dword:4\n\"RecvBuffer\"=dword:20\n");
    const QueryRow rows[] = {
        {0x00010102, 0},          {0x00010103, 0},          {0x00010104, 0},      {0x00010105, 1514},
        {0x00010106, 1500},       {0x00010107, 100000},     {0x00010108, 6056},   {0x00010109, 48448},
        {0x0001010A, 1514},       {0x0001010B, 1514},       {0x0001010C, 0},      {0x0001010E, 0},
        {0x0001010F, 1514},       {0x00010110, 0x0400},     {0x00010111, 1514},   {0x00010112, 0},
        {0x00010113, 15},         {0x00010114, 0},          {0x00010115, 1},      {0x00010116, 0x01010000},
        {0x00020101, 0},          {0x00020102, 0},          {0x00020103, 0},      {0x00020104, 0},
        {0x00020105, 0},          {0x0002020D, 0},          {0x01010104, 64},     {0x01020101, 0},
        {0x01020102, 0},          {0x01020103, 0},          {0x01020201, 0},      {0x01020202, 0},
        {0x01020203, 0},          {0x01020204, 0},          {0x01020205, 0},      {0x01020206, 0},
        {0x01020207, 0},
    };
    for (const QueryRow &row : rows) {
        SCOPED_TRACE(row.oid);
        EXPECT_EQ(QueryUlong(row.oid), row.value);
    }
    BYTE mac[6];
    ULONG written = 0, needed = 0;
    // Both address queries must give the same six bytes, as the adapter uses the address it was
    // configured with.
    for (NDIS_OID oid : {0x01010101u, 0x01010102u}) {
        EXPECT_EQ(kvndis::Query(adapter, oid, mac, 6, &written, &needed), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(written, 6u);
        EXPECT_EQ(memcmp(mac, kMac, 6), 0);
    }
    EXPECT_TRUE(kv::LogContains("<--DriverQueryInformation\r\n"));
}

TEST_F(OidTest, SupportedListAndVendorDescription) {
    Load();
    // Compared byte for byte, so the order counts as well as the content. The list isn't the full
    // set of answered objects: 0x01020203 is answered in the test above but not listed here.
    const ULONG expected[41] = {
        0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010114, 0x00010115, 0x00010116, 0x00010105, 0x00010106,
        0x00010111, 0x00010113, 0x00010112, 0x00010107, 0x00010108, 0x00010109, 0x0001010A, 0x0001010B, 0x0001010C,
        0x0001010D, 0x0001010E, 0x0001010F, 0x00010110, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105,
        0x0002020D, 0x01010101, 0x01010102, 0x01010103, 0x01010104, 0x01020101, 0x01020102, 0x01020103, 0x01020201,
        0x01020202, 0x01020204, 0x01020205, 0x01020206, 0x01020207,
    };
    // At an odd address, as a caller may pass it.
    std::vector<BYTE> raw(200, 0xEE);
    BYTE *buf = raw.data() + 1;
    ULONG written = 7, needed = 0;
    // One byte short of 41 * 4 = 164. A refused query reports the size needed but leaves the
    // written count at its preset 7 and the buffer at its fill value.
    EXPECT_EQ(kvndis::Query(adapter, 0x00010101, buf, 163, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 164u);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(kvndis::Query(adapter, 0x00010101, buf, 164, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 164u);
    EXPECT_EQ(memcmp(buf, expected, 164), 0);
    BYTE text[32];
    memset(text, 0xEE, sizeof text);
    EXPECT_EQ(kvndis::Query(adapter, 0x0001010D, text, 26, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 26u);
    EXPECT_EQ(needed, 26u);
    // The wording is left open; only its length and printable characters are fixed.
    for (int i = 0; i < 26; i++) EXPECT_TRUE(text[i] >= 0x20 && text[i] < 0x7F) << i;
    // The byte after the text is untouched: no terminating zero is written, and the length of 26
    // doesn't count one.
    EXPECT_EQ(text[26], 0xEE);
    EXPECT_EQ(kvndis::Query(adapter, 0x0001010D, text, 25, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(OidTest, MulticastList) {
    Load();
    BYTE list[390];
    // The values restart at 0 after 255, but neighbouring addresses still differ, so a shifted or
    // truncated copy shows up in the comparison.
    for (int i = 0; i < 390; i++) list[i] = BYTE(i);
    ULONG read = 0, needed = 0, written = 0;
    BYTE answer[400];
    // 13 bytes: two addresses.
    EXPECT_EQ(kvndis::Set(adapter, 0x01010103, list, 13, &read, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(kvndis::Query(adapter, 0x01010103, answer, sizeof answer, &written, &needed), NDIS_STATUS_SUCCESS);
    // 13 / 6 leaves two whole addresses; the odd byte is dropped without an error.
    EXPECT_EQ(written, 12u);
    EXPECT_EQ(memcmp(answer, list, 12), 0);
    // Longer than 64 addresses: refused, the list as it was.
    EXPECT_EQ(kvndis::Set(adapter, 0x01010103, list, 385, &read, &needed), NDIS_STATUS_MULTICAST_FULL);
    // On refusal the needed size is the limit, 64 * 6 = 384, and not the length that was passed.
    EXPECT_EQ(needed, 384u);
    EXPECT_EQ(kvndis::Query(adapter, 0x01010103, answer, sizeof answer, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 12u);
    // 384 bytes: 64 addresses; the packet filter after it is untouched.
    EXPECT_EQ(kvndis::Set(adapter, 0x01010103, list, 384, &read, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(kvndis::Query(adapter, 0x01010103, answer, sizeof answer, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 384u);
    EXPECT_EQ(memcmp(answer, list, 384), 0);
    EXPECT_EQ(QueryUlong(0x0001010E), 0u);
    // Empty.
    EXPECT_EQ(kvndis::Set(adapter, 0x01010103, list, 0, &read, &needed), NDIS_STATUS_SUCCESS);
    // Preset so that the zero below must come from the query; an empty list is a successful answer
    // of no bytes.
    written = 99;
    EXPECT_EQ(kvndis::Query(adapter, 0x01010103, answer, sizeof answer, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
}

TEST_F(OidTest, PacketFilterLookaheadAndUnknownObjects) {
    Load();
    ULONG filter = 0x0B, read = 0, needed = 0, written = 0;
    EXPECT_EQ(kvndis::Set(adapter, 0x0001010E, &filter, 3, &read, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(kvndis::Set(adapter, 0x0001010E, &filter, 4, &read, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(QueryUlong(0x0001010E), 0x0Bu);
    ULONG lookahead = 200;
    // The lookahead is accepted but has no effect: the byte count keeps its preset 77 and the next
    // query still answers 1514.
    read = needed = 77;
    EXPECT_EQ(kvndis::Set(adapter, 0x0001010F, &lookahead, 4, &read, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read, 77u);
    EXPECT_EQ(QueryUlong(0x0001010F), 1514u);
    ULONG v = 0;
    EXPECT_EQ(kvndis::Query(adapter, 0x00010117, &v, 4, &written, &needed), NDIS_STATUS_INVALID_OID);
    // This object can be queried, as the table of four-byte answers shows, but not set; setting it
    // gets the same status as an unknown object.
    EXPECT_EQ(kvndis::Set(adapter, 0x00010107, &v, 4, &read, &needed), NDIS_STATUS_INVALID_OID);
    EXPECT_EQ(kvndis::Query(adapter, 0x0001010E, &v, 3, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 4u);
}

// An answer of 0 means connected and 1 disconnected. The link check behind CheckForHang runs after
// each change of the cable and before the query that expects the new state.
TEST_F(OidTest, MediaConnectStatusFollowsTheLink) {
    Load();
    Connect();
    EXPECT_EQ(QueryUlong(0x00010114), 0u);
    wire->Plug(false);
    // A true result is how a miniport asks NDIS to reset it, so pulling the cable leads to a reset
    // request.
    EXPECT_TRUE(kvndis::CheckForHang(adapter));
    EXPECT_EQ(QueryUlong(0x00010114), 1u);
    wire->Plug(true);
    kvndis::CheckForHang(adapter);
    EXPECT_EQ(QueryUlong(0x00010114), 0u);
}

}  // namespace
}  // namespace miniporttest
