#include "sync-server-fixture.h"

#include <arpa/inet.h>
#include <nettle/md4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "error-code.h"
#include "proto-client.h"
#include "rs-api.h"
#include "utility.h"
#include "worker-ops.h"

std::string SyncServerProcess::Binary() { return std::string(TOOLS_BIN_DIR) + "/sync-server/sync-server"; }

SyncServerProcess::SyncServerProcess(const std::vector<std::string>& extra) {
  // The port is taken here and kept bound, without a listener, for the
  // fixture's life: while the server is stopped the clients' connections are
  // refused, and no other program asking for a free port, or connecting out,
  // is given it. Each server binds it beside this socket (both allow the
  // address to be reused). Taken only after the old server has gone, the
  // port could be lost in between, and the restarted server never listen.
  held_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (held_fd_ >= 0 && setsockopt(held_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
      bind(held_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(held_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    last_port_ = ntohs(addr.sin_port);
  } else if (held_fd_ >= 0) {
    close(held_fd_);
    held_fd_ = -1;
  }
  Start(extra);
}

SyncServerProcess::~SyncServerProcess() {
  Stop();
  if (held_fd_ >= 0) close(held_fd_);
}

void SyncServerProcess::Start(const std::vector<std::string>& extra) {
  // A restart listens on the port the clients already know.
  const std::string listen = "127.0.0.1:" + std::to_string(last_port_ > 0 ? last_port_ : 0);
  std::vector<std::string> argv = {Binary(), "--listen", listen, "--root", root(), "--faults", dir_ / "faults"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  extra_ = extra;
  child_ = std::make_unique<Child>(argv);
  port_ = -1;
  const std::string marker = "listening on 127.0.0.1:";
  // A bound, not a pause: a loaded machine or a sanitizer build may take
  // seconds to start the server. One that ends (its port refused) is not
  // waited for.
  WaitFor([&] { return child_->Output().find(marker) != std::string::npos || child_->Wait(0) != -1; }, 60000);
  const std::string out = child_->Output();
  const size_t at = out.find(marker);
  if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + marker.size());
  if (port_ > 0) last_port_ = port_;
}

void SyncServerProcess::Stop() {
  if (child_) {
    child_->Signal(SIGTERM);
    // A restart listens on the same port: the old server must be gone.
    if (child_->Wait(30000) == -1) {
      child_->Signal(SIGKILL);
      child_->Wait(30000);
    }
  }
  port_ = -1;
}

void SyncServerProcess::Restart(const std::vector<std::string>& extra) {
  Stop();
  Start(extra);
}

std::string SyncServerProcess::Describe() const {
  if (!child_) return "test server: not started\n";
  const int code = child_->Wait(0);
  return std::string("test server: ") + (code == -1 ? "running" : "ended with " + std::to_string(code)) + "\n" +
         child_->Output();
}

void SyncServerProcess::SetFaults(const std::string& lines) {
  // Renamed into place, so the server never reads half of it.
  WriteFile(dir_ / "faults.new", lines);
  std::rename((dir_ / "faults.new").c_str(), (dir_ / "faults").c_str());
}

int SyncServerProcess::FaultsPlayed(const std::string& line) const {
  const std::string out = Output();
  // The server's log shares the output and may write a line in parts, so a
  // fault's line can begin in the middle of one of its lines.
  const std::string mark = "fault: " + line + "\n";
  int count = 0;
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++count;
  return count;
}

namespace {

// One section read: 0, or the reader's error.
template <typename T>
int Section(Channel& ch, uint8_t id, T* value) {
  const int rc = ProtoReadSection(ch, id, value);
  return rc < 0 ? rc : 0;
}
int Section(Channel& ch, uint8_t id, qarnstring& text) {
  const int rc = ProtoReadSection(ch, id, text);
  return rc < 0 ? rc : 0;
}

}  // namespace

V3Connection::V3Connection(int port) : ch_(kProtoChannelSize) {
  if (ch_.Open("127.0.0.1", port, false) != 0 || ProtoWriteConnRequest(ch_, L"s") != 0) return;
  ProtoReadConnResponse(ch_, &granted_);
}

V3Connection::UploadAnswer V3Connection::Send(const Upload& up) {
  UploadAnswer a;
  uint32_t blocks = 0;
  if (up.mtime) blocks |= BLK_COMMON_ATTR;
  if (!up.content.empty()) blocks |= BLK_FILE;
  int rc = ProtoWriteBasicRequest(ch_, SCMD_EVT_RECV, 0, L"s");
  if (rc == 0) rc = ProtoWriteObjectId(ch_, ObjectID{up.base, Utf8ToWide(up.path)});
  if (rc == 0) rc = ProtoWriteSection(ch_, SPROTO_ID_FILETYPE, up.type);
  if (rc == 0) rc = ProtoWriteSection(ch_, SPROTO_ID_SYNC_BLOCK, uint32_t{BLK_FILE | BLK_COMMON_ATTR});
  if (rc == 0) rc = ProtoWriteSection(ch_, SPROTO_ID_DATA_BLOCK, blocks);
  if (rc == 0 && (blocks & BLK_COMMON_ATTR)) rc = ProtoWriteSection(ch_, SPROTO_ID_FILETIME, up.mtime);
  if (rc == 0 && (blocks & BLK_FILE)) {
    rc = ProtoWriteSection(ch_, SPROTO_ID_DELTATYPE, up.kind);
    if (rc == 0) rc = ProtoWriteSection(ch_, SPROTO_ID_FILESIZE, up.size);
    if (rc == 0) rc = ProtoWriteSection(ch_, SPROTO_ID_FILEHASH, Utf8ToWide(up.hash));
  }
  if (rc == 0) rc = ch_.FlushWrite(0);
  if (rc == 0) rc = Section(ch_, SPROTO_ID_DATA_BLOCK, &a.ack);
  // Only a block the request described may be asked for.
  if (rc == 0 && (a.ack & ~blocks & BLK_FILE)) rc = ERR_PROTO;
  if (rc == 0 && up.after_ack) up.after_ack();
  if (rc == 0 && (a.ack & BLK_FILE)) {
    rc = ProtoWriteFile(ch_, static_cast<uint8_t>(up.sent_kind < 0 ? up.kind : up.sent_kind), Utf8ToWide(up.content));
  }
  if (rc == 0) rc = ProtoReadResponse(ch_, SCMD_EVT_RECV, &a.code);
  if (rc == 0 && a.code == SPROTO_RES_OK) {
    rc = ProtoReadObjectId(ch_, a.obj);
    if (rc == 0) rc = Section(ch_, SPROTO_ID_FILETIME, &a.mtime);
  }
  if (rc == 0) rc = Section(ch_, SPROTO_ID_ALIVE, &a.alive);
  a.io = rc;
  return a;
}

V3Connection::DownloadAnswer V3Connection::Fetch(uint64_t base, const std::string& path, uint32_t wanted) {
  DownloadAnswer a;
  int rc = ProtoWriteBasicRequest(ch_, SCMD_EVT_SEND, 0, L"s");
  if (rc == 0) rc = ProtoWriteObjectId(ch_, ObjectID{base, Utf8ToWide(path)});
  if (rc == 0) rc = ProtoWriteSection(ch_, SPROTO_ID_SYNC_BLOCK, wanted);
  if (rc == 0) rc = ch_.FlushWrite(0);
  if (rc == 0) rc = ProtoReadResponse(ch_, SCMD_EVT_SEND, &a.code);
  if (rc == 0 && a.code == SPROTO_RES_OK) {
    rc = ProtoReadObjectId(ch_, a.obj);
    if (rc == 0) rc = Section(ch_, SPROTO_ID_FILETYPE, &a.type);
    if (rc == 0) rc = Section(ch_, SPROTO_ID_DATA_BLOCK, &a.blocks);
    if (rc == 0 && (a.blocks & BLK_COMMON_ATTR)) rc = Section(ch_, SPROTO_ID_FILETIME, &a.mtime);
    if (rc == 0 && (a.blocks & BLK_FILE)) {
      qarnstring hash;
      const std::string file = dir_ / "received";
      rc = Section(ch_, SPROTO_ID_FILESIZE, &a.size);
      if (rc == 0) rc = Section(ch_, SPROTO_ID_FILEHASH, hash);
      if (rc == 0) rc = ProtoReadFile(ch_, &a.kind, Utf8ToWide(file));
      a.hash = WideToUtf8(hash);
      a.content = ReadFile(file);
    }
  }
  if (rc == 0) rc = Section(ch_, SPROTO_ID_ALIVE, &a.alive);
  a.io = rc;
  return a;
}

V3Connection::RemoveAnswer V3Connection::Remove(uint64_t base, const std::string& path) {
  RemoveAnswer a;
  int rc = ProtoWriteBasicRequest(ch_, SCMD_EVT_REMOVE, 0, L"s");
  if (rc == 0) rc = ProtoWriteObjectId(ch_, ObjectID{base, Utf8ToWide(path)});
  if (rc == 0) rc = ch_.FlushWrite(0);
  if (rc == 0) rc = ProtoReadResponse(ch_, SCMD_EVT_REMOVE, &a.code);
  if (rc == 0) rc = Section(ch_, SPROTO_ID_ALIVE, &a.alive);
  a.io = rc;
  return a;
}

std::vector<qarnstring> V3Connection::Pull(uint64_t from, uint64_t* to_id) {
  std::vector<qarnstring> paths;
  uint64_t id = 0;
  EventVector events;
  int code = 0;
  uint32_t alive = 0;
  if (ProtoWritePullEventRequest(ch_, L"s", from) != 0 || ProtoReadResponse(ch_, SCMD_EVT_PULL, &code) != 0 ||
      code != SPROTO_RES_OK || ProtoReadEventsV3(ch_, &id, events) != 0 ||
      ProtoReadSection(ch_, SPROTO_ID_ALIVE, &alive) < 0) {
    return paths;
  }
  *to_id = id;
  for (const Event& e : events) paths.push_back(e.m_path);
  return paths;
}

std::string Md4Of(const std::string& file) {
  qarnstring hash;
  return CalculateMD4(Utf8ToWide(file), hash) == 0 ? WideToUtf8(hash) : std::string();
}

std::string Md4OfBytes(const std::string& bytes) {
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  unsigned char digest[MD4_DIGEST_SIZE];
  md4_digest(&ctx, MD4_DIGEST_SIZE, digest);
  return WideToUtf8(HexDigest(digest));
}

V3Connection::Upload WholeUpload(const std::string& path, uint64_t base, const std::string& file) {
  V3Connection::Upload up;
  up.path = path;
  up.base = base;
  up.mtime = 1700000000;
  up.content = file;
  up.size = ReadFile(file).size();
  up.hash = Md4Of(file);
  return up;
}

V3Connection::Upload DeltaUpload(const std::string& path, uint64_t base, const std::string& basis,
                                 const std::string& newer, const std::string& delta) {
  V3Connection::Upload up = WholeUpload(path, base, newer);
  const std::string sig = delta + ".sig";
  RSCalcSign(Utf8ToWide(basis).c_str(), Utf8ToWide(sig).c_str());
  RSCalcDelta(Utf8ToWide(sig).c_str(), Utf8ToWide(newer).c_str(), Utf8ToWide(delta).c_str());
  up.content = delta;
  up.kind = 1;
  return up;
}

std::string Patched(const std::string& basis, const std::string& delta) {
  const std::string out = delta + ".patched";
  if (RSPatchFile(Utf8ToWide(basis).c_str(), Utf8ToWide(delta).c_str(), Utf8ToWide(out).c_str()) != 0) {
    return std::string();
  }
  return ReadFile(out);
}
