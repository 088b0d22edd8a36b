// Protocol-3 messages and exchanges against a scripted peer on a local
// socket pair: request bytes pinned, responses given as literal bytes,
// content carried through real temporary files.

#include "proto-v3.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "error-code.h"
#include "log.h"
#include "test-support.h"
#include "wire-peer.h"

namespace {

// ---- Wire bytes --------------------------------------------------------------

// A content transfer: kind, length, blocks of at most 8192 bytes.
std::string Transfer(uint8_t kind, const std::string& content) {
  // The length section carries the whole content's size, and each block gets its index starting at
  // 0, so 20000 bytes become blocks 0, 1 and 2 holding 8192, 8192 and 3616 bytes. Empty content
  // leaves the loop unrun and gives just the kind and a length of 0.
  std::string out = Sec8(SPROTO_ID_DELTATYPE, kind) + Sec64(SPROTO_ID_DELTALEN, content.size());
  for (size_t at = 0, n = 0; at < content.size(); at += 8192, ++n) {
    out += Sec32(SPROTO_ID_DELTAID, static_cast<uint32_t>(n)) + SecData(SPROTO_ID_DELTADATA, content.substr(at, 8192));
  }
  return out;
}

// The grant is what an exchange leaves in its alive field. An acknowledgement is the server's
// choice of blocks, a mask of the same BLK_ bits the request describes.
std::string Alive(uint32_t seconds) { return Sec32(SPROTO_ID_ALIVE, seconds); }
std::string Ack(uint32_t blocks) { return Sec32(SPROTO_ID_DATA_BLOCK, blocks); }

// An OK upload response naming `path`.
std::string UploadOk(const std::string& path = "/a") {
  // The sync id 8, time 0x65 and grant 60 are what the upload tests expect to find in ctx.response
  // afterwards, proof that the response was read to its end.
  return Response(SCMD_EVT_RECV, SPROTO_RES_OK) + Sec64(SPROTO_ID_SID, 8) + SecText(SPROTO_ID_PATH, path) +
         Sec32(SPROTO_ID_FILETIME, 0x65) + Alive(60);
}

// The head of an OK download response: object, type, blocks.
std::string DownloadHead(uint8_t type, uint32_t blocks, const std::string& path = "/d/f") {
  // `blocks` is a mask, and the caller appends exactly the sections it announces. Sync id 5
  // distinguishes this object from the request's id 7.
  return Response(SCMD_EVT_SEND, SPROTO_RES_OK) + Sec64(SPROTO_ID_SID, 5) + SecText(SPROTO_ID_PATH, path) +
         Sec8(SPROTO_ID_FILETYPE, type) + Sec32(SPROTO_ID_DATA_BLOCK, blocks);
}

// The size is the announced size of the whole file. WholeFileMustArriveWithTheAnnouncedSize shows
// that a delta's own length need not match it.
std::string FileDescription(uint64_t size, const std::string& hash) {
  return Sec64(SPROTO_ID_FILESIZE, size) + SecText(SPROTO_ID_FILEHASH, hash);
}

// Content of several transfer blocks, none alike.
std::string Pattern(size_t n) {
  std::string out(n, '\0');
  // Because 7 is odd, i * 7 alone repeats every 256 bytes, and 8192 is a multiple of 256, so every
  // block would be identical. The i / 251 term shifts the sequence every 251 bytes, so a block
  // sent twice or out of order shows up as a mismatch.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return out;
}

// What a writer puts on the wire, read from a channel of its own.
std::string WrittenBy(const std::function<int(Channel&)>& write) {
  // The channel and its peer live only for this call. Whatever the writer flushed is taken before
  // the pair is destroyed.
  ChannelOnPair p;
  // EXPECT rather than ASSERT, because a fatal assertion cannot return a value. A failing writer
  // still yields whatever bytes it managed to send.
  EXPECT_EQ(0, write(p.ch));
  // The writer flushed: everything is already in the socket.
  return p.peer->TakeAll(30);
}

// Plays the server on a thread of its own: for each step takes `take` bytes
// from the client, then sends `send`; closes its end after the last step.
class ScriptedServer {
 public:
  struct Step {
    size_t take;
    std::string send;
  };
  // `steps` is copied into the lambda, but `end` is captured by reference and must outlive the
  // server object. Each Take blocks until the client has written that many bytes, so a reply is
  // sent only after the request it answers has arrived.
  ScriptedServer(RawEnd& end, std::vector<Step> steps)
      : thread_([this, &end, steps] {
          for (const Step& s : steps) {
            taken_ += end.Take(s.take);
            end.Send(s.send);
          }
          // Closing is how the script ends an exchange early. A client still waiting for more sees
          // the peer hang up and fails with ERR_IO.
          end.Close();
        }) {}
  // Joining here means a test that returns early through a failed ASSERT never destroys a joinable
  // std::thread, which would call std::terminate.
  ~ScriptedServer() { Join(); }
  // What the client sent, once the script has ended.
  const std::string& Join() {
    // taken_ is written only by the script thread. It may be read only after this join, which also
    // makes a second call harmless.
    if (thread_.joinable()) thread_.join();
    return taken_;
  }

 private:
  // Declared before thread_, so taken_ is constructed before the thread that appends to it starts,
  // and destroyed after the destructor has joined that thread.
  std::string taken_;
  std::thread thread_;
};

// A request of this client for "/a": session "s", sync id 7.
template <typename Request>
void AddressA(Request& request) {
  // The session, sync id and path set here show up in the fixed request bytes of
  // RequestsInTheirWireForm and BrokenStreamLeavesNoGrant.
  request.session = L"s";
  request.obj = {7, L"/a"};
}

// Writes the request `fn` takes, addressed to "/a".
template <typename Request>
std::function<int(Channel&)> WriterOf(int (*fn)(Channel&, const Request&)) {
  // Capturing the plain function pointer lets one case table mix writers for different request
  // types behind a single std::function signature.
  return [fn](Channel& ch) {
    Request request;
    AddressA(request);
    return fn(ch, request);
  };
}

// Runs exchange `fn` for "/a" (session "s", sync id 7) on a fresh context
// whose grant starts at 99; the grant it leaves goes to `*alive`.
template <typename Context>
std::function<int(Channel&, uint32_t*)> ExchangeOf(int (*fn)(Channel&, Context&, int), int task_id) {
  // The grant starts at 99 so that a 0 left behind proves the exchange cleared it rather than
  // leaving it untouched.
  return [fn, task_id](Channel& ch, uint32_t* alive) {
    Context ctx;
    AddressA(ctx.request);
    ctx.response.alive = 99;
    // The grant is copied out whatever rc is, because the failing cases are exactly the ones that
    // check it.
    const int rc = fn(ch, ctx, task_id);
    *alive = ctx.response.alive;
    return rc;
  };
}

// ---- Fixture -----------------------------------------------------------------

// No test here waits for a budget to run out: every exchange ends on data or
// on the peer hanging up. The slices are shortened only so that a failing
// test gives up within seconds, yet long enough for a slow peer thread.
class ProtoV3Test : public ShortSliceTest<1000> {
 protected:
  // Each step depends on the one before: temporary files go to this test's folder, and the logger
  // reads its levels file from that same folder.
  void SetUp() override {
    ShortSliceTest::SetUp();
    // TempFile::create and the download's reserved files land under tmp, which DownloadResponses
    // checks through the path prefix.
    TempFile::initialize(tmp.wpath());
    WriteFile(tmp / "levels", "worker_debug = 5\n");
    // Level 5 for worker_debug lets the [NOTE] lines through, which BrokenStreamLeavesNoGrant
    // reads.
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, tmp / "log", tmp / "levels", 2));
  }
  void TearDown() override {
    // The steps of SetUp are undone in reverse order, and TempFile is pointed back at /tmp before
    // tmp is removed with the fixture.
    Logger::Destroy();
    TempFile::initialize(L"/tmp");
    ShortSliceTest::TearDown();
  }

  // The worker's log lines of level `tag` without time and source line.
  std::vector<std::string> WorkerLog(const std::string& tag = "[ERROR]") {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(tmp / "log"));
    // Log line numbers are replaced by "L" so the expected lines survive edits of the worker's
    // source.
    const std::regex line_number("worker-v3\\([0-9]+\\)");
    for (std::string line; std::getline(in, line);) {
      // Searching for the tag followed by the module name skips other modules' lines and drops the
      // time stamp in front of the match.
      const size_t at = line.find(tag + " worker-v3(");
      if (at != std::string::npos) lines.push_back(std::regex_replace(line.substr(at), line_number, "worker-v3(L)"));
    }
    return lines;
  }

  // A reserved temporary file holding `content`.
  static void Fill(TempFile& file, const std::string& content) {
    // An ASSERT in this helper only returns from Fill. The caller then goes on with a file that
    // was never reserved.
    ASSERT_EQ(0, file.create());
    WriteFile(WideToUtf8(file.getPath()), content);
  }

  // An upload of "/a" describing `blocks`: a delta (kind 1) as content, the
  // Mac block "mac-data", modification time 0x64.
  void PrepareUpload(UploadContext& ctx, uint32_t blocks, const std::string& content, uint8_t type = 1) {
    AddressA(ctx.request);
    ctx.request.data_blocks = blocks;
    ctx.request.common_attr.mtime = 0x64;
    // Both the size and the kind of the description come from the content. Kind 0 makes it a whole
    // file, and any other kind makes it a delta.
    ctx.request.file.desc = {type, content.size(), L"h"};
    Fill(ctx.request.file.data.tmpfile, content);
    // Size 8 is the length of "mac-data". That block is sent as transfer kind 0, as
    // AcknowledgementChoosesTheBlocksSent expects.
    ctx.request.mac_attr.desc = {8, L"m"};
    Fill(ctx.request.mac_attr.data.tmpfile, "mac-data");
    // Preset so that the failing cases can see the exchange reset the grant to 0.
    ctx.response.alive = 99;
  }

  static std::string UploadRequestBytes(const UploadRequest& request) {
    // The request is written on a channel of its own, giving the exact prefix that the exchange
    // must send before any content.
    return WrittenBy([&](Channel& ch) { return ProtoWriteUploadRequest(ch, request); });
  }

  TempDir tmp;
};

// ---- Requests ----------------------------------------------------------------

TEST_F(ProtoV3Test, RequestsInTheirWireForm) {
  // Only the object type, the blocks mask and the content kind vary between cases. The Mac
  // description of size 2 is written only when the mask asks for it.
  auto upload = [](uint8_t type, uint32_t blocks, uint8_t content_type) {
    return [=](Channel& ch) {
      UploadRequest r;
      AddressA(r);
      r.new_obj_type = type;
      r.data_blocks = blocks;
      r.common_attr.mtime = 0x64;
      r.file.desc = {content_type, 10, L"h"};
      r.mac_attr.desc = {2, L"m"};
      return ProtoWriteUploadRequest(ch, r);
    };
  };
  // The head shared by every upload case ends with the session and the object. Each case adds what
  // its blocks mask describes.
  const std::string head_upload = "6B 0E 93 D1 03 07 00 00 06 00 02 73 00 09 00 00 00 00 00 00 00 07 07 00 03 2F 61 00 ";
  struct Case {
    const char* name;
    std::function<int(Channel&)> write;
    std::string bytes;
  } cases[] = {
      {"upload describing every block", upload(SFT_FILE, 7, 1),
       head_upload +
           "0E 00 20 00 00 00 03 1F 00 00 00 07 11 00 00 00 64 19 01 12 00 00 00 00 00 00 00 0A 10 00 02 68 00 "
           "22 00 00 00 00 00 00 00 02 21 00 02 6D 00"},
      {"upload of a whole file", upload(SFT_FILE, 3, 0),
       head_upload + "0E 00 20 00 00 00 03 1F 00 00 00 03 11 00 00 00 64 19 00 12 00 00 00 00 00 00 00 0A 10 00 02 68 00"},
      {"any content kind but 0 is a delta", upload(SFT_FILE, 1, 5),
       head_upload + "0E 00 20 00 00 00 03 1F 00 00 00 01 19 01 12 00 00 00 00 00 00 00 0A 10 00 02 68 00"},
      {"upload of a folder's time", upload(SFT_DIR, 2, 0),
       head_upload + "0E 01 20 00 00 00 03 1F 00 00 00 02 11 00 00 00 64"},
      {"upload describing nothing", upload(SFT_FILE, 0, 1), head_upload + "0E 00 20 00 00 00 03 1F 00 00 00 00"},
      {"download", WriterOf(ProtoWriteDownloadRequest),
       "6B 0E 93 D1 03 09 00 00 06 00 02 73 00 09 00 00 00 00 00 00 00 07 07 00 03 2F 61 00 20 00 00 00 03"},
      {"removal", WriterOf(ProtoWriteRemoveRequest),
       "6B 0E 93 D1 03 0F 00 00 06 00 02 73 00 09 00 00 00 00 00 00 00 07 07 00 03 2F 61 00"},
  };
  // The bytes are compared as hex text, so a failure shows which byte differs instead of raw
  // binary.
  for (const Case& c : cases) EXPECT_EQ(c.bytes, ToHex(WrittenBy(c.write))) << c.name;
}

TEST_F(ProtoV3Test, FolderWithContentBlockIsRefusedBeforeAnythingIsSent) {
  UploadContext ctx;
  // A folder described with a content block must be refused by the request writer itself.
  PrepareUpload(ctx, BLK_FILE | BLK_COMMON_ATTR, "x");
  ctx.request.new_obj_type = SFT_DIR;
  ChannelOnPair p;
  EXPECT_EQ(ERR_PROTO, ProtoUploadObject(p.ch, ctx, 3));
  // An empty peer shows that nothing, not even the head, went out before the check.
  EXPECT_EQ("", ToHex(p.peer->TakeAll(30)));
  // The grant preset to 99 is reset to 0 on this failure.
  EXPECT_EQ(0u, ctx.response.alive);
  EXPECT_EQ((std::vector<std::string>{
                "[ERROR] worker-v3(L): UploadRequest: uploading directory with file block.",
                "[ERROR] worker-v3(L): Worker (3): failed to send upload request. Protocal error",
            }),
            WorkerLog());
}

// ---- Upload ------------------------------------------------------------------

TEST_F(ProtoV3Test, AcknowledgementChoosesTheBlocksSent) {
  // 20000 bytes take three transfer blocks, so the test also checks that the index advances from
  // block to block.
  const std::string content = Pattern(20000);
  const uint32_t all = BLK_FILE | BLK_COMMON_ATTR | BLK_MAC_ATTR;
  struct Case {
    const char* name;
    uint32_t ack;
    bool content;
    bool mac;
    uint32_t blocks_after;
  } cases[] = {
      {"content only", BLK_FILE, true, false, BLK_FILE},
      {"Mac block only", BLK_MAC_ATTR, false, true, BLK_MAC_ATTR},
      {"content and Mac block", BLK_FILE | BLK_MAC_ATTR, true, true, BLK_FILE | BLK_MAC_ATTR},
      {"everything described", all, true, true, all},
      {"the time alone: it came with the request", BLK_COMMON_ATTR, false, false, BLK_COMMON_ATTR},
      {"nothing wanted", 0, false, false, all},
  };
  for (const Case& c : cases) {
    UploadContext ctx;
    PrepareUpload(ctx, all, content);
    // The request is serialized once more on a separate channel. Comparing against it shows that
    // the exchange sends exactly this request, followed only by the blocks the acknowledgement
    // chose.
    const std::string request = UploadRequestBytes(ctx.request);
    ChannelOnPair p;
    // The whole answer waits in the socket before the call starts, so no server thread is needed.
    // The client reads it only after writing its request.
    ASSERT_TRUE(p.peer->Send(Ack(c.ack) + UploadOk()));
    EXPECT_EQ(0, ProtoUploadObject(p.ch, ctx, 3)) << c.name;
    const std::string sent = p.peer->TakeAll(30);
    std::string data;
    if (c.content) data += Transfer(1, content);
    // Content always goes before the Mac block, and the Mac block always travels as kind 0.
    if (c.mac) data += Transfer(0, "mac-data");
    // Comparing with == rather than EXPECT_EQ keeps tens of kilobytes out of the failure message,
    // which prints the sizes instead.
    EXPECT_TRUE(sent == request + data) << c.name << ": " << sent.size() << " bytes sent, expected "
                                        << request.size() << " + " << data.size();
    // A nonzero acknowledgement replaces data_blocks. An acknowledgement of 0 leaves the described
    // mask unchanged.
    EXPECT_EQ(c.blocks_after, ctx.request.data_blocks) << c.name;
    EXPECT_EQ(SPROTO_RES_OK, ctx.response.code) << c.name;
    EXPECT_EQ(8u, ctx.response.obj.sync_id) << c.name;
    EXPECT_EQ(L"/a", ctx.response.obj.path) << c.name;
    EXPECT_EQ(0x65u, ctx.response.common_attr.mtime) << c.name;
    EXPECT_EQ(60u, ctx.response.alive) << c.name;
  }
  EXPECT_TRUE(WorkerLog().empty());
}

// Each acknowledgement asks for a block the request did not describe, or for a block this client
// never sends, so the exchange stops with ERR_PROTO before any data.
TEST_F(ProtoV3Test, AcknowledgementOfAnUndescribedBlockSendsNothing) {
  struct Case {
    const char* name;
    uint32_t described;
    uint32_t ack;
  } cases[] = {
      {"Mac block not described", BLK_FILE | BLK_COMMON_ATTR, BLK_MAC_ATTR},
      {"content not described", BLK_COMMON_ATTR, BLK_FILE},
      {"time not described", BLK_FILE, BLK_COMMON_ATTR},
      {"described content plus an undescribed Mac block", BLK_FILE, BLK_FILE | BLK_MAC_ATTR},
      {"Linux attributes are never sent", BLK_FILE | BLK_COMMON_ATTR, BLK_LINUX_ATTR},
      {"Windows attributes are never sent", BLK_FILE | BLK_COMMON_ATTR | BLK_WINDOWS_ATTR, BLK_WINDOWS_ATTR},
      {"an unknown bit", BLK_FILE | BLK_COMMON_ATTR | BLK_MAC_ATTR, 0x100 | BLK_FILE},
  };
  for (const Case& c : cases) {
    UploadContext ctx;
    PrepareUpload(ctx, c.described, "content");
    const std::string request = UploadRequestBytes(ctx.request);
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(Ack(c.ack) + UploadOk()));
    EXPECT_EQ(ERR_PROTO, ProtoUploadObject(p.ch, ctx, 3)) << c.name;
    // Only the request may have been sent. The acknowledgement is read and judged before any
    // content leaves.
    EXPECT_EQ(ToHex(request), ToHex(p.peer->TakeAll(30))) << c.name << ": nothing may follow the request";
    // On refusal the described mask is kept, not overwritten by the acknowledgement.
    EXPECT_EQ(c.described, ctx.request.data_blocks) << c.name;
    EXPECT_EQ(0u, ctx.response.alive) << c.name;
    uint8_t next = 0;
    // Reading the next byte straight from the channel shows the exchange stopped right after the
    // acknowledgement and never consumed the response.
    ASSERT_EQ(0, p.ch.ReadByte(&next)) << c.name;
    EXPECT_EQ(0x6B, next) << c.name << ": the response stays unread";
  }
  const std::vector<std::string> log = WorkerLog();
  ASSERT_FALSE(log.empty());
  // Only the last case's line is checked. Its acknowledgement 0x100 | BLK_FILE is printed as 257,
  // and the blocks it described as 7, so the log carries the raw masks.
  EXPECT_EQ("[ERROR] worker-v3(L): Worker (3): server asked for blocks 257, but the request described 7.", log.back());
}

// The raised timeout stays on the channel when the exchange ends: 30 s once
// the request is out, 600 s once data went.
TEST_F(ProtoV3Test, UploadLeavesTheRaisedTimeoutOnTheChannel) {
  const std::string content = Pattern(9000);
  struct Case {
    const char* name;
    uint32_t ack;
    std::string data;
    uint32_t timeout;
  } cases[] = {
      {"nothing wanted", 0, "", 30},
      {"content wanted", BLK_FILE, Transfer(1, content), 600},
  };
  for (const Case& c : cases) {
    UploadContext ctx;
    PrepareUpload(ctx, BLK_FILE | BLK_COMMON_ATTR, content);
    const std::string request = UploadRequestBytes(ctx.request);
    ChannelOnPair p;
    // A scripted thread is needed here because the acknowledgement may be sent only after the
    // request has been read. The second step takes the expected data, sends nothing and hangs up,
    // so ProtoUploadObject fails reading the response. With no data expected, that step takes 0
    // bytes.
    ScriptedServer server(*p.peer, {{request.size(), Ack(c.ack)}, {c.data.size(), ""}});
    // The server hangs up instead of answering.
    EXPECT_EQ(ERR_IO, ProtoUploadObject(p.ch, ctx, 3)) << c.name;
    // The data taken before the hang-up must match the expected transfer exactly, so content went
    // only when it was acknowledged.
    EXPECT_TRUE(server.Join() == request + c.data) << c.name;
    // GetTimeout is read after the failure, so the raised value is still in place even though the
    // exchange ended with ERR_IO.
    EXPECT_EQ(c.timeout, p.ch.GetTimeout()) << c.name;
    EXPECT_EQ(0u, ctx.response.alive) << c.name;
  }
}

TEST_F(ProtoV3Test, RefusedUploadIsLoggedAndStillReadsTheGrant) {
  // A refusal of the ordinary course (a newer version, which a conflict copy
  // settles; a file gone meanwhile; wait for the pull) is no error; any
  // other is.
  const struct {
    int code;
    const char* error;  // the error line it adds, or null
  } cases[] = {
      {SPROTO_RES_CONFLICT, nullptr},
      {SPROTO_RES_NOENT, nullptr},
      {SPROTO_RES_WAIT, nullptr},
      {SPROTO_RES_ERR, "[ERROR] worker-v3(L): UploadResponse: erroneous response code 2."},
      {SPROTO_RES_QUOTA, "[ERROR] worker-v3(L): UploadResponse: erroneous response code 14."},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    UploadContext ctx;
    // Only the time is described, so an acknowledgement of 0 leads straight to the response, and
    // no content file is needed.
    PrepareUpload(ctx, BLK_COMMON_ATTR, "");
    // Preset so the test can show that a refused response, which carries no object, leaves the old
    // one in place.
    ctx.response.obj = {1, L"/old"};
    ChannelOnPair p;
    // A refused response is just the header and the grant, with no object sections between them.
    ASSERT_TRUE(p.peer->Send(Ack(0) + Response(SCMD_EVT_RECV, c.code) + Alive(30)));
    // A refusal is still a complete exchange, so the call returns 0 and the code is left for the
    // caller to judge.
    EXPECT_EQ(0, ProtoUploadObject(p.ch, ctx, 3)) << c.code;
    EXPECT_EQ(c.code, ctx.response.code);
    EXPECT_EQ(30u, ctx.response.alive) << c.code;
    EXPECT_EQ(L"/old", ctx.response.obj.path) << c.code;
    if (c.error) expected.push_back(c.error);
    // `expected` accumulates across cases, so each case must add exactly its own error line, and
    // an ordinary refusal must add none.
    EXPECT_EQ(expected, WorkerLog()) << c.code;
  }
}

// ---- Download ----------------------------------------------------------------

TEST_F(ProtoV3Test, DownloadResponses) {
  const std::string content = Pattern(20000);
  struct Case {
    const char* name;
    std::string wire;
    int code;
    uint32_t alive;
    const wchar_t* path;
    uint32_t blocks;
    uint32_t mtime;
    uint8_t kind;
    const std::string* file;  // null: no content block reserved
    const char* mac;          // null: no Mac block reserved
  } cases[] = {
      {"whole file with its time",
       DownloadHead(SFT_FILE, 3) + Sec32(SPROTO_ID_FILETIME, 0x64) + FileDescription(content.size(), "h") +
           Transfer(0, content) + Alive(60),
       SPROTO_RES_OK, 60, L"/d/f", 3, 0x64, 0, &content, nullptr},
      {"delta: the kind byte marks it",
       DownloadHead(SFT_FILE, 1) + FileDescription(100, "h") + Transfer(1, content) + Alive(60), SPROTO_RES_OK, 60,
       L"/d/f", 1, 0, 1, &content, nullptr},
      {"every block", DownloadHead(SFT_FILE, 7) + Sec32(SPROTO_ID_FILETIME, 0x64) +
                          FileDescription(content.size(), "h") + Transfer(0, content) + Sec64(SPROTO_ID_MACSIZE, 3) +
                          SecText(SPROTO_ID_MACHASH, "mh") + Transfer(0, "mac") + Alive(60),
       SPROTO_RES_OK, 60, L"/d/f", 7, 0x64, 0, &content, "mac"},
      {"a folder's time alone", DownloadHead(SFT_DIR, 2) + Sec32(SPROTO_ID_FILETIME, 0x64) + Alive(60), SPROTO_RES_OK,
       60, L"/d/f", 2, 0x64, 0, nullptr, nullptr},
      {"no blocks", DownloadHead(SFT_FILE, 0) + Alive(60), SPROTO_RES_OK, 60, L"/d/f", 0, 0, 0, nullptr, nullptr},
      {"not OK: the grant alone", Response(SCMD_EVT_SEND, SPROTO_RES_NOENT) + Alive(20), SPROTO_RES_NOENT, 20, L"/old",
       0, 0, 0, nullptr, nullptr},
  };
  // Every row starts from the same request and the same "/old" path, so a row that is not OK can
  // show the object left untouched.
  for (const Case& c : cases) {
    DownloadContext ctx;
    ctx.request.session = L"s";
    ctx.request.obj = {7, L"/d/f"};
    ctx.response.obj.path = L"/old";
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(c.wire));
    EXPECT_EQ(0, ProtoDownloadObject(p.ch, ctx, 7)) << c.name;
    const DownloadResponse& r = ctx.response;
    EXPECT_EQ(c.code, r.code) << c.name;
    EXPECT_EQ(c.alive, r.alive) << c.name;
    EXPECT_EQ(c.path, r.obj.path) << c.name;
    EXPECT_EQ(c.blocks, r.data_blocks) << c.name;
    EXPECT_EQ(c.mtime, r.common_attr.mtime) << c.name;
    EXPECT_EQ(c.kind, r.file.desc.type) << c.name;
    // isDelta follows the kind byte alone. Kind 1 counts as a delta even though its announced size
    // of 100 differs from its 20000 bytes.
    EXPECT_EQ(c.kind != 0, r.file.isDelta()) << c.name;
    if (c.file != nullptr) {
      EXPECT_EQ(L"h", r.file.desc.hash) << c.name;
      EXPECT_TRUE(ReadFile(WideToUtf8(r.file.getTempPath())) == *c.file) << c.name;
      // rfind with position 0 is a prefix test: the content file was reserved under the fixture's
      // temporary folder.
      EXPECT_EQ(0u, r.file.getTempPath().rfind(tmp.wpath() + L"/", 0)) << c.name << ": in the temporary folder";
    } else {
      // Without a content block, no file is reserved and the description stays empty.
      EXPECT_EQ(L"", r.file.getTempPath()) << c.name;
      EXPECT_EQ(0u, r.file.desc.size) << c.name;
      EXPECT_EQ(L"", r.file.desc.hash) << c.name;
    }
    if (c.mac != nullptr) {
      EXPECT_EQ(3u, r.mac_attr.desc.size) << c.name;
      EXPECT_EQ(L"mh", r.mac_attr.desc.hash) << c.name;
      EXPECT_EQ(c.mac, ReadFile(WideToUtf8(r.mac_attr.getTempPath()))) << c.name;
    } else {
      EXPECT_EQ(L"", r.mac_attr.getTempPath()) << c.name;
    }
  }
  // A result other than OK is the caller's to judge: nothing is logged.
  EXPECT_TRUE(WorkerLog().empty());
}

TEST_F(ProtoV3Test, FolderCarryingContentFailsBeforeTheContent) {
  DownloadContext ctx;
  ctx.response.alive = 99;
  ChannelOnPair p;
  // The folder announces blocks 3 and carries a content description. The time is read, and the
  // description following it must fail the exchange.
  ASSERT_TRUE(p.peer->Send(DownloadHead(SFT_DIR, 3) + Sec32(SPROTO_ID_FILETIME, 0x64) + FileDescription(4, "h") +
                           Transfer(0, "abcd") + Alive(60)));
  EXPECT_EQ(ERR_PROTO, ProtoDownloadObject(p.ch, ctx, 7));
  EXPECT_EQ(0u, ctx.response.alive);
  EXPECT_EQ(L"", ctx.response.file.getTempPath());
  uint8_t next = 0;
  ASSERT_EQ(0, p.ch.ReadByte(&next));
  // The next unread byte is the id of the size section, so parsing stopped right before the
  // content description rather than skipping it.
  EXPECT_EQ(SPROTO_ID_FILESIZE, next) << "the content must stay unread";
  EXPECT_EQ((std::vector<std::string>{
                "[ERROR] worker-v3(L): DownloadResponse: receiving directory with file data.",
                "[ERROR] worker-v3(L): Worker (7): failed to recv download response. Protocal error",
            }),
            WorkerLog());
}

TEST_F(ProtoV3Test, WholeFileMustArriveWithTheAnnouncedSize) {
  struct Case {
    const char* name;
    uint64_t announced;
    uint8_t kind;
    std::string content;
    int rc;
  } cases[] = {
      {"fewer bytes than announced", 10, 0, "abcde", ERR_PROTO},
      {"more bytes than announced", 3, 0, "abcde", ERR_PROTO},
      {"the size announced", 5, 0, "abcde", 0},
      {"an empty file", 0, 0, "", 0},
      {"a delta has a length of its own", 100, 1, "delta", 0},
  };
  for (const Case& c : cases) {
    DownloadContext ctx;
    ctx.response.alive = 99;
    ChannelOnPair p;
    // Every row announces blocks 1, so only the size check differs between them.
    ASSERT_TRUE(p.peer->Send(DownloadHead(SFT_FILE, 1) + FileDescription(c.announced, "h") +
                             Transfer(c.kind, c.content) + Alive(60)));
    EXPECT_EQ(c.rc, ProtoDownloadObject(p.ch, ctx, 7)) << c.name;
    // A failed exchange resets the grant to 0, so the caller drops the connection. Only a complete
    // one leaves the 60 that was sent.
    EXPECT_EQ(c.rc == 0 ? 60u : 0u, ctx.response.alive) << c.name;
    EXPECT_EQ(c.kind, ctx.response.file.desc.type) << c.name;
    // Even when the size is wrong, the temporary file holds the bytes that arrived.
    EXPECT_EQ(c.content, ReadFile(WideToUtf8(ctx.response.file.getTempPath()))) << c.name;
  }
  const std::vector<std::string> log = WorkerLog();
  // Two lines for each failing case. The first pair belongs to the short file, whose message names
  // both byte counts.
  ASSERT_EQ(4u, log.size());
  EXPECT_EQ("[ERROR] worker-v3(L): DownloadResponse: file data of 5 bytes, but 10 announced.", log[0]);
  EXPECT_EQ("[ERROR] worker-v3(L): Worker (7): failed to recv download response. Protocal error", log[1]);
}

// The content an upload sends, served back by a download, arrives whole.
TEST_F(ProtoV3Test, ContentRoundTripsThroughTemporaryFiles) {
  // 3 * 8192 + 17 bytes fill three whole blocks and leave a fourth of 17 bytes, covering a short
  // final block.
  const std::string content = Pattern(3 * 8192 + 17);
  UploadContext up;
  PrepareUpload(up, BLK_FILE | BLK_COMMON_ATTR, content, 0);
  const std::string request = UploadRequestBytes(up.request);
  ChannelOnPair a;
  ASSERT_TRUE(a.peer->Send(Ack(BLK_FILE) + UploadOk()));
  ASSERT_EQ(0, ProtoUploadObject(a.ch, up, 3));
  const std::string sent = a.peer->TakeAll(30);
  // rfind with position 0 checks that the request is a prefix of what was sent. Everything after
  // it is the content transfer.
  ASSERT_EQ(0u, sent.rfind(request, 0));
  // The transfer the upload produced is replayed unchanged as the download's content.
  const std::string transfer = sent.substr(request.size());

  std::string received;
  {
    // This scope ends the download record before the final check, while `received` keeps its
    // file's path.
    DownloadContext down;
    ChannelOnPair b;
    ASSERT_TRUE(b.peer->Send(DownloadHead(SFT_FILE, BLK_FILE) + FileDescription(content.size(), "h") + transfer +
                             Alive(60)));
    ASSERT_EQ(0, ProtoDownloadObject(b.ch, down, 7));
    EXPECT_EQ(0, down.response.file.desc.type);
    // The download reserves a file of its own rather than reusing the upload's.
    EXPECT_NE(up.request.file.getTempPath(), down.response.file.getTempPath());
    received = WideToUtf8(down.response.file.getTempPath());
    EXPECT_TRUE(ReadFile(received) == content);
  }
  // Destroying the download record removes its temporary file.
  EXPECT_FALSE(PathExists(received)) << "the record's temporary file goes with it";
}

// ---- Paths from the server ---------------------------------------------------

TEST_F(ProtoV3Test, ServerPathsAreChecked) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string data;  // the PATH section's data, NUL included
    bool accepted;
  } cases[] = {
      {"plain path", "/a\0"s, true},
      {"without leading slash", "d/f\0"s, true},
      {"a longer name is no working directory", "/.QarnivelWorkingDirectoryX/t\0"s, true},
      {"a working directory deeper down is an ordinary folder", "/sub/.QarnivelWorkingDirectory/t\0"s, true},
      {"parent", "..\0"s, false},
      {"parent after the root", "/../x\0"s, false},
      {"parent inside", "a/../b\0"s, false},
      {"empty", "\0"s, false},
      {"root alone", "/\0"s, false},
      {"absolute beyond one slash", "//etc/x\0"s, false},
      {"NUL inside", "/a\0b\0"s, false},
      {"the working directory", "/.QarnivelWorkingDirectory\0"s, false},
      {"inside the working directory", "/.QarnivelWorkingDirectory/t\0"s, false},
      {"inside it without leading slash", ".QarnivelWorkingDirectory/t\0"s, false},
  };
  for (const Case& c : cases) {
    const std::string path = SecData(SPROTO_ID_PATH, c.data);
    // The expected value drops the trailing NUL. A refused path must leave the preset "/old"
    // untouched.
    const qarnstring expected = c.accepted ? Utf8ToWide(c.data.substr(0, c.data.size() - 1)) : L"/old";
    {
      DownloadContext ctx;
      ctx.response.obj.path = L"/old";
      ctx.response.alive = 99;
      ChannelOnPair p;
      ASSERT_TRUE(p.peer->Send(Response(SCMD_EVT_SEND, SPROTO_RES_OK) + Sec64(SPROTO_ID_SID, 5) + path +
                               Sec8(SPROTO_ID_FILETYPE, SFT_DIR) + Sec32(SPROTO_ID_DATA_BLOCK, 0) + Alive(60)));
      // A folder with no blocks keeps the download to the path check alone.
      EXPECT_EQ(c.accepted ? 0 : ERR_PROTO, ProtoDownloadObject(p.ch, ctx, 7)) << "download: " << c.name;
      EXPECT_EQ(expected, ctx.response.obj.path) << "download: " << c.name;
      EXPECT_EQ(c.accepted ? 60u : 0u, ctx.response.alive) << "download: " << c.name;
    }
    {
      UploadContext ctx;
      PrepareUpload(ctx, BLK_COMMON_ATTR, "");
      ctx.response.obj.path = L"/old";
      ChannelOnPair p;
      // The same path section goes through the upload response parser, so both exchanges must
      // judge every path alike.
      ASSERT_TRUE(p.peer->Send(Ack(0) + Response(SCMD_EVT_RECV, SPROTO_RES_OK) + Sec64(SPROTO_ID_SID, 5) + path +
                               Sec32(SPROTO_ID_FILETIME, 1) + Alive(60)));
      EXPECT_EQ(c.accepted ? 0 : ERR_PROTO, ProtoUploadObject(p.ch, ctx, 3)) << "upload: " << c.name;
      EXPECT_EQ(expected, ctx.response.obj.path) << "upload: " << c.name;
      EXPECT_EQ(c.accepted ? 60u : 0u, ctx.response.alive) << "upload: " << c.name;
    }
  }
  const std::vector<std::string> log = WorkerLog();
  const std::vector<std::string> refusal = {
      "[ERROR] worker-v3(L): UploadResponse: refused path '.QarnivelWorkingDirectory/t' in the working directory.",
      "[ERROR] worker-v3(L): UploadResponse: failed to recv response object id. Protocal error.",
      "[ERROR] worker-v3(L): Worker (3): UploadObject: failed to recv response. Protocal error.",
  };
  ASSERT_GE(log.size(), 3u);
  // Uploads run after downloads in each case, so the last three lines come from the last case's
  // upload. The refused path appears there without its leading slash, as sent.
  EXPECT_EQ(refusal, std::vector<std::string>(log.end() - 3, log.end()));
}

// ---- Channel request and removal -------------------------------------------------

TEST_F(ProtoV3Test, ChannelRequests) {
  struct Case {
    const char* name;
    std::string wire;
    int rc;
    int response;
    uint32_t alive;
  } cases[] = {
      {"granted", Response(SCMD_REQUEST_CONNECT, SPROTO_RES_OK) + Alive(120), 0, SPROTO_RES_OK, 120},
      {"refused: no grant follows", Response(SCMD_REQUEST_CONNECT, SPROTO_RES_TVMDISABLED), 0, SPROTO_RES_TVMDISABLED,
       0},
      {"answer to another command", Response(SCMD_EVT_SEND, SPROTO_RES_OK) + Alive(120), ERR_PROTO, -1, 0},
  };
  for (const Case& c : cases) {
    RequestChannelContext ctx;
    ctx.session = L"s";
    // Preset to -1 so the case answering another command can show that no response code was
    // stored.
    ctx.response = -1;
    ctx.alive = 99;
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(c.wire));
    EXPECT_EQ(c.rc, ProtoRequestChannel(p.ch, ctx, 4)) << c.name;
    // The request never varies: only the session follows the command.
    EXPECT_EQ("6B 0E 93 D1 03 0E 00 00 06 00 02 73 00", ToHex(p.peer->TakeAll(30))) << c.name;
    EXPECT_EQ(c.response, ctx.response) << c.name;
    EXPECT_EQ(c.alive, ctx.alive) << c.name;
  }
  // The last line comes from the third case, the answer to another command.
  EXPECT_EQ("[ERROR] worker-v3(L): Worker (4): failed to read response. Protocal error", WorkerLog().back());
}

TEST_F(ProtoV3Test, RemovalResponses) {
  struct Case {
    const char* name;
    std::string wire;
    int code;
    uint32_t alive;
  } cases[] = {
      {"removed", Response(SCMD_EVT_REMOVE, SPROTO_RES_OK) + Alive(60), SPROTO_RES_OK, 60},
      {"not OK still grants", Response(SCMD_EVT_REMOVE, SPROTO_RES_NOENT) + Alive(45), SPROTO_RES_NOENT, 45},
  };
  for (const Case& c : cases) {
    RemoveContext ctx;
    AddressA(ctx.request);
    ChannelOnPair p;
    ASSERT_TRUE(p.peer->Send(c.wire));
    // A removal that is not OK still returns 0 and takes the grant that follows.
    EXPECT_EQ(0, ProtoRemoveObject(p.ch, ctx, 5)) << c.name;
    EXPECT_EQ(c.code, ctx.response.code) << c.name;
    EXPECT_EQ(c.alive, ctx.response.alive) << c.name;
  }
  EXPECT_TRUE(WorkerLog().empty());
}

// ---- Broken exchanges ----------------------------------------------------------

// A server that hangs up in the middle of its answer leaves no grant, so
// the caller closes the connection. A server that went away is named by the
// reconnect that fails: the exchange's own lines are notes.
TEST_F(ProtoV3Test, BrokenStreamLeavesNoGrant) {
  const std::string content = Pattern(20000);
  const std::string session_and_object = " 06 0002 7300 09 0000000000000007 07 0003 2F6100";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // cut short
    std::function<int(Channel&, uint32_t* alive)> run;
    std::string last_log;
  } cases[] = {
      {"channel request cut in the grant", Hex("6B0E93D1 03 0E 0000 06 0002 7300"),
       Response(SCMD_REQUEST_CONNECT, SPROTO_RES_OK) + Hex("1E 0000"),
       [](Channel& ch, uint32_t* alive) {
         RequestChannelContext ctx;
         ctx.session = L"s";
         ctx.alive = 99;
         const int rc = ProtoRequestChannel(ch, ctx, 4);
         *alive = ctx.alive;
         return rc;
       },
       "[NOTE] worker-v3(L): Worker (4): failed to read alive value. I/O error"},
      {"upload cut in the acknowledgement", Hex("6B0E93D1 03 07 0000" + session_and_object + " 0E 00 20 00000003 1F 00000000"),
       Hex("1F 0000"), ExchangeOf(ProtoUploadObject, 3),
       "[NOTE] worker-v3(L): Worker (3): failed to recv block description (server). I/O error"},
      {"upload cut in the object id", Hex("6B0E93D1 03 07 0000" + session_and_object + " 0E 00 20 00000003 1F 00000000"),
       Ack(0) + Response(SCMD_EVT_RECV, SPROTO_RES_OK) + Sec64(SPROTO_ID_SID, 8) + Hex("07 00"),
       ExchangeOf(ProtoUploadObject, 3),
       "[NOTE] worker-v3(L): Worker (3): UploadObject: failed to recv response. I/O error."},
      {"download cut in the content", Hex("6B0E93D1 03 09 0000" + session_and_object + " 20 00000003"),
       DownloadHead(SFT_FILE, 1) + FileDescription(content.size(), "h") + Transfer(0, content).substr(0, 9000),
       ExchangeOf(ProtoDownloadObject, 7),
       "[NOTE] worker-v3(L): Worker (7): failed to recv download response. I/O error"},
      {"removal cut in the grant", Hex("6B0E93D1 03 0F 0000" + session_and_object),
       Response(SCMD_EVT_REMOVE, SPROTO_RES_OK) + Hex("1E 00"), ExchangeOf(ProtoRemoveObject, 5),
       "[NOTE] worker-v3(L): Worker (5): RemoveObject: failed to recv remove response. I/O error."},
  };
  for (const Case& c : cases) {
    ChannelOnPair p;
    // One step: take the full request, send the truncated answer and hang up, so the client reads
    // until the stream ends partway.
    ScriptedServer server(*p.peer, {{c.request.size(), c.answer}});
    // Starting at 77, with the exchange presetting 99, a 0 here can only be the exchange resetting
    // the grant.
    uint32_t alive = 77;
    EXPECT_EQ(ERR_IO, c.run(p.ch, &alive)) << c.name;
    EXPECT_EQ(ToHex(c.request), ToHex(server.Join())) << c.name;
    // No grant is left, and the caller is expected to close the connection.
    EXPECT_EQ(0u, alive) << c.name;
    ASSERT_FALSE(WorkerLog("[NOTE]").empty()) << c.name;
    EXPECT_EQ(c.last_log, WorkerLog("[NOTE]").back()) << c.name;
    // A broken stream is logged at [NOTE] only. Not a single [ERROR] line may appear, since the
    // failing reconnect is what names a server that went away.
    EXPECT_TRUE(WorkerLog().empty()) << c.name;
  }
}

}  // namespace
