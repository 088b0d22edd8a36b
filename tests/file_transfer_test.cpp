// Content transfer against literal bytes: the kind, the length, then
// numbered blocks of at most 8192 bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "error-code.h"
#include "file-op.h"
#include "log.h"
#include "proto-common.h"
#include "test-support.h"
#include "utility.h"
#include "wire-peer.h"

namespace {

// Byte i is 'a' + i % 26, so the content repeats the alphabet; Content(8193).substr(8192) is the
// single byte 'c', because 8192 % 26 is 2.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class FileTransferTest : public ShortSliceTest<50> {
 protected:
  // Each test gets its own folder for the src and dst paths used below.
  TempDir dir;
};

// On the wire, 19 is followed by the kind byte and 15 by an 8-byte length; each block is 18 with a
// 4-byte number, then 16 with a 2-byte count, then the bytes. For example, 8193 (0x2001) becomes
// block 0 of 0x2000 and block 1 of 0x0001, and an empty file has the length and no block.
TEST_F(FileTransferTest, SenderSplitsContentIntoNumberedBlocks) {
  const std::string k8192 = Content(8192);
  struct Case {
    const char* name;
    size_t size;
    std::string expected;
  } cases[] = {
      {"empty file", 0, Hex("19 01  15 0000000000000000")},
      {"one byte", 1, Hex("19 01  15 0000000000000001  18 00000000  16 0001") + "a"},
      {"one full block", 8192, Hex("19 01  15 0000000000002000  18 00000000  16 2000") + k8192},
      {"one byte more", 8193,
       Hex("19 01  15 0000000000002001  18 00000000  16 2000") + k8192 + Hex("18 00000001  16 0001") + Content(8193).substr(8192)},
      {"two full blocks", 16384,
       Hex("19 01  15 0000000000004000  18 00000000  16 2000") + k8192 + Hex("18 00000001  16 2000") +
           Content(16384).substr(8192)},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "src";
    // The same src path is rewritten for every case, so each case sends only its own size.
    WriteFile(path, Content(c.size));
    // From a file, and from memory: the same bytes on the wire.
    for (const bool memory : {false, true}) {
      ChannelOnPair p;
      // Writing from memory must give exactly the same bytes as reading the file back from disk.
      ASSERT_EQ(0, memory ? ProtoWriteBytes(p.ch, 1, Content(c.size)) : ProtoWriteFile(p.ch, 1, Utf8ToWide(path)))
          << c.name;
      const std::string sent = p.peer->TakeAll(50);
      EXPECT_EQ(c.expected.size(), sent.size()) << c.name << (memory ? " from memory" : "");
      // Comparing with == keeps up to 16 KB of bytes out of the failure message, which shows only
      // the first 40 bytes in hex.
      EXPECT_TRUE(c.expected == sent) << c.name << (memory ? " from memory" : "") << ": " << ToHex(sent.substr(0, 40));
    }
  }
}

// The byte 0x42 sent after each transfer must still be unread afterwards. The third case shows
// that blocks are written in the order they arrive (7, then 3), whatever their numbers are.
TEST_F(FileTransferTest, ReceiverWritesTheBlocksAndKeepsTheKind) {
  struct Case {
    const char* name;
    std::string wire;
    uint8_t kind;
    std::string content;
  } cases[] = {
      {"empty", Hex("19 00  15 0000000000000000"), 0, ""},
      {"one block", Hex("19 01  15 0000000000000003  18 00000000  16 0003 414243"), 1, "ABC"},
      {"block numbers that do not count up", Hex("19 00  15 0000000000000004  18 00000007  16 0002 4142  18 00000003  16 0002 4344"),
       0, "ABCD"},
  };
  for (const Case& c : cases) {
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(c.wire + Hex("42")));
    // The value 99 is set first, so the check below proves that the kind came from the wire.
    uint8_t kind = 99;
    const std::string path = dir / "dst";
    ASSERT_EQ(0, ProtoReadFile(p.ch, &kind, Utf8ToWide(path))) << c.name;
    EXPECT_EQ(c.kind, kind) << c.name;
    EXPECT_EQ(c.content, ReadFile(path)) << c.name;
    uint8_t next = 0;
    ASSERT_EQ(0, p.ch.ReadByte(&next)) << c.name;
    EXPECT_EQ(0x42, next) << c.name << ": the transfer must end where its length says";
  }
}

// Each case breaks the declared length: a block of 0 bytes; 12 bytes against a length of 10; or 3
// + 2 = 5 bytes against a length of 4.
TEST_F(FileTransferTest, ReceiverRefusesBlocksThatBreakTheLength) {
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      {"a block of zero bytes", Hex("19 00  15 0000000000000003  18 00000000  16 0000")},
      {"a block past the length", Hex("19 00  15 000000000000000A  18 00000000  16 000C") + Content(12)},
      {"a second block past the length",
       Hex("19 00  15 0000000000000004  18 00000000  16 0003 414243  18 00000001  16 0002 4445")},
  };
  for (const Case& c : cases) {
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(c.wire));
    uint8_t kind = 0;
    EXPECT_EQ(ERR_PROTO, ProtoReadFile(p.ch, &kind, Utf8ToWide(dir / "dst"))) << c.name;
  }
}

TEST_F(FileTransferTest, ReceiverThatCannotWriteLeavesTheTransferUnread) {
  ChannelOnPair p;
  ASSERT_TRUE(p.peer->Send(Hex("19 00  15 0000000000000001  18 00000000  16 0001 41")));
  uint8_t kind = 7;
  TempDir logs;
  // The logger must be running before the read, so that the refusal's line is caught in log.txt.
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, logs / "log.txt", logs / "none.debug", 20), 0);
  EXPECT_EQ(ERR_SYS, ProtoReadFile(p.ch, &kind, Utf8ToWide(dir / "missing-folder/dst")));
  Logger::Destroy();
  // The line names the missing folder, not only "No such file or directory".
  const std::string log = ReadFile(logs / "log.txt");
  EXPECT_NE(log.find("the folder " + dir / "missing-folder" + " does not exist"), std::string::npos) << log;
  // The kind stays at 7, and 0x19 is the next byte: the refusal comes before anything of the
  // transfer is read.
  EXPECT_EQ(7, kind);
  uint8_t next = 0;
  ASSERT_EQ(0, p.ch.ReadByte(&next));
  EXPECT_EQ(0x19, next);
}

TEST_F(FileTransferTest, PeerClosingMidTransferFailsWithWhatArrivedOnDisk) {
  ChannelOnPair p;
  // The stream stops after two of the four bytes of block 1's number, once block 0 ("ABC") has
  // arrived.
  ASSERT_TRUE(p.peer->Send(Hex("19 00  15 0000000000000006  18 00000000  16 0003 414243  18 0000")));
  p.peer->Close();
  uint8_t kind = 0;
  const std::string path = dir / "dst";
  EXPECT_EQ(ERR_IO, ProtoReadFile(p.ch, &kind, Utf8ToWide(path)));
  // The block that fully arrived stays on disk after ERR_IO.
  EXPECT_EQ("ABC", ReadFile(path));
}

// Downloads land in the watched folder, where anyone may plant a link: the
// receiver never writes through one, and a path holding a NUL (which the
// system would cut short) is refused. Each refusal leaves the transfer unread.
TEST_F(FileTransferTest, ReceiverNeverWritesThroughALinkNorToACutPath) {
  TempDir outside;
  WriteFile(outside / "precious", "keep me");
  ASSERT_EQ(0, FSInit(dir.wpath()));
  ASSERT_EQ(0, symlink((outside / "precious").c_str(), (dir / "to-file").c_str()));
  ASSERT_EQ(0, symlink(outside.path().c_str(), (dir / "to-folder").c_str()));
  // This link points at outside/created, which does not exist yet; the check below shows it was
  // never made.
  ASSERT_EQ(0, symlink((outside / "created").c_str(), (dir / "dangling").c_str()));
  WriteFile(dir / "plain", "old");
  struct Case {
    const char* name;
    qarnstring path;
  } cases[] = {
      {"a link to a file", Utf8ToWide(dir / "to-file")},
      {"a file behind a folder link", Utf8ToWide(dir / "to-folder/precious")},
      {"a new file behind a folder link", Utf8ToWide(dir / "to-folder/created")},
      {"a dangling link", Utf8ToWide(dir / "dangling")},
      {"a path cut by a NUL", Utf8ToWide(dir / "plain") + qarnstring(1, L'\0') + L"x"},
  };
  for (const Case& c : cases) {
    ChannelOnPair p;
    // Each case offers the same 3-byte transfer; every refusal must leave its 0x19 unread.
    ASSERT_TRUE(p.peer->Send(Hex("19 00  15 0000000000000003  18 00000000  16 0003 424144")));
    uint8_t kind = 7;
    EXPECT_EQ(ERR_SYS, ProtoReadFile(p.ch, &kind, c.path)) << c.name;
    uint8_t next = 0;
    ASSERT_EQ(0, p.ch.ReadByte(&next)) << c.name;
    EXPECT_EQ(0x19, next) << c.name;
  }
  // Nothing outside the watched folder changed, and the file before the NUL kept its old content.
  EXPECT_EQ("keep me", ReadFile(outside / "precious"));
  EXPECT_FALSE(PathExists(outside / "created"));
  EXPECT_EQ("old", ReadFile(dir / "plain"));
}

TEST_F(FileTransferTest, SenderNeverReadsThroughALinkNorACutPath) {
  TempDir outside;
  WriteFile(outside / "secret", "not for the server");
  WriteFile(dir / "plain", "mine");
  ASSERT_EQ(0, FSInit(dir.wpath()));
  ASSERT_EQ(0, symlink((outside / "secret").c_str(), (dir / "to-file").c_str()));
  ASSERT_EQ(0, symlink(outside.path().c_str(), (dir / "to-folder").c_str()));
  struct Case {
    const char* name;
    qarnstring path;
  } cases[] = {
      {"a link to a file", Utf8ToWide(dir / "to-file")},
      {"a file behind a folder link", Utf8ToWide(dir / "to-folder/secret")},
      {"a path cut by a NUL", Utf8ToWide(dir / "plain") + qarnstring(1, L'\0') + L"x"},
  };
  for (const Case& c : cases) {
    ChannelOnPair p;
    EXPECT_EQ(ERR_SYS, ProtoWriteFile(p.ch, 0, c.path)) << c.name;
    // After a flush the peer has received nothing, so a refusal queues no bytes at all.
    EXPECT_EQ(0, p.ch.FlushWrite(0)) << c.name;
    EXPECT_EQ("", p.peer->TakeAll(30)) << c.name;
  }
}

// A stream that claims `size` bytes but yields only `give` of them, then
// either ends or fails.
struct ShortSource {
  // The size reported by seeking to the end.
  size_t size;
  // How many bytes reads yield before the stream ends or fails.
  size_t give;
  // When set, a read past `give` returns -1; otherwise it returns 0, which is end of file.
  bool fail;
  size_t pos = 0;
};

FILE* OpenShortSource(ShortSource* src) {
  cookie_io_functions_t io{};
  // Every byte read is 'z' (0x7A).
  io.read = [](void* c, char* buf, size_t n) -> ssize_t {
    auto* s = static_cast<ShortSource*>(c);
    if (s->pos >= s->give) return s->fail ? -1 : 0;
    const size_t take = std::min(n, s->give - s->pos);
    std::memset(buf, 'z', take);
    s->pos += take;
    return static_cast<ssize_t>(take);
  };
  // A SEEK_END offset counts from `size`, not from `give`, so a reader that measures the stream
  // sees the claimed length. Each seek succeeds, and SEEK_SET takes *off as it is.
  io.seek = [](void* c, off64_t* off, int whence) -> int {
    auto* s = static_cast<ShortSource*>(c);
    if (whence == SEEK_END) *off = static_cast<off64_t>(s->size) + *off;
    else if (whence == SEEK_CUR) *off = static_cast<off64_t>(s->pos) + *off;
    s->pos = static_cast<size_t>(*off);
    return 0;
  };
  // fopencookie is the glibc call that wraps these callbacks in a FILE*, with src as their
  // context.
  return fopencookie(src, "r", io);
}

TEST_F(FileTransferTest, SourceEndingShortFailsAfterTheBlocksItGave) {
  struct Case {
    const char* name;
    bool fail;
  } cases[] = {{"source ends early", false}, {"source read fails", true}};
  for (const Case& c : cases) {
    // The stream claims 20000 bytes (0x4E20) but gives only one full block of 8192.
    ShortSource src{20000, 8192, c.fail};
    FILE* fp = OpenShortSource(&src);
    ASSERT_NE(nullptr, fp);
    ChannelOnPair p;
    EXPECT_EQ(ERR_SYS, ProtoWriteFile(p.ch, 0, fp)) << c.name;
    std::fclose(fp);
    const std::string sent = p.peer->TakeAll(50);
    // Kind, length 20000, and the one full block; nothing claims to finish.
    EXPECT_EQ(2u + 9u + 5u + 3u + 8192u, sent.size()) << c.name;
    EXPECT_EQ("19 00 15 00 00 00 00 00 00 4E 20", ToHex(sent.substr(0, 11))) << c.name;
  }
}

TEST_F(FileTransferTest, SourceThatGrowsIsCutAtTheDeclaredLength) {
  // The declared 3 bytes go out in one block, and the remaining 97 are never sent.
  ShortSource src{3, 100, false};  // yields more than its size claims
  FILE* fp = OpenShortSource(&src);
  ChannelOnPair p;
  ASSERT_EQ(0, ProtoWriteFile(p.ch, 0, fp));
  std::fclose(fp);
  EXPECT_EQ("19 00 15 00 00 00 00 00 00 00 03 18 00 00 00 00 16 00 03 7A 7A 7A", ToHex(p.peer->TakeAll(50)));
}

TEST_F(FileTransferTest, MissingSourceFileSendsNothing) {
  ChannelOnPair p;
  // A source that does not exist fails before any byte is queued, as the flush and empty read
  // below show.
  EXPECT_EQ(ERR_SYS, ProtoWriteFile(p.ch, 0, Utf8ToWide(dir / "nothing")));
  EXPECT_EQ(0, p.ch.FlushWrite(0));
  EXPECT_EQ("", p.peer->TakeAll(30));
}

}  // namespace
