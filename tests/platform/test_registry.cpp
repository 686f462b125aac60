// Registry: size rules, names and paths, key lifetime, enumeration, handles, faults and the .reg loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ce_platform.h"
#include "kv_host.h"

namespace {

// Buffers are filled with this byte before a call, so a write where none is expected shows up as a
// changed byte.
const BYTE kFill = 0xCD;

// Splits each UTF-16 unit low byte first and adds a zero WCHAR unless told not to. Bytes(u"xy",
// false) gives 78 00 79 00. A character beyond the 16-bit range is already two units in the
// string, so it takes four bytes.
std::vector<BYTE> Bytes(const std::u16string &s, bool terminated = true) {
    std::vector<BYTE> b;
    for (char16_t c : s) {
        b.push_back(BYTE(c & 0xFF));
        b.push_back(BYTE(c >> 8));
    }
    if (terminated) b.insert(b.end(), sizeof(WCHAR), 0);
    return b;
}

// Copies the number in the host's byte order, which is also how the tests that pass the address of
// a DWORD store theirs.
std::vector<BYTE> DwordBytes(DWORD v) {
    std::vector<BYTE> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Every test starts from an empty tree and must leave no key open.
class Registry : public ::testing::Test {
protected:
    // The tree is cleared before the counters are read, so the baseline belongs to an empty
    // registry and not to what the previous test stored.
    void SetUp() override {
        kv::RegClear();
        before_ = kv::Snapshot();
    }
    // Compares the whole snapshot, not just the key count. A test that returns early from a failed
    // ASSERT skips its RegCloseKey calls, so expect a second failure here that only echoes the
    // first.
    void TearDown() override { EXPECT_EQ(kv::Snapshot(), before_) << kv::ResourceDiff(before_, kv::Snapshot()); }

    // Creates or opens a path under HKLM. The caller owns the handle and must close it, even when
    // the key already existed. A failure is recorded with EXPECT, so the test carries on with
    // whatever is in k.
    static HKEY Create(LPCWSTR path, DWORD *disposition = nullptr) {
        HKEY k = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 &k, disposition));
        return k;
    }
    // Returns the error code unchecked, because several tests expect the open to fail. The caller
    // closes the handle on success.
    static LONG Open(LPCWSTR path, HKEY *k, HKEY base = HKEY_LOCAL_MACHINE) {
        return RegOpenKeyExW(base, path, 0, KEY_READ, k);
    }
    // ASSERT leaves only this helper when the write fails; the calling test continues and will
    // usually fail again at its next read.
    static void Set(HKEY k, LPCWSTR name, DWORD type, const std::vector<BYTE> &data) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, type, data.data(), DWORD(data.size())));
    }
    // The value's type and bytes, read with a size probe first; type REG_NONE and no bytes when missing.
    static std::pair<DWORD, std::vector<BYTE>> Read(HKEY k, LPCWSTR name) {
        DWORD type = REG_NONE, size = 0;
        // Every failure is folded into REG_NONE, not just a missing value. Reading through a
        // handle whose key was deleted therefore looks the same as reading a value that isn't
        // there.
        if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {REG_NONE, {}};
        std::vector<BYTE> data(size);
        // size still holds the probe's answer, so this is an exact-fit read. For an empty value
        // the vector has no storage to offer and the call may amount to a second probe, which also
        // succeeds.
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, name, nullptr, &type, data.data(), &size));
        return {type, data};
    }
    static std::vector<std::u16string> SubkeyNames(HKEY k) {
        std::vector<std::u16string> names;
        WCHAR buf[MAX_PATH];
        for (DWORD i = 0;; ++i) {
            // The count is both input and output: a successful call replaces the capacity with the
            // name's length. Without this reset a longer name after a short one would fail with
            // ERROR_MORE_DATA.
            DWORD cch = MAX_PATH;
            LONG rc = RegEnumKeyExW(k, i, buf, &cch, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(ERROR_SUCCESS, rc);
            // The loop has no other bound, so an error that repeats at each index, such as a bad
            // handle, would spin forever without this break.
            if (rc != ERROR_SUCCESS) break;
            names.emplace_back(buf, cch);
        }
        return names;
    }
    // Counts open registry handles, not keys: two handles on one key count twice.
    static long OpenKeys() { return kv::Snapshot().n[kv::RES_REG_KEYS]; }

    kv::Resources before_;
};

// ---- RegQueryValueExW size rules ---------------------------------------------------------------

struct QueryCase {
    const char *what;
    LPCWSTR name;
    bool withData;   // pass a data buffer
    bool withSize;   // pass lpcbData
    // Capacity claimed to the call, which need not match the real buffer; it has no effect when
    // withSize is false.
    DWORD cbIn;
    LONG rc;
    DWORD cbOut;     // checked when withSize
    bool copied;     // the buffer holds the value; otherwise it is untouched
};

TEST_F(Registry, QueryValueFollowsThePlatformSizeRules) {
    const std::vector<BYTE> value = Bytes(u"abc");  // 8 bytes with the terminator
    const DWORD n = DWORD(value.size());
    // With n = 8, capacities of 8 and 18 succeed, while 7 and 0 give ERROR_MORE_DATA. All four
    // report 8, so a caller can size its buffer from the failed call. A null buffer turns the same
    // zero capacity into a successful probe. For the missing value the count goes in as 8 and must
    // come back as 8.
    const QueryCase cases[] = {
        {"exact fit", u"Name", true, true, n, ERROR_SUCCESS, n, true},
        {"larger buffer", u"Name", true, true, n + 10, ERROR_SUCCESS, n, true},
        {"one byte short", u"Name", true, true, n - 1, ERROR_MORE_DATA, n, false},
        {"zero-size buffer", u"Name", true, true, 0, ERROR_MORE_DATA, n, false},
        {"size probe", u"Name", false, true, 0, ERROR_SUCCESS, n, false},
        {"type only", u"Name", false, false, 0, ERROR_SUCCESS, 0, false},
        {"data without a size", u"Name", true, false, 0, ERROR_INVALID_PARAMETER, 0, false},
        {"missing value", u"Missing", true, true, n, ERROR_FILE_NOT_FOUND, n, false},
    };
    HKEY k = Create(u"Drivers\\Q");
    Set(k, u"Name", REG_SZ, value);
    for (const QueryCase &c : cases) {
        SCOPED_TRACE(c.what);
        // 24 bytes for an 8-byte value, more than the largest capacity claimed (18), so a write
        // past the value lands inside the vector where it can be checked.
        std::vector<BYTE> buf(n + 16, kFill);
        DWORD cb = c.cbIn, type = REG_NONE;
        LONG rc = RegQueryValueExW(k, c.name, nullptr, &type, c.withData ? buf.data() : nullptr,
                                   c.withSize ? &cb : nullptr);
        EXPECT_EQ(c.rc, rc);
        if (c.withSize) {
            EXPECT_EQ(c.cbOut, cb);
        }
        // The type is delivered even when the data does not fit, so a caller can learn type and
        // size from one failed call.
        if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
            EXPECT_EQ(DWORD(REG_SZ), type);
        }
        if (c.copied) {
            EXPECT_EQ(value, std::vector<BYTE>(buf.begin(), buf.begin() + n));
            // The byte right after the value must be untouched, which matters in the larger-buffer
            // row: 18 bytes are offered but only 8 may be written.
            EXPECT_EQ(kFill, buf[n]);
        } else {
            // Compares the entire buffer, so a partial copy before ERROR_MORE_DATA fails the test
            // too.
            EXPECT_EQ(std::vector<BYTE>(buf.size(), kFill), buf);
        }
    }
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

TEST_F(Registry, SetStoresExactlyTheGivenBytesAndReplacesByName) {
    HKEY k = Create(u"Drivers\\V");
    // Four bytes and no terminator. REG_SZ data must come back as given, with nothing appended, so
    // readers can't count on a terminator being stored.
    const std::vector<BYTE> unterminated = Bytes(u"xy", false);
    Set(k, u"Text", REG_SZ, unterminated);
    EXPECT_EQ(unterminated, Read(k, u"Text").second);
    // The name differs only in case, so this replaces both the type and the data of "Text" instead
    // of adding a second value.
    Set(k, u"TEXT", REG_DWORD, DwordBytes(7));
    EXPECT_EQ(DWORD(REG_DWORD), Read(k, u"text").first);
    EXPECT_EQ(DwordBytes(7), Read(k, u"Text").second);
    // One value, still under the name it was created with.
    WCHAR name[16];
    DWORD cch = 16;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(u"Text", std::u16string(name, cch));
    // The previous call left 4, the length of "Text", in cch, so the capacity has to be set again.
    cch = 16;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr));
    // A null pointer with a non-zero size is refused, and the read that follows checks that no
    // empty value was left under the name.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(k, u"Null", 0, REG_BINARY, nullptr, 4));
    EXPECT_EQ(REG_NONE, Read(k, u"Null").first);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(k, u"tExT"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(k, u"Text"));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

TEST_F(Registry, NullAndEmptyValueNamesAreTheDefaultValue) {
    HKEY k = Create(u"Drivers\\D");
    // Written through a null name and read through an empty one, then the other way round below,
    // so neither spelling can have a slot of its own.
    Set(k, nullptr, REG_DWORD, DwordBytes(5));
    EXPECT_EQ(DwordBytes(5), Read(k, u"").second);
    Set(k, u"", REG_DWORD, DwordBytes(6));
    EXPECT_EQ(DwordBytes(6), Read(k, nullptr).second);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(k, nullptr));
    EXPECT_EQ(REG_NONE, Read(k, u"").first);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

// ---- Names and paths -------------------------------------------------------------------------

TEST_F(Registry, PathsIgnoreCaseAndStraySeparators) {
    HKEY k = Create(u"Drivers\\BuiltIn\\Touch");
    Set(k, u"Order", REG_DWORD, DwordBytes(3));
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(k));
    // Leading, doubled and trailing backslashes are all covered: empty path components are
    // skipped, not treated as keys with empty names.
    const LPCWSTR spellings[] = {u"Drivers\\BuiltIn\\Touch", u"\\Drivers\\BuiltIn\\Touch",
                                 u"DRIVERS\\builtin\\tOUCH", u"\\\\Drivers\\\\BuiltIn\\Touch\\"};
    for (LPCWSTR path : spellings) {
        SCOPED_TRACE(kv::Narrow(path));
        HKEY o = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, Open(path, &o));
        EXPECT_EQ(DwordBytes(3), Read(o, u"ORDER").second);
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(o));
    }
    // Case is kept as created, and a differently spelled create finds the same key.
    DWORD disposition = 0;
    // Create also works on a key that an earlier call made only as an intermediate step, and
    // reports it as existing.
    HKEY again = Create(u"drivers\\BUILTIN", &disposition);
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    EXPECT_EQ(std::vector<std::u16string>{u"Touch"}, SubkeyNames(again));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(again));
    HKEY drivers = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Drivers", &drivers));
    EXPECT_EQ(std::vector<std::u16string>{u"BuiltIn"}, SubkeyNames(drivers));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(drivers));
    // Names differing beyond ASCII are different keys.
    HKEY wide = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Drivers\\BuiltIn\\Touch\u00C4", &wide));
}

// ---- Create, open, enumerate, delete ----------------------------------------------------------

TEST_F(Registry, CreateMakesIntermediateKeysAndReportsDisposition) {
    DWORD disposition = 0;
    HKEY c = Create(u"A\\B\\C", &disposition);
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    HKEY b = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"A\\B", &b));
    HKEY c2 = nullptr;
    // The path is resolved from b, so "C" here is the same key as A\B\C from the root.
    ASSERT_EQ(ERROR_SUCCESS, Open(u"C", &c2, b));  // relative to an open key
    // Written through c and read back through c2: separate handles share one key and do not hold
    // copies.
    Set(c, u"X", REG_DWORD, DwordBytes(1));
    EXPECT_EQ(DwordBytes(1), Read(c2, u"X").second);
    HKEY c3 = Create(u"A\\B\\C", &disposition);
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    // Starts non-null so that the check below can tell that a failed open clears the output
    // handle.
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"A\\B\\Nope", &missing));
    EXPECT_EQ(nullptr, missing);
    // Opening the same key again yields another handle to close; c, c2 and c3 all refer to A\B\C.
    for (HKEY k : {c, b, c2, c3}) EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

TEST_F(Registry, EnumKeysInInsertionOrderWithShortBuffers) {
    HKEY parent = Create(u"Drivers");
    // The names are deliberately out of alphabetical order, so a sorted listing would fail the
    // comparison below.
    for (LPCWSTR name : {u"Zeta", u"Alpha", u"Middle"}) {
        HKEY sub = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(parent, name, 0, nullptr, 0, 0, nullptr, &sub, nullptr));
        RegCloseKey(sub);
    }
    EXPECT_EQ((std::vector<std::u16string>{u"Zeta", u"Alpha", u"Middle"}), SubkeyNames(parent));

    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    DWORD cch = 5;  // "Alpha" needs 6 with the terminator
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(parent, 1, buf, &cch, nullptr, nullptr, nullptr, nullptr));
    // On ERROR_MORE_DATA the count includes the terminator, so it can be passed straight back as
    // the new capacity, as the next call does. On success it excludes it: 6 goes in and 5 comes
    // out for "Alpha".
    EXPECT_EQ(6u, cch);
    EXPECT_EQ(u'#', buf[0]);
    EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyExW(parent, 1, buf, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(5u, cch);
    EXPECT_EQ(u"Alpha", std::u16string(buf));
    // The successful call left 5 here. The full capacity is restored so that a short buffer can't
    // be what ends the next call.
    cch = 8;
    // Three subkeys occupy indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(parent, 3, buf, &cch, nullptr, nullptr, nullptr, nullptr));
    // The index is valid, so the refusal can only come from the null count pointer.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegEnumKeyExW(parent, 0, buf, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(parent));
}

TEST_F(Registry, EnumValuesWritesNothingWhenEitherBufferIsShort) {
    HKEY k = Create(u"Drivers\\E");
    Set(k, u"First", REG_DWORD, DwordBytes(0x11223344));
    Set(k, u"Second", REG_SZ, Bytes(u"hello"));  // 12 bytes

    // cchIn and cchOut count characters, cbIn and cbOut count bytes. "Second" needs 7 characters
    // with its terminator and its data 12 bytes. When either buffer is one short, both counts
    // return the required sizes, 7 and 12; on success the name count drops to 6.
    struct Case {
        const char *what;
        DWORD cchIn, cbIn;
        bool withData;
        LONG rc;
        DWORD cchOut, cbOut;
    } cases[] = {
        {"both fit", 7, 12, true, ERROR_SUCCESS, 6, 12},
        {"name short", 6, 12, true, ERROR_MORE_DATA, 7, 12},
        {"data short", 7, 11, true, ERROR_MORE_DATA, 7, 12},
        {"data size probe", 7, 0, false, ERROR_SUCCESS, 6, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WCHAR name[16];
        std::fill(std::begin(name), std::end(name), u'#');
        std::vector<BYTE> data(16, kFill);
        DWORD cch = c.cchIn, cb = c.cbIn, type = REG_NONE;
        // Index 1 is "Second", the value set last. The data size pointer is passed in every row;
        // only the data buffer is left out for the probe.
        EXPECT_EQ(c.rc, RegEnumValueW(k, 1, name, &cch, nullptr, &type, c.withData ? data.data() : nullptr, &cb));
        EXPECT_EQ(c.cchOut, cch);
        EXPECT_EQ(c.cbOut, cb);
        EXPECT_EQ(DWORD(REG_SZ), type);
        if (c.rc == ERROR_SUCCESS) {
            EXPECT_EQ(u"Second", std::u16string(name));
        } else {
            // Checked in the "data short" row as well, where the name alone would have fitted: the
            // call must test both sizes before it writes either buffer.
            EXPECT_EQ(u'#', name[0]);
        }
        if (c.rc == ERROR_SUCCESS && c.withData) {
            EXPECT_EQ(Bytes(u"hello"), std::vector<BYTE>(data.begin(), data.begin() + 12));
        } else {
            EXPECT_EQ(std::vector<BYTE>(16, kFill), data);
        }
    }
    WCHAR name[16];
    DWORD cch = 16;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(k, 2, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

TEST_F(Registry, DeleteRemovesTheSubtreeAndOpenHandlesStaySafe) {
    HKEY keep = Create(u"Drivers\\Keep");
    HKEY deep = Create(u"Drivers\\Gone\\Child\\Leaf");
    Set(deep, u"V", REG_DWORD, DwordBytes(1));
    // One call removes Gone with Child and Leaf below it, although a handle on Leaf is still open.
    // The path is matched without regard to case.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"drivers\\GONE"));

    HKEY o = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Drivers\\Gone\\Child", &o));
    HKEY drivers = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Drivers", &drivers));
    EXPECT_EQ(std::vector<std::u16string>{u"Keep"}, SubkeyNames(drivers));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(drivers, u"Gone"));
    // An empty name is refused and not taken to mean the key behind the handle.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyW(drivers, u""));

    // The handle on the deleted leaf: every call fails cleanly, close works.
    DWORD cb = sizeof(DWORD), v = 0, cch = 8;
    WCHAR name[8];
    // A live handle on a deleted key gives ERROR_FILE_NOT_FOUND, unlike a closed handle, which
    // gives ERROR_INVALID_HANDLE. The handle stays valid until it is closed; only its key is gone.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(deep, u"V", nullptr, nullptr, (BYTE *)&v, &cb));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegSetValueExW(deep, u"V", 0, REG_DWORD, (BYTE *)&v, sizeof v));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegEnumValueW(deep, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    // Creating below the deleted key must fail as well, or new keys would hang from a branch that
    // no path can reach.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegCreateKeyExW(deep, u"New", 0, nullptr, 0, 0, nullptr, &o, nullptr));

    // A key re-created under the same path is a new, empty key that the old handle does not reach.
    HKEY fresh = Create(u"Drivers\\Gone\\Child\\Leaf");
    EXPECT_EQ(REG_NONE, Read(fresh, u"V").first);
    // The old handle is closed while its path exists again, so closing must go by the handle and
    // not look the path up.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(deep));
    for (HKEY k : {keep, drivers, fresh}) EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

TEST_F(Registry, ClearDeletesEverythingAndKeepsOpenHandlesClosable) {
    HKEY k = Create(u"Drivers\\X");
    Set(k, u"V", REG_DWORD, DwordBytes(1));
    // Clears the tree while k is open. The handle survives and still counts as a resource, so it
    // must remain closable for TearDown to balance.
    kv::RegClear();
    EXPECT_EQ(REG_NONE, Read(k, u"V").first);
    HKEY o = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Drivers", &o));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

// ---- Handles ----------------------------------------------------------------------------------

TEST_F(Registry, OpenKeysAreTrackedUntilClosed) {
    // Taken as a baseline so the checks below measure only the handles opened here.
    const long base = OpenKeys();
    HKEY a = Create(u"T\\A");
    HKEY b = nullptr, root = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"T\\A", &b));
    ASSERT_EQ(ERROR_SUCCESS, Open(nullptr, &root));  // a new handle on HKLM itself
    // Handles are not shared between opens of one key. If they were, closing a would also
    // invalidate b, which is still closed successfully further down.
    EXPECT_NE(a, b);
    EXPECT_EQ(base + 3, OpenKeys());
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(a));
    // The second close must be refused and must not lower the count again; the final comparison
    // with base would show it.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(a));  // twice
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(b));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(root));
    EXPECT_EQ(base, OpenKeys());
}

TEST_F(Registry, UnknownAndUnsupportedHandlesAreRefused) {
    // Closing the handle does not delete the key, so H still exists under HKLM and the open and
    // delete calls below can't be failing for want of it.
    HKEY closed = Create(u"H");
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(closed));
    const HKEY bogus = reinterpret_cast<HKEY>(uintptr_t(0x1234));
    DWORD cb = 0, cch = 4;
    WCHAR name[4];
    HKEY o = nullptr;
    // Three kinds of handle are refused alike: one already closed, one made up, and the predefined
    // roots other than HKLM.
    for (HKEY h : {closed, bogus, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS}) {
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW(h, u"H", 0, 0, &o));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegCreateKeyExW(h, u"H", 0, nullptr, 0, 0, nullptr, &o, nullptr));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(h, u"V", nullptr, nullptr, nullptr, &cb));
        // Null data with size zero avoids the ERROR_INVALID_PARAMETER that null data with a
        // non-zero size gives, leaving the handle as the reason for refusal.
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegSetValueExW(h, u"V", 0, REG_BINARY, nullptr, 0));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteKeyW(h, u"H"));
    }
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(bogus));
    // Closing a predefined root succeeds, even HKEY_CURRENT_USER, which the calls above refuse to
    // work on.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(root));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"H", 0, 0, nullptr));
}

// Four threads write to separate keys under one shared parent, creating, setting and closing on
// every pass so that tree changes and handle bookkeeping overlap.
TEST_F(Registry, ConcurrentUseKeepsEveryWrite) {
    const int kThreads = 4, kValues = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Builds K0 to K3. Adding to the character '0' gives a decimal digit only for up to
            // ten threads.
            std::u16string path = u"Conc\\K" + std::u16string(1, char16_t(u'0' + t));
            for (int i = 0; i < kValues; ++i) {
                HKEY k = nullptr;
                // A non-zero result is an error code. The thread just stops, and the failure
                // surfaces below as a missing key or value.
                if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr))
                    return;
                std::u16string name = u"V" + kv::Widen(std::to_string(i).c_str());
                DWORD v = DWORD(i);
                RegSetValueExW(k, name.c_str(), 0, REG_DWORD, (const BYTE *)&v, sizeof v);
                RegCloseKey(k);
            }
        });
    }
    // The threads must have finished before anything is counted, as the checks below expect the
    // final state.
    for (std::thread &th : threads) th.join();
    HKEY conc = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Conc", &conc));
    ASSERT_EQ(size_t(kThreads), SubkeyNames(conc).size());
    for (const std::u16string &sub : SubkeyNames(conc)) {
        HKEY k = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, Open(sub.c_str(), &k, conc));
        EXPECT_EQ(DwordBytes(kValues - 1), Read(k, (u"V" + kv::Widen(std::to_string(kValues - 1).c_str())).c_str()).second);
        WCHAR name[16];
        DWORD cch = 16;
        // Index 199 exists and index 200 does not, so the key holds exactly 200 values: a lost
        // write would make the first check fail, a duplicated name the second.
        EXPECT_EQ(ERROR_SUCCESS, RegEnumValueW(k, kValues - 1, name, &cch, nullptr, nullptr, nullptr, nullptr));
        cch = 16;
        EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(k, kValues, name, &cch, nullptr, nullptr, nullptr, nullptr));
        RegCloseKey(k);
    }
    RegCloseKey(conc);
}

// ---- Fault injection --------------------------------------------------------------------------

TEST_F(Registry, FaultOnANamedValueFailsOnlyThatValueOnce) {
    HKEY k = Create(u"Drivers\\F");
    Set(k, u"PixelClock", REG_DWORD, DwordBytes(25));
    Set(k, u"Other", REG_DWORD, DwordBytes(1));
    // The site is the function name, a colon and the value name; 1 fails the first matching query.
    kv::FaultFailNth("RegQueryValueExW:PixelClock", 1);
    // Read queries Other twice, and neither call may trip or use up the fault.
    EXPECT_EQ(DwordBytes(1), Read(k, u"Other").second);
    DWORD v = 0, cb = sizeof v;
    // Queried directly, since Read would spend the fault on its size probe and hide the error code
    // behind REG_NONE.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, u"PixelClock", nullptr, nullptr, (BYTE *)&v, &cb));
    EXPECT_TRUE(kv::FaultFired());
    // The same value reads normally afterwards, so the fault fires once and leaves the stored data
    // alone.
    EXPECT_EQ(DwordBytes(25), Read(k, u"PixelClock").second);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

TEST_F(Registry, FaultedCallsFailWithTheirNaturalErrorAndLeaveNothing) {
    HKEY k = Create(u"Drivers\\G");
    const DWORD v = 9;
    // Each call is wrapped in a function so that it runs only after its fault is armed, not while
    // the table is being built.
    struct Case {
        const char *site;
        LONG rc;
        std::function<LONG()> call;
    } cases[] = {
        {"RegOpenKeyExW", ERROR_FILE_NOT_FOUND,
         [] { HKEY o = nullptr; return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\G", 0, 0, &o); }},
        {"RegCreateKeyExW", ERROR_NOT_ENOUGH_MEMORY,
         [] { HKEY o = nullptr; return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\New", 0, nullptr, 0, 0,
                                                       nullptr, &o, nullptr); }},
        {"RegSetValueExW", ERROR_NOT_ENOUGH_MEMORY,
         [&] { return RegSetValueExW(k, u"New", 0, REG_DWORD, (const BYTE *)&v, sizeof v); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.site);
        // Reset before arming, so that FaultFired() below speaks for this row and not for the one
        // before it.
        kv::FaultReset();
        kv::FaultFailNth(c.site, 1);
        EXPECT_EQ(c.rc, c.call());
        EXPECT_TRUE(kv::FaultFired());
    }
    kv::FaultReset();
    HKEY o = nullptr;
    // The faulted create must not have left its key behind, nor the faulted set its value.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(u"Drivers\\New", &o));
    EXPECT_EQ(REG_NONE, Read(k, u"New").first);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

// ---- The .reg loader --------------------------------------------------------------------------

const char kFixture[] =
    "REGEDIT4\r\n"
    "; board image\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SPI0]\r\n"
    "\"Dll\"=\"spibus.dll\"   ; the driver\r\n"
    "\"Path\"=\"\\\\Windows\\\\a \\\"b\\\" ;x\"\r\n"
    "\"Greeting\"=\"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80\"\r\n"
    "\"Order\"=dword:0000000A\r\n"
    "\"Mask\"=DWORD:ffffFFFF\r\n"
    "\"Blob\"=hex:01,02,\\\r\n"
    "      ff, 7F ,\\\r\n"
    "  0a ; end of blob\r\n"
    "\"Empty\"=hex:\r\n"
    "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    "\"Names\"=multi_sz:\"one\", \"two\"\r\n"
    "@=\"default\"\r\n"
    "\"Gone\"=dword:1\r\n"
    "\"Gone\"=-\r\n"
    "[HKLM\\Drivers\\Old\\Child]\r\n"
    "\"X\"=dword:1\r\n"
    "[-HKEY_LOCAL_MACHINE\\Drivers\\Old]\r\n"
    "[-HKLM\\Drivers\\NeverThere]\r\n";

TEST_F(Registry, LoaderStoresEveryValueKind) {
    std::string err;
    ASSERT_TRUE(kv::RegLoadText(kFixture, &err)) << err;
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Drivers\\BuiltIn\\SPI0", &k));
    // A multi-string is its terminated strings back to back plus one more terminator: 8 bytes for
    // "one", 8 for "two" and 2 at the end make 18.
    std::vector<BYTE> names = Bytes(u"one");
    const std::vector<BYTE> two = Bytes(u"two");
    names.insert(names.end(), two.begin(), two.end());
    names.insert(names.end(), sizeof(WCHAR), 0);
    // Dwords are hexadecimal, so 0000000A is 10. Blob spans three lines with loose spacing and a
    // trailing comment, yet gives five bytes. A semicolon inside quotes stays in the string.
    // hex(7) bytes are stored as listed, with type REG_MULTI_SZ. Empty exists with type REG_BINARY
    // and no bytes, whereas Gone was set and then removed by "=-", so it reads as REG_NONE.
    const struct {
        LPCWSTR name;
        DWORD type;
        std::vector<BYTE> data;
    } expected[] = {
        {u"Dll", REG_SZ, Bytes(u"spibus.dll")},
        {u"Path", REG_SZ, Bytes(u"\\Windows\\a \"b\" ;x")},
        {u"Greeting", REG_SZ, Bytes(u"Gr\u00FC\u00DFe \U0001F600")},
        {u"Order", REG_DWORD, DwordBytes(10)},
        {u"Mask", REG_DWORD, DwordBytes(0xFFFFFFFFu)},
        {u"Blob", REG_BINARY, {0x01, 0x02, 0xFF, 0x7F, 0x0A}},
        {u"Empty", REG_BINARY, {}},
        {u"List", REG_MULTI_SZ, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
        {u"Names", REG_MULTI_SZ, names},
        {nullptr, REG_SZ, Bytes(u"default")},
        {u"Gone", REG_NONE, {}},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(kv::Narrow(e.name ? e.name : u"@"));
        auto got = Read(k, e.name);
        EXPECT_EQ(e.type, got.first);
        EXPECT_EQ(e.data, got.second);
    }
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
    HKEY drivers = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"Drivers", &drivers));
    // Old was created through its child's section and then removed with it by the "[-" section.
    // Deleting NeverThere, which was never created, is not an error: the load still returned true.
    EXPECT_EQ(std::vector<std::u16string>{u"BuiltIn"}, SubkeyNames(drivers));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(drivers));
}

TEST_F(Registry, LoaderReportsEachSyntaxErrorWithItsLine) {
    const std::string key = "[HKLM\\Drivers\\S]\n";
    const struct {
        std::string text;
        std::string err;
    } cases[] = {
        {"\"A\"=dword:1\n", "line 1: value outside a key"},
        {"[-HKLM\\Drivers\\S]\n\"A\"=dword:1\n", "line 2: value outside a key"},
        {"[HKLM\\Drivers\\S\n", "line 1: missing ']'"},
        {"[HKEY_CURRENT_USER\\X]\n", "line 1: unknown root 'HKEY_CURRENT_USER'"},
        {"[]\n", "line 1: unknown root ''"},
        {"[HKLM\\A] junk\n", "line 1: unexpected text after the entry"},
        {"[-HKLM]\n", "line 1: the root cannot be deleted"},
        {key + "garbage\n", "line 2: expected a [key] or a value"},
        {key + "REGEDIT4\n", "line 2: expected a [key] or a value"},
        {key + "\"A\"\n", "line 2: expected '='"},
        {key + "\"A=\"x\"\n", "line 2: expected '='"},
        {key + "\"A\"=\"open\n", "line 2: unterminated string"},
        {key + "\"A\"=\"bad \\n escape\"\n", "line 2: unknown escape in a string"},
        {key + "\"A\"=\"x\" y\n", "line 2: unexpected text after the entry"},
        {key + "\"A\"=\"\xC3\"\n", "line 2: invalid UTF-8 in a string"},
        {key + "\"A\"=\"\xED\xA0\x80\"\n", "line 2: invalid UTF-8 in a string"},
        {key + "\"A\"=dword:\n", "line 2: expected a dword"},
        {key + "\"A\"=dword:123456789\n", "line 2: too many digits in a dword"},
        {key + "\"A\"=dword:12g\n", "line 2: unexpected text after the entry"},
        {key + "\"A\"=qword:1\n", "line 2: unknown value type"},
        {key + "\"A\"=hex:01,zz\n", "line 2: expected a hex byte"},
        {key + "\"A\"=hex:123\n", "line 2: too many digits in a hex byte"},
        {key + "\"A\"=hex:01,\n", "line 2: expected a hex byte"},
        {key + "\"A\"=hex:01,\\\n02,\\\n", "line 3: file ends inside a continued value"},
        {key + "\"A\"=hex:01,\\\n; comment\n", "line 3: expected a hex byte"},
        {key + "\"A\"=hex:01,\\ 02\n", "line 2: text after a line continuation"},
        {key + "\"A\"=hex(7:00\n", "line 2: expected '):' after the type number"},
        {key + "\"A\"=multi_sz:a\n", "line 2: expected '\"'"},
        {key + "\"A\"=multi_sz:\"a\",\"\",\"b\"\n", "line 2: empty string in a multi_sz list"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A failed load keeps what it stored before the error, so the tree is emptied to stop one
        // row affecting the next.
        kv::RegClear();
        std::string err;
        EXPECT_FALSE(kv::RegLoadText(c.text, &err));
        EXPECT_EQ(c.err, err);
    }
}

TEST_F(Registry, LoaderKeepsWhatCameBeforeAnError) {
    std::string err;
    EXPECT_FALSE(kv::RegLoadText("[HKLM\\P]\n\"A\"=dword:1\n\"B\"=bad\n\"C\"=dword:3\n", &err));
    EXPECT_EQ("line 3: unknown value type", err);
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"P", &k));
    EXPECT_EQ(DwordBytes(1), Read(k, u"A").second);
    EXPECT_EQ(REG_NONE, Read(k, u"C").first);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

TEST_F(Registry, LoadFileReadsAFileAndReportsAMissingOne) {
    std::string path = ::testing::TempDir() + "kv_registry_test.reg";
    // Binary mode writes the bytes as given, without newline translation.
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    // The file starts with a UTF-8 byte order mark and the longer header line, both of which the
    // loader must skip. The value 2a is hexadecimal without leading zeros.
    std::fputs("\xEF\xBB\xBFWindows Registry Editor Version 5.00\n[HKLM\\File]\n\"N\"=dword:2a\n", f);
    std::fclose(f);
    std::string err;
    EXPECT_TRUE(kv::RegLoadFile(path, &err)) << err;
    // Removed before the next ASSERT can leave the test, and so that the same path can serve as
    // the missing file below.
    std::remove(path.c_str());
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, Open(u"File", &k));
    EXPECT_EQ(DwordBytes(0x2A), Read(k, u"N").second);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));

    EXPECT_FALSE(kv::RegLoadFile(path, &err));
    // An open failure is reported with the path in front and no line number, unlike a syntax error
    // in the text.
    EXPECT_EQ(path + ": cannot open", err);
}

}  // namespace
