// The wire codec against literal byte strings: a local socket pair carries
// what the codec writes to the test, and what the test writes to the codec.

#include "proto-common.h"

#include <gtest/gtest.h>

#include <functional>

#include "error-code.h"
#include "log.h"
#include "test-support.h"
#include "utility.h"
#include "wire-peer.h"

namespace {

// Checks the wire codec byte for byte. Each test builds a ChannelOnPair and either writes through
// the codec and compares the peer's bytes as hex, or sends literal bytes from the peer and reads
// them back through the codec. A header is four magic bytes, a version byte, a command byte and a
// two-byte big-endian length. A section is an identifier byte followed either by a fixed-width
// big-endian value or by a two-byte big-endian length and its data, with text as UTF-8 plus a
// counted NUL. The tests also pin down how much input each failing reader consumes, which paths
// are refused, and how logged text is escaped.
class ProtoCommonTest : public ShortSliceTest<50> {
 protected:
  // What `write` queued, once flushed.
  std::string Written(const std::function<int(Channel&)>& write, int expected_rc = 0) {
    // Each call gets a fresh pair, so bytes from one write never leak into the next comparison.
    ChannelOnPair p;
    EXPECT_EQ(expected_rc, write(p.ch));
    // Writers only queue bytes; FlushWrite pushes them to the peer, and without it TakeAll would
    // see nothing.
    EXPECT_EQ(0, p.ch.FlushWrite(0));
    return ToHex(p.peer->TakeAll(30));
  }
};

TEST_F(ProtoCommonTest, HeaderCarriesMagicVersionCommandAndZeroLength) {
  // Before ProtoInit the version byte is 03; after ProtoInit(1) later headers carry 01, so
  // ProtoInit changes state that every following header uses.
  EXPECT_EQ("6B 0E 93 D1 03 0B 00 00", Written([](Channel& ch) { return ProtoWriteHeader(ch, 0, SCMD_TEST_CONN); }));
  ProtoInit(1);
  EXPECT_EQ("6B 0E 93 D1 01 0E 00 00",
            Written([](Channel& ch) { return ProtoWriteHeader(ch, 0, SCMD_REQUEST_CONNECT); }));
}

TEST_F(ProtoCommonTest, HeaderVersionIsTheProtocolInEffect) {
  struct Case {
    int configured;
    uint8_t byte;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {0, 3}, {4, 3}, {-1, 3}, {257, 3}, {258, 3}, {0x7FFFFF01, 3}};
  for (const Case& c : cases) EXPECT_EQ(c.byte, ProtoVersionInEffect(c.configured)) << c.configured;
}

TEST_F(ProtoCommonTest, HeaderReaderAcceptsAnyVersionAndLength) {
  ChannelOnPair p;
  // A long timeout is set first so the check below can show that reading the header changed it.
  p.ch.SetTimeout(600);
  // Length bytes 04D2 decode big-endian to 0x04D2 = 1234, and the reader accepts version 1 even
  // though the writer would use 3.
  ASSERT_TRUE(p.peer->Send(Hex("6B0E93D1 01 06 04D2")));
  uint16_t len = 0;
  uint8_t cmd = 0, version = 0;
  ASSERT_EQ(0, ProtoReadHeader(p.ch, &len, &cmd, &version));
  EXPECT_EQ(1234, len);
  EXPECT_EQ(SCMD_EVT_PULL, cmd);
  EXPECT_EQ(1, version);
  EXPECT_EQ(10u, p.ch.GetTimeout()) << "a response header sets the timeout back to 10 s";
}

TEST_F(ProtoCommonTest, WrongMagicConsumesTheWholeHeader) {
  ChannelOnPair p;
  // The eight bad header bytes are followed by a marker 0x42; reading it next proves exactly eight
  // bytes were consumed.
  ASSERT_TRUE(p.peer->Send(Hex("DEADBEEF 03 0B 0000 42")));
  uint16_t len = 0;
  uint8_t cmd = 0, version = 0;
  EXPECT_EQ(ERR_PROTO, ProtoReadHeader(p.ch, &len, &cmd, &version));
  uint8_t next = 0;
  ASSERT_EQ(0, p.ch.ReadByte(&next));
  EXPECT_EQ(0x42, next);
}

TEST_F(ProtoCommonTest, SectionWritersProduceTheWireForm) {
  struct Case {
    const char* name;
    std::function<int(Channel&)> write;
    const char* bytes;
  } cases[] = {
      {"result byte", [](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_RES, uint8_t{1}); }, "01 01"},
      {"sequence id", [](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_SEQID, uint32_t{0x01020304}); },
       "0C 01 02 03 04"},
      {"sync id", [](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_SID, uint64_t{0x0102}); },
       "09 00 00 00 00 00 00 01 02"},
      {"path text", [](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_PATH, qarnstring(L"/a")); },
       "07 00 03 2F 61 00"},
      {"empty text", [](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_SESSION, qarnstring()); },
       "06 00 01 00"},
      {"text beyond ASCII", [](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_PATH, qarnstring(L"\u00e9")); },
       "07 00 03 C3 A9 00"},
      {"raw data",
       [](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_DELTADATA, Hex("AABBCC").data(), 3); },
       "16 00 03 AA BB CC"},
      {"object id", [](Channel& ch) { return ProtoWriteObjectId(ch, ObjectID{5, L"x"}); },
       "09 00 00 00 00 00 00 00 05 07 00 02 78 00"},
      {"common attributes", [](Channel& ch) { return ProtoWriteCommonAttributeBlock(ch, {0x5F000001}); },
       "11 5F 00 00 01"},
      {"metadata", [](Channel& ch) { return ProtoWriteObjectMetadata(ch, ObjectMetadata{7, 9, L"h"}); },
       "12 00 00 00 00 00 00 00 09 11 00 00 00 07 10 00 02 68 00"},
  };
  // Fixed sections carry the value big-endian at their table width (1, 4 or 8 bytes). Text
  // sections carry a length that counts the NUL: "/a" gives 00 03 2F 61 00, an empty string gives
  // 00 01 00, and é gives its two UTF-8 bytes. An object id is a sync id section then a path
  // section; metadata is three sections in a row.
  for (const Case& c : cases) EXPECT_EQ(c.bytes, Written(c.write)) << c.name;
}

TEST_F(ProtoCommonTest, WriterOfTheWrongWidthQueuesNothing) {
  struct Case {
    const char* name;
    std::function<int(Channel&)> write;
  } cases[] = {
      {"32 bits to an 8-byte section", [](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_SID, uint32_t{1}); }},
      {"8 bits to a text section", [](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_PATH, uint8_t{1}); }},
      {"text to a fixed section", [](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_RES, qarnstring(L"a")); }},
      {"identifier 0", [](Channel& ch) { return ProtoWriteSection(ch, 0, uint8_t{1}); }},
      {"identifier 35", [](Channel& ch) { return ProtoWriteSection(ch, 35, uint64_t{1}); }},
  };
  // Unlike an over-long text, a width mismatch or an identifier outside 1..34 fails before the
  // identifier byte is queued, so the peer receives nothing.
  for (const Case& c : cases) EXPECT_EQ("", Written(c.write, ERR_PROTO)) << c.name;
}

TEST_F(ProtoCommonTest, TextLimitIs8192BytesWithItsNul) {
  const qarnstring fits(8191, L'a');
  const std::string bytes = [&] {
    ChannelOnPair p;
    EXPECT_EQ(0, ProtoWriteSection(p.ch, SPROTO_ID_PATH, fits));
    EXPECT_EQ(0, p.ch.FlushWrite(0));
    // 8191 ASCII characters plus the NUL make 8192 = 0x2000 data bytes, the largest allowed, so 3
    // + 8192 bytes reach the peer.
    return p.peer->Take(3 + 8192);
  }();
  ASSERT_EQ(3u + 8192u, bytes.size());
  EXPECT_EQ("07 20 00", ToHex(bytes.substr(0, 3)));
  EXPECT_EQ('\0', bytes.back());
  // The identifier is queued before the text fails; the caller abandons the message.
  EXPECT_EQ("07", Written([](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_PATH, qarnstring(8192, L'a')); },
                          ERR_SYS));
  // Two-byte characters count in bytes: 4096 of them need 8193 with the NUL.
  EXPECT_EQ("07", Written([](Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_PATH, qarnstring(4096, L'\u00e9')); },
                          ERR_SYS));
}

TEST_F(ProtoCommonTest, TextReaderTakesTheDataUpToTheFirstNul) {
  struct Case {
    const char* name;
    const char* bytes;
    const wchar_t* text;
    int size;
  } cases[] = {
      {"with its NUL", "07 0003 2F6100", L"/a", 6},
      {"without a NUL", "07 0002 2F61", L"/a", 5},
      {"NUL inside", "07 0004 2F006100", L"/", 7},
      {"empty data", "07 0000", L"", 3},
      {"UTF-8", "07 0003 C3A900", L"\u00e9", 6},
  };
  for (const Case& c : cases) {
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(Hex(c.bytes)));
    qarnstring text = L"unchanged";
    EXPECT_EQ(c.size, ProtoReadSection(p.ch, SPROTO_ID_PATH, text)) << c.name;
    EXPECT_EQ(c.text, text) << c.name;
  }
}

TEST_F(ProtoCommonTest, TextReaderRefusesMoreThan8191Characters) {
  ChannelOnPair p;
  std::thread feeder([&] {
    // Sending runs on its own thread because two sections of over 8 KB each may not fit in the
    // pair's buffer before the reader starts draining it.
    p.peer->Send(Hex("07 2000") + std::string(8192, 'a'));
    p.peer->Send(Hex("07 2000") + std::string(8191, 'b') + std::string(1, '\0'));
  });
  qarnstring text = L"unchanged";
  // The over-long text is refused and the target left untouched, yet its data is consumed: the
  // next read finds the following section intact.
  EXPECT_EQ(ERR_SYS, ProtoReadSection(p.ch, SPROTO_ID_PATH, text));
  EXPECT_EQ(L"unchanged", text);
  EXPECT_EQ(3 + 8192, ProtoReadSection(p.ch, SPROTO_ID_PATH, text));
  EXPECT_EQ(qarnstring(8191, L'b'), text);
  feeder.join();
}

TEST_F(ProtoCommonTest, ReaderOfAnotherSectionConsumesOnlyItsIdentifier) {
  ChannelOnPair p;
  // A sync id section is offered where a path is expected.
  ASSERT_TRUE(p.peer->Send(Hex("09 0000000000000001")));
  qarnstring text;
  EXPECT_EQ(ERR_PROTO, ProtoReadSection(p.ch, SPROTO_ID_PATH, text));
  uint64_t v = 0;
  // Only the identifier was taken, so the eight value bytes are still there to read.
  ASSERT_EQ(0, p.ch.ReadInt64(&v));
  EXPECT_EQ(1u, v);
}

TEST_F(ProtoCommonTest, IntegerReadersReturnTheSectionSize) {
  ChannelOnPair p;
  ASSERT_TRUE(p.peer->Send(Hex("01 07  1E 00000078  09 0000000000000102")));
  uint8_t res = 0;
  uint32_t alive = 0;
  uint64_t sid = 0;
  // Each reader returns one identifier byte plus the width: 1 + 1 = 2, 1 + 4 = 5, 1 + 8 = 9.
  EXPECT_EQ(2, ProtoReadSection(p.ch, SPROTO_ID_RES, &res));
  EXPECT_EQ(5, ProtoReadSection(p.ch, SPROTO_ID_ALIVE, &alive));
  EXPECT_EQ(9, ProtoReadSection(p.ch, SPROTO_ID_SID, &sid));
  EXPECT_EQ(7, res);
  EXPECT_EQ(120u, alive);
  EXPECT_EQ(0x102u, sid);
  // Width mismatch fails before anything is read.
  ASSERT_TRUE(p.peer->Send(Hex("09 0000000000000009")));
  EXPECT_EQ(ERR_PROTO, ProtoReadSection(p.ch, SPROTO_ID_SID, &alive));
  EXPECT_EQ(9, ProtoReadSection(p.ch, SPROTO_ID_SID, &sid));
  EXPECT_EQ(9u, sid);
}

TEST_F(ProtoCommonTest, RawReaderRefusesDataBeyondItsBuffer) {
  ChannelOnPair p;
  ASSERT_TRUE(p.peer->Send(Hex("16 0004 01020304  16 0002 0506")));
  char buf[3];
  unsigned len = 99;
  // Four data bytes do not fit a three-byte buffer: the call fails with len left at 99, after
  // taking the identifier and length but not the data.
  EXPECT_EQ(ERR_PROTO, ProtoReadSection(p.ch, SPROTO_ID_DELTADATA, buf, sizeof(buf), &len));
  EXPECT_EQ(99u, len);
  // The refused data stays unread: skip it by hand, then read the next one.
  char skip[4];
  ASSERT_EQ(0, p.ch.Read(skip, 4));
  // The return is 3 + 2 = 5, the head plus the data actually read.
  EXPECT_EQ(5, ProtoReadSection(p.ch, SPROTO_ID_DELTADATA, buf, sizeof(buf), &len));
  EXPECT_EQ(2u, len);
  EXPECT_EQ("05 06", ToHex(std::string(buf, 2)));
}

TEST_F(ProtoCommonTest, ObjectIdAndAttributesReadBack) {
  ChannelOnPair p;
  // An object id is read as a sync id section then a path section; 0x2A gives 42 and the mtime
  // 0x10 gives 16.
  ASSERT_TRUE(p.peer->Send(Hex("09 000000000000002A 07 0004 2F6162 00  11 00000010")));
  ObjectID obj;
  CommonAttributeBlock attr;
  ASSERT_EQ(0, ProtoReadObjectId(p.ch, obj));
  ASSERT_EQ(0, ProtoReadCommonAttributeBlock(p.ch, attr));
  EXPECT_EQ(42u, obj.sync_id);
  EXPECT_EQ(L"/ab", obj.path);
  EXPECT_EQ(16u, attr.mtime);
}

TEST_F(ProtoCommonTest, CommandNames) {
  struct Case {
    uint8_t cmd;
    const wchar_t* name;
  } cases[] = {{0, L"Unknown command"},           {1, L"SCMD_REQUEST"},        {11, L"SCMD_TEST_CONN"},
               {14, L"SCMD_REQUEST_CONNECT"},     {16, L"SCMD_GET_LIMIT"},     {17, L"Unknown command"},
               {255, L"Unknown command"}};
  // Commands 0, 17 and 255 fall outside the named range and share one fallback name.
  for (const Case& c : cases) EXPECT_STREQ(c.name, ProtoCmd2String(c.cmd)) << static_cast<int>(c.cmd);
}

TEST_F(ProtoCommonTest, SectionTableHasWidthsAndNames) {
  EXPECT_EQ(nullptr, ProtoGetSecAttr(0));
  EXPECT_EQ(nullptr, ProtoGetSecAttr(35));
  // Identifiers 1..34 all have entries. A length-prefixed section has len 0 and a 3-byte head; a
  // fixed one has a 1-byte head.
  for (uint8_t id = 1; id <= 34; ++id) {
    const SYNC_SECTION_ATTR* a = ProtoGetSecAttr(id);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(id, a->id);
    EXPECT_EQ(a->hasLen, a->len == 0) << static_cast<int>(id);
    EXPECT_EQ(a->hasLen ? 3 : 1, a->headLen) << static_cast<int>(id);
    EXPECT_NE(2, a->len) << "no section has a 2-byte value";
  }
  EXPECT_STREQ(L"SPROTO_ID_MACSIZE", ProtoGetSecAttr(34)->name);
  EXPECT_EQ(8, ProtoGetSecAttr(SPROTO_ID_EVT_COUNT)->len);
  EXPECT_EQ(4, ProtoGetSecAttr(SPROTO_ID_ALIVE)->len);
  EXPECT_EQ(0, ProtoGetSecAttr(SPROTO_ID_SERVER_ID)->len);
}

TEST_F(ProtoCommonTest, PathsThatLeaveTheFolderAreRefused) {
  struct Case {
    const char* name;
    const char* section;
    bool accepted;
  } cases[] = {
      {"relative", "07 0004 612F6200", true},                  // a/b
      {"one leading slash", "07 0005 2F612F6200", true},        // /a/b
      {"dots inside a name", "07 0004 2E2E6100", true},        // ..a
      {"empty", "07 0001 00", false},
      {"slash alone", "07 0002 2F00", false},
      {"parent", "07 0003 2E2E00", false},                     // ..
      {"parent inside", "07 0007 2F612F2E2E2F00", false},      // /a/../
      {"current", "07 0004 612F2E00", false},                  // a/.
      {"empty component", "07 0005 612F2F6200", false},        // a//b
      {"double leading slash", "07 0004 2F2F6100", false},     // //a
      {"trailing slash", "07 0003 612F00", false},             // a/
      {"NUL inside", "07 0005 6100 2E2E00", false},            // a\0..
  };
  // A path is accepted only if, after at most one leading slash, every component is a nonempty
  // name other than "." or "..". Data after an inner NUL is also refused, though the plain text
  // reader would stop at that NUL.
  for (const Case& c : cases) {
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(Hex(c.section)));
    qarnstring path = L"unchanged";
    const int rc = ProtoReadPath(p.ch, path);
    if (c.accepted) {
      EXPECT_GT(rc, 0) << c.name;
    } else {
      EXPECT_EQ(ERR_PROTO, rc) << c.name;
      // On refusal the caller's string is not overwritten.
      EXPECT_EQ(L"unchanged", path) << c.name;
    }
  }
}

// A path from the server may hold a line end or other control characters:
// logged as it came, it would write lines of its own choosing into the log.
// The session is a credential and is not logged at all.
TEST_F(ProtoCommonTest, LoggedTextIsEscapedAndTheSessionIsNotLogged) {
  TempDir dir;
  // Debug level 7 for this module makes every section read and write produce a log line.
  WriteFile(dir / "levels", "proto_common_debug=7\n");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "log", dir / "levels", 20), 0);
  const std::string forged = "/a\n[ERROR] worker-v3(1): forged\x1b[0m\rline";
  ChannelOnPair p;
  std::string section = "\x07";
  // The length prefix is built by hand, big-endian, and counts the trailing NUL.
  section += static_cast<char>((forged.size() + 1) >> 8);
  section += static_cast<char>((forged.size() + 1) & 0xFF);
  section += forged;
  section += '\0';
  // The same section is sent twice: once for ProtoReadPath and once for the plain text reader, so
  // both logging paths are exercised.
  ASSERT_TRUE(p.peer->Send(section + section));
  qarnstring path, text;
  ASSERT_GT(ProtoReadPath(p.ch, path), 0);
  EXPECT_EQ(Utf8ToWide(forged), path) << "the path itself is kept as it came";
  ASSERT_GT(ProtoReadSection(p.ch, SPROTO_ID_PATH, text), 0);
  // These writes are only queued, never flushed, but the log line is produced as each section is
  // written.
  ASSERT_EQ(0, ProtoWriteSection(p.ch, SPROTO_ID_SESSION, qarnstring(L"tok-9f3-secret")));
  ASSERT_EQ(0, ProtoWriteSection(p.ch, SPROTO_ID_PATH, Utf8ToWide(forged)));
  Logger::Destroy();

  const std::string log = ReadFile(dir / "log");
  // The logged form is quoted, turns a newline into \n and other control bytes into \xNN, so the
  // carriage return becomes \x0d.
  const std::string escaped = "'/a\\n[ERROR] worker-v3(1): forged\\x1b[0m\\x0dline'\n";
  // find and rfind differ only when the escaped line occurs at least twice, once from each reader.
  EXPECT_NE(log.find("ReadSection: SPROTO_ID_PATH, string, " + escaped), log.rfind("ReadSection: SPROTO_ID_PATH, string, " + escaped))
      << "both readers escape\n" << log;
  EXPECT_NE(log.find("WriteSection: SPROTO_ID_PATH, string, " + escaped), std::string::npos) << log;
  // The session is logged only by its length: "tok-9f3-secret" has 14 characters.
  EXPECT_NE(log.find("WriteSection: SPROTO_ID_SESSION, string, (14 characters, not logged)\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("tok-9f3-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  // Every line is one the daemon wrote: it starts with its time stamp.
  size_t lines = 0;
  // Each pass counts one line and moves past its newline; with two read lines, one path write and
  // one session write found above, a count of four means nothing else was written.
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
    ++lines;
    EXPECT_NE(log.compare(at, 1, "["), 0) << "a line without a time stamp:\n" << log;
  }
  EXPECT_EQ(lines, 4u) << log;
}

}  // namespace
