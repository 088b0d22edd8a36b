// Client requests and responses against a scripted peer that checks the
// request bytes and answers with literal bytes.

#include "proto-client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "error-code.h"
#include "log.h"
#include "test-support.h"
#include "utility.h"
#include "wire-peer.h"

namespace {

// The four bytes every header starts with: the expected request strings below begin with them, and
// Response builds every scripted answer from them.
const char* const kMagic = "6B0E93D1";

// A response header with `cmd` (hexadecimal) and the result byte.
std::string Response(const std::string& cmd, const std::string& result) {
  // An answer header is eight bytes like the request headers, then a 01 byte and the result byte,
  // ten bytes in all. For example, Response("0B", "04") ends in 01 04, which the connection test
  // reads as a refusal (ERR_USER).
  return Hex(std::string(kMagic) + " 03 " + cmd + " 0000 01 " + result);
}

class ProtoClientTest : public ShortSliceTest<50> {};

// ---- The connection test ----------------------------------------------------

struct TestConnOutcome {
  int rc = 1;
  int version = -1;
  qarnstring serial = L"serial?";
  qarnstring id = L"id?";
  std::string request;
};

// The peer runs the lambda on the connection it accepts. It reads the client's header, sends
// `answer` whole, and closes afterwards unless `close_after` is false. The call then writes
// straight into the outcome's fields.
TestConnOutcome RunTestConnection(const std::string& answer, bool close_after = true) {
  TestConnOutcome out;
  LoopbackPeer peer([&](RawEnd* conn) {
    ASSERT_NE(nullptr, conn);
    // Exactly eight bytes are taken because the connection test sends a bare header with no
    // sections. The first test checks this against the literal bytes.
    out.request = ToHex(conn->Take(8));
    conn->Send(answer);
    if (close_after) conn->Close();
  });
  out.rc = TMAPITestConnection("127.0.0.1", peer.port(), &out.version, out.serial, out.id);
  return out;
}

TEST_F(ProtoClientTest, ConnectionTestSendsABareHeaderAndReadsTheServer) {
  // After the OK header, the answer carries the version 2 and two strings, which the test expects
  // back as "SN1" and "ID1".
  const TestConnOutcome r = RunTestConnection(Response("0B", "01") + Hex("1C 02  1B 0004 534E3100  1D 0004 49443100"));
  EXPECT_EQ("6B 0E 93 D1 03 0B 00 00", r.request);
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(2, r.version);
  EXPECT_EQ(L"SN1", r.serial);
  EXPECT_EQ(L"ID1", r.id);
}

// Result byte 04 maps to ERR_USER, as in the result table below. The version, serial and id all
// keep their starting values.
TEST_F(ProtoClientTest, ConnectionTestRefusedByTheServerStoresNothing) {
  const TestConnOutcome r = RunTestConnection(Response("0B", "04"));
  EXPECT_EQ(ERR_USER, r.rc);
  EXPECT_EQ(-1, r.version);
  EXPECT_EQ(L"serial?", r.serial);
  EXPECT_EQ(L"id?", r.id);
}

TEST_F(ProtoClientTest, ConnectionTestCutAfterTheSerialKeepsTheSerialOnly) {
  // The answer is cut inside the id section, and the peer then closes. The version section comes
  // before the serial, yet the version stays -1 while the serial is kept. So the serial is stored
  // as soon as it is read, but the version is stored only once the whole answer is read.
  const TestConnOutcome r = RunTestConnection(Response("0B", "01") + Hex("1C 03  1B 0004 534E3100  1D 00"));
  EXPECT_EQ(ERR_IO, r.rc);
  EXPECT_EQ(L"SN1", r.serial);
  EXPECT_EQ(-1, r.version);
  EXPECT_EQ(L"id?", r.id);
}

TEST_F(ProtoClientTest, ConnectionTestAnsweredForAnotherCommandIsAProtocolError) {
  // The answer names command 0E while the client asked with 0B, so the reply is refused as a
  // protocol error.
  const TestConnOutcome r = RunTestConnection(Response("0E", "01"));
  EXPECT_EQ(ERR_PROTO, r.rc);
}

TEST_F(ProtoClientTest, ConnectionTestToNobodyIsAnIoError) {
  int version = -1;
  qarnstring serial, id;
  // No one listens on UnusedPort(). The second call uses 70000, which is above the largest TCP
  // port (65535). Both calls give ERR_IO and leave the version at -1.
  EXPECT_EQ(ERR_IO, TMAPITestConnection("127.0.0.1", UnusedPort(), &version, serial, id));
  EXPECT_EQ(ERR_IO, TMAPITestConnection("127.0.0.1", 70000, &version, serial, id));
  EXPECT_EQ(-1, version);
}

TEST_F(ProtoClientTest, ConnectionTestToASilentServerTimesOut) {
  LoopbackPeer peer([](RawEnd* conn) {
    ASSERT_NE(nullptr, conn);
    conn->Take(8);
    // The peer keeps its end open and sends nothing, so the client sees silence rather than a
    // close. That is why the result is ERR_TIMEOUT and not ERR_IO.
    conn->Take(1, 1500);  // silent until the client gives up and closes
  });
  int version = -1;
  qarnstring serial, id;
  EXPECT_EQ(ERR_TIMEOUT, TMAPITestConnection("127.0.0.1", peer.port(), &version, serial, id));
}

}  // namespace

namespace {

class ProtoClientWireTest : public ShortSliceTest<50> {};

// Each writer sends through one end of a connected pair, and the other end's bytes are compared as
// hex. In the event-pull case, the id 0x1122 becomes the eight bytes 00 00 00 00 00 00 11 22, high
// byte first.
TEST_F(ProtoClientWireTest, RequestsInTheirWireForm) {
  struct Case {
    const char* name;
    std::function<int(Channel&)> write;
    const char* bytes;
  } cases[] = {
      {"basic request", [](Channel& ch) { return ProtoWriteBasicRequest(ch, SCMD_EVT_PULL, 0, L"s"); },
       "6B 0E 93 D1 03 06 00 00 06 00 02 73 00"},
      {"connection request", [](Channel& ch) { return ProtoWriteConnRequest(ch, L"s"); },
       "6B 0E 93 D1 03 0E 00 00 06 00 02 73 00"},
      {"event pull", [](Channel& ch) { return ProtoWritePullEventRequest(ch, L"s", 0x1122); },
       "6B 0E 93 D1 03 06 00 00 06 00 02 73 00 09 00 00 00 00 00 00 11 22"},
      {"download", [](Channel& ch) { return ProtoWriteDownloadRequest(ch, L"s", 7, L"a"); },
       "6B 0E 93 D1 03 09 00 00 06 00 02 73 00 09 00 00 00 00 00 00 00 07 07 00 02 61 00"},
      {"upload", [](Channel& ch) { return ProtoWriteUploadRequest(ch, L"s", 7, SFT_DIR, FOP_CREATE, L"a"); },
       "6B 0E 93 D1 03 07 00 00 06 00 02 73 00 09 00 00 00 00 00 00 00 07 0E 01 14 01 07 00 02 61 00"},
  };
  // Each case gets a fresh pair, so bytes left over from one writer cannot show up in the next
  // writer's expected output.
  for (const Case& c : cases) {
    ChannelOnPair p;
    EXPECT_EQ(0, c.write(p.ch)) << c.name;
    // Every writer flushes on its own.
    EXPECT_EQ(c.bytes, ToHex(p.peer->TakeAll(30))) << c.name;
  }
}

TEST_F(ProtoClientWireTest, RequestThatCannotBeSentFailsWithItsOwnLines) {
  // On a channel without a socket the basic request's flush fails first;
  // each writer returns that failure and logs it under its own name too.
  TempDir dir;
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, dir / "client.log", dir / "none.debug", 20));
  struct Case {
    const char* name;
    std::function<int(Channel&)> write;
    std::vector<std::string> lines;  // in the order they are logged
  } cases[] = {
      {"basic request", [](Channel& ch) { return ProtoWriteBasicRequest(ch, SCMD_EVT_PULL, 0, L"s"); },
       {"WriteBasicRequest: Failed to send data. "}},
      {"connection request", [](Channel& ch) { return ProtoWriteConnRequest(ch, L"s"); },
       {"WriteConnRequest: Failed to send data. "}},
      {"event pull", [](Channel& ch) { return ProtoWritePullEventRequest(ch, L"s", 1); },
       {"WriteBasicRequest: Failed to send data. ", "WritePullEventRequest: "}},
      {"download", [](Channel& ch) { return ProtoWriteDownloadRequest(ch, L"s", 7, L"a"); },
       {"WriteBasicRequest: Failed to send data. ", "WriteDownloadRequest: Failed to send basic request. "}},
      {"upload", [](Channel& ch) { return ProtoWriteUploadRequest(ch, L"s", 7, SFT_DIR, FOP_CREATE, L"a"); },
       {"WriteBasicRequest: Failed to send data. ", "WriteUploadRequest: Failed to send basic request. "}},
  };
  // The log file grows across the cases. `seen` is the offset where this case's lines begin, so
  // each case checks only what its own writer logged.
  size_t seen = 0;
  for (const Case& c : cases) {
    Channel ch(8192);
    // Open succeeds here, so the ERR_IO that follows comes from the flush and not from opening the
    // channel.
    ASSERT_EQ(0, ch.Open(std::string("/run/sync.sock")));
    EXPECT_EQ(ERR_IO, c.write(ch)) << c.name;
    const std::string log = ReadFile(dir / "client.log").substr(seen);
    seen += log.size();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each expected line is searched from where the previous one was found. The lines must
      // therefore appear in the listed order, each after an "[ERROR] proto-client(" prefix and
      // ending with the text of ERR_IO.
      at = log.find("[ERROR] proto-client(", at);
      ASSERT_NE(std::string::npos, at) << c.name << ": no line for " << line << "\n" << log;
      at = log.find("): " + line + WideToUtf8(GetErrorString(ERR_IO)) + "\n", at);
      EXPECT_NE(std::string::npos, at) << c.name << ": " << line << "\n" << log;
    }
    size_t written = 0;
    // This counts every "proto-client(" occurrence, with `++pos` stepping past each match.
    // Equality with the number of expected lines shows that a writer built on the basic request
    // adds exactly one line of its own, and that no writer logs twice.
    for (size_t pos = 0; (pos = log.find("proto-client(", pos)) != std::string::npos; ++pos) ++written;
    EXPECT_EQ(c.lines.size(), written) << c.name << ": one line per writer\n" << log;
  }
  Logger::Destroy();
}

TEST_F(ProtoClientWireTest, ResultBytesTranslateToErrorCodes) {
  struct Case {
    int result;
    int code;
  } cases[] = {{1, ERR_OK},        {2, ERR_SERVER},     {3, ERR_SERVER},    {4, ERR_USER},      {5, ERR_PASSWORD},
               {6, ERR_AUTH},      {7, ERR_AUTH},       {8, ERR_PROTO},     {9, ERR_CONFLICT},  {10, ERR_VERSION},
               {11, ERR_NOENT},    {12, ERR_AUTH},      {13, ERR_TVMDISABLE}, {14, ERR_QUOTA},  {15, ERR_DISKFULL},
               {16, ERR_SYS},      {17, ERR_SYS},       {0, ERR_SYS},       {18, ERR_SYS},      {-1, ERR_SYS}};
  // Every value tested outside 1 to 15 (0, 16, 17, 18, -1) gives ERR_SYS. Within that range,
  // several result bytes share a code: 2 and 3 both give ERR_SERVER, and 6, 7 and 12 all give
  // ERR_AUTH.
  for (const Case& c : cases) EXPECT_EQ(c.code, ProtoResp2ErrorCode(c.result)) << "result " << c.result;
}

TEST_F(ProtoClientWireTest, ResponseForAnotherCommandFailsBeforeItsResult) {
  ChannelOnPair p;
  // The header names command 07, but the reader expects the event-pull command.
  ASSERT_TRUE(p.peer->Send(Response("07", "01")));
  int result = -1;
  EXPECT_EQ(ERR_PROTO, ProtoReadResponse(p.ch, SCMD_EVT_PULL, &result));
  EXPECT_EQ(-1, result);
  uint8_t next = 0;
  ASSERT_EQ(0, p.ch.ReadByte(&next));
  // Both trailing bytes of this answer are 01, so reading 0x01 next shows that the reader stopped
  // right after the eight-byte header.
  EXPECT_EQ(0x01, next) << "the result section must stay unread";
}

// A read cut short on purpose (a newer edit of the file, a stop) is an
// expected end of the attempt: the caller says so, and no error stands in
// the log for it. Nor for a server that went away, which the reconnect
// names if it lasts. A header that cannot be read otherwise is an error.
TEST_F(ProtoClientWireTest, AResponseReadCutShortByTheAbortFlagLogsNoError) {
  TempDir dir;
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, dir / "client.log", dir / "none.debug", 20));
  {
    ChannelOnPair p;
    // The flag is set before any byte arrives, so the read is cut short with ERR_INT. The flag is
    // a local, so its pointer is cleared before the block ends.
    int flag = 1;
    p.ch.SetFlag(&flag);
    int result = -1;
    EXPECT_EQ(ERR_INT, ProtoReadResponse(p.ch, SCMD_EVT_RECV, &result));
    p.ch.SetFlag(nullptr);
    EXPECT_EQ(ReadFile(dir / "client.log").find("[ERROR]"), std::string::npos) << ReadFile(dir / "client.log");
  }
  {
    ChannelOnPair p;
    // With the peer gone, the read fails with ERR_IO, and still no error line is written.
    p.peer.reset();  // the server went away
    int result = -1;
    EXPECT_EQ(ERR_IO, ProtoReadResponse(p.ch, SCMD_EVT_RECV, &result));
    EXPECT_EQ(ReadFile(dir / "client.log").find("[ERROR]"), std::string::npos) << ReadFile(dir / "client.log");
  }
  {
    ChannelOnPair p;
    // Eight zero bytes are as long as a header but do not start with the magic bytes. This is the
    // case that must give a nonzero result and an error line.
    ASSERT_TRUE(p.peer->Send(std::string(8, '\0')));  // no header of the protocol
    int result = -1;
    EXPECT_NE(0, ProtoReadResponse(p.ch, SCMD_EVT_RECV, &result));
    EXPECT_NE(ReadFile(dir / "client.log").find("[ERROR] proto-client("), std::string::npos);
  }
  Logger::Destroy();
}

// `alive` starts at 55 so each case shows whether the reader wrote it.
TEST_F(ProtoClientWireTest, ConnectionResponses) {
  struct Case {
    const char* name;
    std::string wire;
    int rc;
    uint32_t alive;
  } cases[] = {
      {"granted", Response("0E", "01") + Hex("1E 00000078"), 5, 120},
      {"refused", Response("0E", "0D"), ERR_TVMDISABLE, 0},
      {"grant missing", Response("0E", "01") + Hex("09"), ERR_PROTO, 55},
  };
  // A grant returns 5, not 0, and sets alive to 0x78 = 120. A refusal (result 0D, ERR_TVMDISABLE)
  // sets alive to 0. A missing grant section gives ERR_PROTO and leaves alive at 55.
  for (const Case& c : cases) {
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(c.wire));
    uint32_t alive = 55;
    EXPECT_EQ(c.rc, ProtoReadConnResponse(p.ch, &alive)) << c.name;
    EXPECT_EQ(c.alive, alive) << c.name;
  }
}

// The description is read into an ObjectInfo preset with 99, SFT_DIR, "old" and "mac". This shows
// which fields a read overwrites.
TEST_F(ProtoClientWireTest, ObjectDescriptions) {
  struct Case {
    const char* name;
    std::string wire;
    int rc;
    uint64_t sync_id;
    uint8_t type;
    uint64_t size;
    const wchar_t* hash;
  } cases[] = {
      {"file", Hex("09 0000000000000005 0E 00 0F 01 11 00000064 07 0002 6100 13 0002 7500 12 000000000000000A 10 0003 686800"),
       0, 5, SFT_FILE, 10, L"hh"},
      {"folder has no size or hash", Hex("09 0000000000000006 0E 01 0F 01 11 00000064 07 0002 6100 13 0002 7500 42"), 0, 6,
       SFT_DIR, 0, L""},
      {"file cut before its hash", Hex("09 0000000000000005 0E 00 0F 01 11 00000064 07 0002 6100 13 0002 7500 12 000000000000000A 09"),
       ERR_PROTO, 99, SFT_DIR, 99, L"old"},
      {"hostile path", Hex("09 0000000000000005 0E 01 0F 01 11 00000064 07 0003 2E2E00 13 0002 7500"), ERR_PROTO, 99, SFT_DIR,
       99, L"old"},
  };
  for (const Case& c : cases) {
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(c.wire));
    ObjectInfo info;
    info.sync_id = 99;
    info.type = SFT_DIR;
    info.metadata.size = 99;
    info.metadata.hash = L"old";
    info.macHash = L"mac";
    // In the cut and hostile-path cases, every preset survives, including the size, even though
    // the size section was read before the cut. A description is therefore stored only once it is
    // read whole. macHash is never touched.
    EXPECT_EQ(c.rc, ProtoReadObjectInfo(p.ch, info)) << c.name;
    EXPECT_EQ(c.sync_id, info.sync_id) << c.name;
    EXPECT_EQ(c.type, info.type) << c.name;
    EXPECT_EQ(c.size, info.metadata.size) << c.name;
    EXPECT_EQ(c.hash, info.metadata.hash) << c.name;
    EXPECT_EQ(L"mac", info.macHash) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(L"a", info.path) << c.name;
      EXPECT_EQ(L"u", info.updator) << c.name;
      // The time section 00000064 is 100.
      EXPECT_EQ(100u, info.metadata.mtime) << c.name;
    }
  }
}

// One event of the list of protocols 1 and 2.
std::string V1Event(const std::string& seq, const std::string& sid, const std::string& type, const std::string& status,
                    const std::string& path_section) {
  // Joins an event's sections in this order: 0C with the sequence number, 09 with the sync id, 0E
  // with the type, 0F with the status, then the caller's path section.
  return Hex("0C " + seq + " 09 " + sid + " 0E " + type + " 0F " + status + " " + path_section);
}

TEST_F(ProtoClientWireTest, EventListOfProtocols1And2) {
  // The list head sets the to-id to 9 and announces three events.
  const std::string head = Hex("09 0000000000000009  0B 0000000000000003");
  struct Case {
    const char* name;
    std::string wire;
    int rc;
    size_t kept;
  } cases[] = {
      {"three events",
       head + V1Event("00000000", "0000000000000001", "00", "01", "07 0002 6100") +
           V1Event("00000001", "0000000000000002", "01", "00", "07 0002 6200") +
           V1Event("00000002", "0000000000000003", "00", "00", "07 0002 6300"),
       0, 3},
      {"second event out of sequence",
       head + V1Event("00000000", "0000000000000001", "00", "01", "07 0002 6100") +
           V1Event("00000002", "0000000000000002", "01", "00", "07 0002 6200"),
       ERR_PROTO, 1},
      {"hostile path", head + V1Event("00000000", "0000000000000001", "00", "01", "07 0006 612F2E2E2F00"), ERR_IO, 0},
      {"list ends early", head + V1Event("00000000", "0000000000000001", "00", "01", "07 0002 6100"), ERR_IO, 1},
  };
  for (const Case& c : cases) {
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(c.wire));
    p.peer->Close();
    uint64_t to_id = 0;
    EventVector events;
    EXPECT_EQ(c.rc, ProtoReadEvents(p.ch, &to_id, events)) << c.name;
    // The to-id is 9 even in every failing case, so it is stored before any event is read. The
    // events read before a failure are kept: one when the sequence jumps from 0 to 2, and one when
    // the data ends after the first of three events.
    EXPECT_EQ(9u, to_id) << c.name << ": the to-id stays set";
    EXPECT_EQ(c.kept, events.size()) << c.name;
  }
  // The mapping of type and status.
  ChannelOnPair p;
  ASSERT_TRUE(p.peer->Send(cases[0].wire));
  uint64_t to_id = 0;
  EventVector events;
  ASSERT_EQ(0, ProtoReadEvents(p.ch, &to_id, events));
  ASSERT_EQ(3u, events.size());
  // Status 01 gives EV_CREATE and status 00 gives EV_REMOVE. Type 01 adds F_DIR. Every event
  // carries F_SERVER.
  EXPECT_EQ(Event::EV_CREATE, events[0].m_type);
  EXPECT_EQ(static_cast<uint32_t>(Event::F_SERVER), events[0].m_mode);
  EXPECT_EQ(Event::EV_REMOVE, events[1].m_type);
  EXPECT_EQ(static_cast<uint32_t>(Event::F_SERVER | Event::F_DIR), events[1].m_mode);
  EXPECT_EQ(L"b", events[1].m_path);
  EXPECT_EQ(2u, events[1].m_syncID);
  // Protocols 1 and 2 send no size or time, so both stay zero.
  EXPECT_EQ(0u, events[0].m_size);
  EXPECT_EQ(0, events[0].m_time);
}

// An event the client cannot apply is set aside, and the rest of the list
// still arrives: one bad entry must not cost every good change after it.
TEST_F(ProtoClientWireTest, EventsThatCannotBeAppliedAreSetAsideNotFatal) {
  struct Row {
    const char* name;
    bool v3;
    const char* type;
    const char* status;
    const char* path;  // the PATH section
    // The path as recorded in the refused entry. It keeps the raw text, including an embedded NUL
    // (five characters in the "NUL inside" row).
    std::wstring shown;
  } rows[] = {
      {"v3 parent", true, "00", "01", "07 0010 2F2E2E2F657363617065312E74787400", L"/../escape1.txt"},
      {"v3 no leading slash", true, "00", "00", "07 0002 6300", L"c"},
      {"v3 empty", true, "01", "00", "07 0001 00", L""},
      {"v3 NUL inside", true, "01", "00", "07 0006 2F6100 2E2E00", std::wstring(L"/a\0..", 5)},
      {"v3 unknown type", true, "07", "00", "07 0003 2F6300", L"/c"},
      {"v3 unknown status", true, "01", "05", "07 0003 2F6300", L"/c"},
      {"v1 parent", false, "00", "01", "07 0006 612F2E2E2F00", L"a/../"},
      {"v1 leading slash", false, "00", "01", "07 0003 2F6300", L"/c"},
      {"v1 unknown type", false, "02", "01", "07 0002 6300", L"c"},
  };
  for (const Row& r : rows) {
    const std::string good0 = r.v3 ? "0C 00000000 09 0000000000000001 0E 01 0F 01 07 0003 2F6100"
                                   : "0C 00000000 09 0000000000000001 0E 01 0F 01 07 0002 6100";
    const std::string good2 = r.v3 ? "0C 00000002 09 0000000000000003 0E 01 0F 00 07 0003 2F6200"
                                   : "0C 00000002 09 0000000000000003 0E 01 0F 00 07 0002 6200";
    // FILESIZE and FILEHASH only follow an existing file of protocol 3.
    const bool meta = r.v3 && std::string(r.type) == "00" && std::string(r.status) == "01";
    // The bad event is laid out as a well-formed one would be, so only its path, type or status
    // makes it unusable.
    const std::string bad = std::string("0C 00000001 09 0000000000000002 0E ") + r.type + " 0F " + r.status + " " +
                            (meta ? "12 0000000000000000 10 0001 00 " : "") + r.path;
    ChannelOnPair p;
    // The list has a to-id of 0x10 = 16, three events with sequence numbers 0, 1 and 2 and sync
    // ids 1, 2 and 3, and the bad event in the middle. Events on both sides of it show that
    // reading goes on.
    ASSERT_TRUE(p.peer->Send(Hex("09 0000000000000010  0B 0000000000000003" + good0 + bad + good2)));
    uint64_t to_id = 0;
    EventVector events;
    RefusedVector refused;
    // The "v1 parent" path is the same one that fails the whole list with ERR_IO in
    // EventListOfProtocols1And2, where no refused vector is passed. With a refused vector, the
    // read returns 0.
    EXPECT_EQ(0, r.v3 ? ProtoReadEventsV3(p.ch, &to_id, events, &refused) : ProtoReadEvents(p.ch, &to_id, events, &refused))
        << r.name;
    EXPECT_EQ(16u, to_id) << r.name;
    ASSERT_EQ(2u, events.size()) << r.name << ": the good events around it";
    EXPECT_EQ(1u, events[0].m_syncID) << r.name;
    EXPECT_EQ(3u, events[1].m_syncID) << r.name;
    ASSERT_EQ(1u, refused.size()) << r.name;
    EXPECT_EQ(2u, refused[0].sync_id) << r.name;
    EXPECT_EQ(r.shown, refused[0].path) << r.name;
    EXPECT_NE(std::wstring(refused[0].reason), L"") << r.name;
  }
}

TEST_F(ProtoClientWireTest, HugeEventCountReservesNothing) {
  ChannelOnPair p;
  // The count has all bits set, yet the single event after it is read and kept. The close, not the
  // count, ends the read, with ERR_IO.
  ASSERT_TRUE(p.peer->Send(Hex("09 0000000000000001  0B FFFFFFFFFFFFFFFF") +
                           V1Event("00000000", "0000000000000001", "00", "01", "07 0002 6100")));
  p.peer->Close();
  uint64_t to_id = 0;
  EventVector events;
  EXPECT_EQ(ERR_IO, ProtoReadEvents(p.ch, &to_id, events));
  EXPECT_EQ(1u, events.size());
}

TEST_F(ProtoClientWireTest, EventListOfProtocol3CarriesFileMetadata) {
  // Only the first event, an existing file, carries size (12) and hash (10) sections. Protocol 3
  // paths begin with a slash.
  const std::string wire =
      Hex("09 0000000000000010  0B 0000000000000003"
          "0C 00000000 09 0000000000000001 0E 00 0F 01 12 0000000000000005 10 0003 686800 07 0003 2F6100"
          "0C 00000001 09 0000000000000002 0E 01 0F 01 07 0003 2F6200"
          "0C 00000002 09 0000000000000003 0E 00 0F 00 07 0003 2F6300");
  ChannelOnPair p;
  ASSERT_TRUE(p.peer->Send(wire));
  uint64_t to_id = 0;
  EventVector events;
  ASSERT_EQ(0, ProtoReadEventsV3(p.ch, &to_id, events));
  EXPECT_EQ(16u, to_id);
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(L"/a", events[0].m_path);
  EXPECT_EQ(5u, events[0].m_size);
  EXPECT_EQ(L"hh", events[0].m_hash);
  EXPECT_TRUE(events[1].isDir());
  EXPECT_EQ(0u, events[1].m_size);
  // Type 00 with status 00 is the removal of a file.
  EXPECT_EQ(Event::EV_REMOVE, events[2].m_type);
  EXPECT_TRUE(events[2].isFile());
  EXPECT_EQ(L"/c", events[2].m_path);

  ChannelOnPair q;
  // With sequence numbers 0 then 3, the jump gives ERR_PROTO after the first event has been kept.
  ASSERT_TRUE(q.peer->Send(Hex("09 0000000000000010  0B 0000000000000002"
                               "0C 00000000 09 0000000000000001 0E 01 0F 00 07 0003 2F6100"
                               "0C 00000003 09 0000000000000002 0E 01 0F 00 07 0003 2F6200")));
  events.clear();
  EXPECT_EQ(ERR_PROTO, ProtoReadEventsV3(q.ch, &to_id, events));
  EXPECT_EQ(1u, events.size());
}

TEST_F(ProtoClientWireTest, NodeOperationOutcomes) {
  TempDir dir;
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, dir / "client.log", dir / "none.debug", 20));
  struct Case {
    const char* name;
    uint8_t op;
    std::string answer;
    int rc;
    uint64_t sync_id;
    // Each case checks only the log text written after `before`.
    bool error;  // an [ERROR] line is written
  } cases[] = {
      {"removal reads no description", FOP_DEL, Response("07", "01") + Hex("42"), 0, 0, false},
      {"creation reads the new folder", FOP_CREATE,
       Response("07", "01") + Hex("09 0000000000000004 0E 01 0F 01 11 00000001 07 0002 6400 13 0001 00"), 0, 4, false},
      {"conflict", FOP_CREATE, Response("07", "09"), ERR_CONFLICT, 0, false},
      // What was to be removed is gone already: the caller counts it done.
      {"removal of an entry already gone", FOP_DEL, Response("07", "0B"), ERR_NOENT, 0, false},
      {"creation refused", FOP_CREATE, Response("07", "0B"), ERR_NOENT, 0, true},
  };
  for (const Case& c : cases) {
    const size_t before = ReadFile(dir / "client.log").size();
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(c.answer));
    ObjectInfo info;
    // A removal reads no description, so the trailing 42 is left unread and sync_id stays 0. A
    // creation reads the new folder's description and takes sync id 4. Result 0B gives ERR_NOENT
    // both times, but only the refused creation writes an error line.
    EXPECT_EQ(c.rc, ProtoDoNodeOperation(p.ch, L"s", 3, SFT_DIR, c.op, L"d", info)) << c.name;
    EXPECT_EQ(c.sync_id, info.sync_id) << c.name;
    const std::string logged = ReadFile(dir / "client.log").substr(before);
    EXPECT_EQ(c.error, logged.find("[ERROR]") != std::string::npos) << c.name << "\n" << logged;
  }
  Logger::Destroy();
}

}  // namespace
