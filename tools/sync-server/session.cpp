// One client connection: read a request header, answer the command in the
// form of the protocol version the header names, repeat.

#include "session.h"

#include <cstdio>
#include <vector>

#include "error-code.h"
#include "faults.h"
#include "log.h"
#include "proto-client.h"
#include "proto-common.h"
#include "socket.h"
#include "utility.h"

namespace {

class Session {
 public:
  Session(int fd, const ServerOptions& options, Store& store)
      : ch_(kProtoChannelSize), opt_(options), store_(store), faults_(ch_, options.faults_file), fd_(fd) {
    attached_ = ch_.Attach(fd) == 0;
  }

  void Run() {
    if (!attached_) return;
    for (;;) {
      // A client may keep the connection idle for its keep-alive window.
      ch_.SetTimeout(opt_.alive + 30);
      if (PeerDone()) return;
      uint16_t len = 0;
      uint8_t cmd = 0, version = 0;
      if (const int rc = ProtoReadHeader(ch_, &len, &cmd, &version); rc != 0) {
        // The client closed or broke the connection inside a request: its
        // own fault, where the channel sees only a peer that went away.
        Logger::LogMsg(Logger::L_ERR, L"sync_server", L"[ERROR] sync-server(%d): a request cut short: %s\n", __LINE__,
                       GetErrorString(rc));
        return;
      }
      if (!faults_.Begin(cmd, version)) return;
      version_ = version == 1 || version == 2 ? version : 3;
      if (!Handle(cmd) || ch_.FlushWrite(0) != 0) return;
    }
  }

 private:
  bool Handle(uint8_t cmd) {
    switch (cmd) {
      case SCMD_TEST_CONN: return TestConnection();
      case SCMD_REQUEST_CONNECT: return RequestConnect();
      case SCMD_EVT_PULL: return PullEvents();
      case SCMD_EVT_RECV: return version_ == 3 ? UploadV3() : NodeOperation();
      case SCMD_EVT_SEND: return version_ == 3 ? DownloadV3() : DownloadV1();
      case SCMD_EVT_REMOVE:
        if (version_ == 3) return RemoveV3();
        break;
      default: break;
    }
    // A request whose sections are not known cannot be skipped: answer and
    // end the connection.
    Respond(cmd, SPROTO_RES_INVALID);
    ch_.FlushWrite(0);
    return false;
  }

  // Between requests: true when the client closed the connection (a normal
  // end, not logged) or let it idle past its keep-alive window. Only a
  // connection with a request begun or waiting goes on to be read.
  bool PeerDone() {
    if (ch_.Unread() > 0) return false;
    const int ready = SockWaitReadable(fd_, static_cast<int>(ch_.GetTimeout()) * 1000);
    if (ready == 0) return true;
    return ready > 0 && SockPeerClosed(fd_);
  }

  void Respond(uint8_t cmd, int result) {
    // A fault at the header stage has written it already.
    if (!faults_.Answer(cmd, result)) ProtoWriteHeader(ch_, 0, cmd);
    ProtoWriteSection(ch_, SPROTO_ID_RES, static_cast<uint8_t>(result));
  }

  // A scripted result for `key`, or 0.
  int Scripted(const std::string& key) {
    if (const int fault = faults_.Result()) return fault;
    auto it = opt_.results.find(key);
    return it == opt_.results.end() ? 0 : it->second;
  }

  bool ReadSession() { return ProtoReadSection(ch_, SPROTO_ID_SESSION, session_) >= 0; }

  // The keep-alive grant that ends the answers of protocols 2 and 3.
  void Alive() {
    faults_.Grant();
    ProtoWriteSection(ch_, SPROTO_ID_ALIVE, opt_.alive);
  }

  // Protocol 2 follows every answer with the connection status.
  void StatusIfVersion2() {
    if (version_ != 2) return;
    Respond(SCMD_REQUEST_CONNECT, SPROTO_RES_OK);
    Alive();
  }

  // Reads the PATH section of a request. False when the stream broke (or a
  // fault broke it); else `wire` holds the path as sent and `store` its
  // store form (no leading "/"), left empty for a path that would leave the
  // root or holds a NUL.
  bool ReadRequestPath(qarnstring& wire, std::string& store) {
    char data[kProtoMaxVarData];
    unsigned len = 0;
    if (ProtoReadSection(ch_, SPROTO_ID_PATH, data, sizeof(data), &len) < 0) return false;
    store.clear();
    if (ProtoPathFromData(data, len, wire) == 0) store = WideToUtf8(wire[0] == L'/' ? wire.substr(1) : wire);
    return faults_.Object(store);
  }

  // The start of every request about one object: SESSION SID PATH.
  bool ReadObjectRequest(uint64_t* base, qarnstring& wire, std::string& path) {
    return ReadSession() && ProtoReadSection(ch_, SPROTO_ID_SID, base) >= 0 && ReadRequestPath(wire, path);
  }

  // Paths go out with a leading "/" in protocol 3 and without in 1 and 2.
  qarnstring WirePath(const std::string& path) const {
    const qarnstring p = Utf8ToWide(path);
    return version_ == 3 ? L"/" + p : p;
  }

  bool TestConnection() {
    const int scripted = Scripted(":test");
    Respond(SCMD_TEST_CONN, scripted ? scripted : SPROTO_RES_OK);
    if (scripted) return true;
    ProtoWriteSection(ch_, SPROTO_ID_PROTO_VERSION, uint8_t{3});
    ProtoWriteSection(ch_, SPROTO_ID_SERIAL_NUMBER, Utf8ToWide(opt_.serial));
    ProtoWriteSection(ch_, SPROTO_ID_SERVER_ID, Utf8ToWide(opt_.server_id));
    return true;
  }

  bool RequestConnect() {
    if (!ReadSession()) return false;
    const int scripted = Scripted(":connect");
    Respond(SCMD_REQUEST_CONNECT, scripted ? scripted : SPROTO_RES_OK);
    if (!scripted) Alive();
    return true;
  }

  bool PullEvents() {
    uint64_t from = 0;
    if (!ReadSession() || ProtoReadSection(ch_, SPROTO_ID_SID, &from) < 0) return false;
    const int scripted = Scripted(":pull");
    Respond(SCMD_EVT_PULL, scripted ? scripted : SPROTO_RES_OK);
    if (!scripted) {
      uint64_t to_id = 0;
      const std::vector<Store::Object> events = store_.EventsAfter(from, &to_id);
      ProtoWriteSection(ch_, SPROTO_ID_SID, to_id);
      uint32_t seq = 0;
      std::vector<std::string> paths;
      for (const Store::Object& e : events) paths.push_back(e.path);
      const std::vector<const Fault*> extra = faults_.ExtraEvents(paths);
      uint64_t count = events.size();
      for (const Fault* f : extra) count += f ? 1 : 0;
      ProtoWriteSection(ch_, SPROTO_ID_EVT_COUNT, count);
      for (size_t i = 0; i < events.size(); ++i) {
        const Store::Object& e = events[i];
        if (extra[i]) WriteExtraEvent(*extra[i], seq++, e.sync_id);
        ProtoWriteSection(ch_, SPROTO_ID_SEQID, seq++);
        ProtoWriteSection(ch_, SPROTO_ID_SID, e.sync_id);
        ProtoWriteSection(ch_, SPROTO_ID_FILETYPE, static_cast<uint8_t>(e.type));
        ProtoWriteSection(ch_, SPROTO_ID_FILESTATUS, static_cast<uint8_t>(e.exist));
        if (version_ == 3 && e.exist == FS_EXIST && e.type == SFT_FILE) {
          ProtoWriteSection(ch_, SPROTO_ID_FILESIZE, e.size);
          ProtoWriteSection(ch_, SPROTO_ID_FILEHASH, Utf8ToWide(e.hash));
        }
        if (faults_.WritePath(WirePath(e.path)) != 0) return false;
      }
    }
    if (version_ == 3) Alive();
    StatusIfVersion2();
    return true;
  }

  // An event a fault adds to a pull's answer, in the answer's form.
  void WriteExtraEvent(const Fault& f, uint32_t seq, uint64_t sync_id) {
    ProtoWriteSection(ch_, SPROTO_ID_SEQID, seq);
    ProtoWriteSection(ch_, SPROTO_ID_SID, sync_id);
    ProtoWriteSection(ch_, SPROTO_ID_FILETYPE, f.type);
    ProtoWriteSection(ch_, SPROTO_ID_FILESTATUS, f.status);
    if (version_ == 3 && f.status == FS_EXIST && f.type == SFT_FILE) {
      ProtoWriteSection(ch_, SPROTO_ID_FILESIZE, uint64_t{0});
      ProtoWriteSection(ch_, SPROTO_ID_FILEHASH, qarnstring(L"31d6cfe0d16ae931b73c59d7e0c089c0"));
    }
    const std::string data = f.text + '\0';
    ProtoWriteSection(ch_, SPROTO_ID_PATH, data.data(), static_cast<int>(data.size()));
  }

  void WriteObjectInfo(const Store::Object& o, const qarnstring& wire_path) {
    ProtoWriteSection(ch_, SPROTO_ID_SID, o.sync_id);
    ProtoWriteSection(ch_, SPROTO_ID_FILETYPE, static_cast<uint8_t>(o.type));
    ProtoWriteSection(ch_, SPROTO_ID_FILESTATUS, static_cast<uint8_t>(o.exist));
    ProtoWriteSection(ch_, SPROTO_ID_FILETIME, o.mtime);
    faults_.WritePath(wire_path);
    ProtoWriteSection(ch_, SPROTO_ID_FILEUPDATER, Utf8ToWide(o.updater));
    if (o.type == SFT_FILE) {
      ProtoWriteSection(ch_, SPROTO_ID_FILESIZE, o.size);
      ProtoWriteSection(ch_, SPROTO_ID_FILEHASH, Utf8ToWide(faults_.Hash(o.hash)));
    }
  }

  // Protocols 1 and 2: SID FILETYPE FILEOP PATH; no content follows for the
  // operations served here.
  bool NodeOperation() {
    uint64_t base = 0;
    uint8_t type = 0, op = 0;
    qarnstring wire;
    std::string path;
    if (!ReadSession() || ProtoReadSection(ch_, SPROTO_ID_SID, &base) < 0 ||
        ProtoReadSection(ch_, SPROTO_ID_FILETYPE, &type) < 0 || ProtoReadSection(ch_, SPROTO_ID_FILEOP, &op) < 0 ||
        !ReadRequestPath(wire, path)) {
      return false;
    }
    if (!faults_.Classify(op == FOP_DEL, op == FOP_CREATE && type == SFT_FILE)) return false;
    int result;
    Store::Object obj;
    if (path.empty() || type > SFT_DIR) {
      result = SPROTO_RES_INVALID;
    } else if ((result = Scripted(path)) != 0) {
    } else if (op == FOP_DEL) {
      result = store_.Remove(path, type, base, WideToUtf8(session_));
    } else if (op == FOP_CREATE && type == SFT_DIR) {
      result = store_.CreateDirectory(path, WideToUtf8(session_), obj);
    } else if (op == FOP_CREATE && type == SFT_FILE) {
      return UploadV1(base, wire, path);
    } else {
      // A file's content would follow: uploads are not served.
      result = SPROTO_RES_INVALID;
    }
    Respond(SCMD_EVT_RECV, result);
    if (result == SPROTO_RES_OK && op == FOP_CREATE) WriteObjectInfo(obj, wire);
    StatusIfVersion2();
    return true;
  }

  // The sections of a protocol-3 upload request: SID PATH FILETYPE SYNC_BLOCK
  // DATA_BLOCK, then FILETIME, DELTATYPE FILESIZE FILEHASH and MACSIZE
  // MACHASH as DATA_BLOCK describes (the Mac block is never kept). False when
  // the stream broke.
  bool ReadUploadRequest(Store::Upload& up) {
    qarnstring wire, hash, mac_hash;
    uint8_t type = 0, kind = 0;
    uint32_t sync_blocks = 0, data_blocks = 0;
    uint64_t mac_size = 0;
    if (!ReadObjectRequest(&up.base, wire, up.path) || ProtoReadSection(ch_, SPROTO_ID_FILETYPE, &type) < 0 ||
        ProtoReadSection(ch_, SPROTO_ID_SYNC_BLOCK, &sync_blocks) < 0 ||
        ProtoReadSection(ch_, SPROTO_ID_DATA_BLOCK, &data_blocks) < 0) {
      return false;
    }
    if ((data_blocks & BLK_COMMON_ATTR) && ProtoReadSection(ch_, SPROTO_ID_FILETIME, &up.mtime) < 0) return false;
    if ((data_blocks & BLK_FILE) &&
        (ProtoReadSection(ch_, SPROTO_ID_DELTATYPE, &kind) < 0 ||
         ProtoReadSection(ch_, SPROTO_ID_FILESIZE, &up.size) < 0 ||
         ProtoReadSection(ch_, SPROTO_ID_FILEHASH, hash) < 0)) {
      return false;
    }
    if ((data_blocks & BLK_MAC_ATTR) && (ProtoReadSection(ch_, SPROTO_ID_MACSIZE, &mac_size) < 0 ||
                                         ProtoReadSection(ch_, SPROTO_ID_MACHASH, mac_hash) < 0)) {
      return false;
    }
    up.type = type;
    up.content = (data_blocks & BLK_FILE) != 0;
    up.kind = kind;
    up.hash = WideToUtf8(hash);
    up.updater = WideToUtf8(session_);
    return true;
  }

  // Protocol 3 upload: the request; the bare acknowledgement (the blocks
  // wanted: the content or nothing); the content when wanted; the answer,
  // then the grant. A refusal is acknowledged with 0 too, so the client
  // reads its answer.
  bool UploadV3() {
    Store::Upload up;
    if (!ReadUploadRequest(up)) return false;
    bool want = false;
    Store::Object obj;
    obj.path = up.path;
    int result;
    if (up.path.empty() || up.type > SFT_DIR) {
      result = SPROTO_RES_INVALID;
    } else if ((result = Scripted(up.path)) == 0) {
      result = store_.AcceptUpload(up, &want, obj);
    }
    TempFile received(store_.IncomingFolder());
    if (want && received.create() != 0) {
      want = false;
      result = SPROTO_RES_ERR;
    }
    if (ProtoWriteSection(ch_, SPROTO_ID_DATA_BLOCK, want ? uint32_t{BLK_FILE} : uint32_t{0}) != 0 ||
        ch_.FlushWrite(0) != 0) {
      return false;
    }
    if (want) {
      uint8_t sent_kind = 0;
      if (faults_.ReceiveContent(&sent_kind, received.getPath()) != 0) return false;
      result = sent_kind != up.kind ? SPROTO_RES_INVALID : store_.StoreUpload(up, received.getPath(), obj);
    }
    if (result == SPROTO_RES_OK) obj.sync_id = faults_.Sid(up.base, obj.sync_id);
    Respond(SCMD_EVT_RECV, result);
    if (result == SPROTO_RES_OK) {
      ProtoWriteSection(ch_, SPROTO_ID_SID, obj.sync_id);
      faults_.WritePath(WirePath(obj.path));
      ProtoWriteSection(ch_, SPROTO_ID_FILETIME, obj.mtime);
    }
    Alive();
    return true;
  }

  // Every content a download sent whole prints one line, "content sent: "
  // and its path, so that tests can count what a client fetched.
  static void ContentSent(const std::string& path) {
    std::printf("content sent: /%s\n", path.c_str());
    std::fflush(stdout);
  }

  // Protocol 3 download: SID(base) PATH SYNC_BLOCK; the answer, with the
  // object and the blocks it carries when OK, then the grant.
  bool DownloadV3() {
    uint64_t base = 0;
    uint32_t wanted = 0;
    qarnstring wire;
    std::string path;
    if (!ReadObjectRequest(&base, wire, path) || ProtoReadSection(ch_, SPROTO_ID_SYNC_BLOCK, &wanted) < 0) return false;
    Store::Download dl;
    dl.obj.path = path;
    int result;
    if (path.empty()) {
      result = SPROTO_RES_INVALID;
    } else if ((result = Scripted(path)) == 0) {
      result = store_.PrepareDownload(path, base, wanted, dl);
    }
    if (result == SPROTO_RES_OK) dl.obj.sync_id = faults_.Sid(base, dl.obj.sync_id);
    Respond(SCMD_EVT_SEND, result);
    if (result == SPROTO_RES_OK) {
      ProtoWriteSection(ch_, SPROTO_ID_SID, dl.obj.sync_id);
      faults_.WritePath(WirePath(dl.obj.path));
      ProtoWriteSection(ch_, SPROTO_ID_FILETYPE, static_cast<uint8_t>(dl.obj.type));
      ProtoWriteSection(ch_, SPROTO_ID_DATA_BLOCK, dl.blocks);
      if (dl.blocks & BLK_COMMON_ATTR) ProtoWriteSection(ch_, SPROTO_ID_FILETIME, dl.obj.mtime);
      if (dl.blocks & BLK_FILE) {
        ProtoWriteSection(ch_, SPROTO_ID_FILESIZE, dl.obj.size);
        ProtoWriteSection(ch_, SPROTO_ID_FILEHASH, Utf8ToWide(faults_.Hash(dl.obj.hash)));
        if (faults_.SendContent(static_cast<uint8_t>(dl.kind), dl.content.get()) != 0) return false;
        ContentSent(dl.obj.path);
      }
    }
    Alive();
    return true;
  }

  // Protocol 1 and 2 file upload, after its request: the first answer (may the
  // content come?), the metadata and the content, the second answer and the
  // object stored. The content must have the announced size and MD4 before
  // it is stored. False when the stream broke.
  bool UploadV1(uint64_t base, const qarnstring& wire, const std::string& path) {
    Store::Upload up;
    up.path = path;
    up.base = base;
    up.type = SFT_FILE;
    up.content = true;
    up.updater = WideToUtf8(session_);
    bool want = false;
    Store::Object obj;
    int result = store_.AcceptUpload(up, &want, obj);
    // The content is always sent after an OK, even when the server already
    // holds it: StoreUpload tells that case apart once the hash is known.
    Respond(SCMD_EVT_RECV, result);
    if (result != SPROTO_RES_OK) {
      StatusIfVersion2();
      return true;
    }
    if (ch_.FlushWrite(0) != 0) return false;
    qarnstring hash;
    if (ProtoReadSection(ch_, SPROTO_ID_FILESIZE, &up.size) < 0 ||
        ProtoReadSection(ch_, SPROTO_ID_FILETIME, &up.mtime) < 0 || ProtoReadSection(ch_, SPROTO_ID_FILEHASH, hash) < 0) {
      return false;
    }
    up.hash = WideToUtf8(hash);
    TempFile received(store_.IncomingFolder());
    if (received.create() != 0) return false;
    uint8_t kind = 0;
    if (faults_.ReceiveContent(&kind, received.getPath()) != 0) return false;
    up.kind = kind;
    result = store_.StoreUpload(up, received.getPath(), obj);
    if (result == SPROTO_RES_OK) obj.sync_id = faults_.Sid(base, obj.sync_id);
    Respond(SCMD_EVT_RECV, result);
    if (result == SPROTO_RES_OK) WriteObjectInfo(obj, wire);
    StatusIfVersion2();
    return true;
  }

  // Protocol 1 and 2 download: SID(base) PATH; the answer, the object and, for a
  // file the client does not hold in this version, its content (a delta
  // against the base version when the server keeps it, else whole).
  bool DownloadV1() {
    uint64_t base = 0;
    qarnstring wire;
    std::string path;
    if (!ReadObjectRequest(&base, wire, path)) return false;
    Store::Download dl;
    int result;
    if (path.empty()) {
      result = SPROTO_RES_INVALID;
    } else if ((result = Scripted(path)) == 0) {
      result = store_.PrepareDownload(path, base, BLK_FILE | BLK_COMMON_ATTR, dl);
      // Protocol 1 has no attribute-only answer: a new version with the
      // content the client holds goes out whole.
      if (result == SPROTO_RES_OK && dl.obj.type == SFT_FILE && dl.obj.sync_id != base && !(dl.blocks & BLK_FILE)) {
        dl = Store::Download();
        result = store_.PrepareDownload(path, 0, BLK_FILE | BLK_COMMON_ATTR, dl);
      }
      if (result == SPROTO_RES_OK) dl.obj.sync_id = faults_.Sid(base, dl.obj.sync_id);
    }
    Respond(SCMD_EVT_SEND, result);
    if (result == SPROTO_RES_OK) {
      WriteObjectInfo(dl.obj, wire);
      if (dl.obj.type == SFT_FILE && dl.obj.sync_id != base && (dl.blocks & BLK_FILE) &&
          faults_.SendContent(static_cast<uint8_t>(dl.kind), dl.content.get()) != 0) {
        return false;
      }
      if (dl.obj.type == SFT_FILE && dl.obj.sync_id != base && (dl.blocks & BLK_FILE)) ContentSent(dl.obj.path);
    }
    StatusIfVersion2();
    return true;
  }

  // Protocol 3 removal: SID PATH; answered with the result and the grant.
  bool RemoveV3() {
    uint64_t base = 0;
    qarnstring wire;
    std::string path;
    if (!ReadObjectRequest(&base, wire, path)) return false;
    int result;
    if (path.empty()) {
      result = SPROTO_RES_INVALID;
    } else if ((result = Scripted(path)) == 0) {
      result = store_.Remove(path, -1, base, WideToUtf8(session_));
      // A change the client has not seen: it acts on 17 (a file's record is
      // dropped, a folder kept), while 9 would be retried every 3 s for ever.
      if (result == SPROTO_RES_CONFLICT) result = SPROTO_RES_WAIT;
    }
    Respond(SCMD_EVT_REMOVE, result);
    Alive();
    return true;
  }

  Channel ch_;
  const ServerOptions& opt_;
  Store& store_;
  Faults faults_;
  int fd_;
  bool attached_ = false;
  uint8_t version_ = 3;
  qarnstring session_;
};

}  // namespace

void ServeConnection(int fd, const ServerOptions& options, Store& store) {
  Session session(fd, options, store);
  session.Run();
}
