// Client requests and responses, and the one-shot operations.

#include "proto-client.h"

#include <functional>
#include <initializer_list>

#include "channel.h"
#include "error-code.h"
#include "log.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"proto_client_debug";

// Every format given here takes the line number first and the error's text second. Only L_ERR goes
// through LogError, with Channel::OrdinaryEnd(rc) as its first argument; other levels are written
// as they are.
void LogCode(Logger::Level level, const wchar_t* component, const wchar_t* format, int line, int rc) {
  if (level == Logger::L_ERR) {
    // A server that went away in the middle is named elsewhere.
    Logger::LogError(Channel::OrdinaryEnd(rc), component, format, line, GetErrorString(rc));
    return;
  }
  Logger::LogMsg(level, component, format, line, GetErrorString(rc));
}

// Shorthand for an error line under kComponent.
void LogErr(const wchar_t* format, int line, int rc) { LogCode(Logger::L_ERR, kComponent, format, line, rc); }

// The messages and rules that tell the two forms of the event list apart.
struct EventListForm {
  // The log component whose level decides whether this form's messages are written: kEventsV3 logs
  // under "syncer_debug", kEventsV1 under kComponent.
  const wchar_t* component;
  // Decides whether FILESIZE and FILEHASH are read. When this is false they never are, so the size
  // and hash messages can stay null, as they do in kEventsV1.
  bool file_meta;      // an existing file carries FILESIZE and FILEHASH
  bool rooted;         // every path begins with "/" (protocol 3), else none does
  // Each message from here to path takes the line number and then the error text, as LogCode
  // passes them.
  const wchar_t* to_id;
  const wchar_t* count;
  const wchar_t* seq;
  const wchar_t* sid;
  const wchar_t* type;
  const wchar_t* status;
  const wchar_t* size;
  const wchar_t* hash;
  const wchar_t* path;
  // Takes the expected sequence number (the event's index), then the one read.
  const wchar_t* bad_seq;
};

// The form without file metadata and without a leading "/", used by ProtoReadEvents. Its to_id and
// sid messages are the same text, so only the line number tells them apart.
const EventListForm kEventsV1 = {
    kComponent, false, false,
    L"[ERROR] proto-client(%d): ReadEvents: Bad sync id. %s\n",
    L"[ERROR] proto-client(%d): ReadEvents: Bad event count. %s\n",
    L"[ERROR] proto-client(%d): ReadEvents: Bad sequence id. %s\n",
    L"[ERROR] proto-client(%d): ReadEvents: Bad sync id. %s\n",
    L"[ERROR] proto-client(%d): ReadEvents: Bad file type. %s\n",
    L"[ERROR] proto-client(%d): ReadEvents: Bad file status. %s\n",
    nullptr,
    nullptr,
    L"[ERROR] proto-client(%d): ReadEvents: Bad event path. %s\n",
    L"[ERROR] proto-client(%d): ReadEvents: Bad sequence id. Expect %u but read %u\n",
};

// The form whose existing files carry size and hash and whose paths all begin with "/", used by
// ProtoReadEventsV3.
const EventListForm kEventsV3 = {
    L"syncer_debug", true, true,
    L"[ERROR] syncer-v3(%d): ReadEvents: fail to recv sync id. %s\n",
    L"[ERROR] syncer-v3(%d): ReadEvents: fail to recv event count. %s\n",
    L"[ERROR] syncer-v3(%d): ReadEvents: fail to recv sequence id. %s\n",
    L"[ERROR] syncer-v3(%d): ReadEvents: fail to recv sync id. %s\n",
    L"[ERROR] syncer-v3(%d): ReadEvents: fail to recv file type. %s\n",
    L"[ERROR] syncer-v3(%d): ReadEvents: fail to recv file status. %s\n",
    L"[ERROR] syncer-v3(%d): ReadEvents: fail to recv file size. %s\n",
    L"[ERROR] syncer-v3(%d): ReadEvents: fail to recv file hash. %s\n",
    L"[ERROR] syncer-v3(%d): ReadEvents: Bad event path. %s\n",
    L"[ERROR] syncer-v3(%d): ReadEvents: Bad sequence id. Expect %u but read %u\n",
};

// Why an event of the list is not handed on, or null. `path` holds its path
// as far as it can be shown.
const wchar_t* EventRefusal(const EventListForm& form, uint8_t type, uint8_t status, const char* data, unsigned len,
                            qarnstring& path) {
  // The path is decoded first so that `path` is filled for the refused entry whatever the reason.
  // An unknown type or status is reported before a bad path, and a bad path before a wrong leading
  // "/".
  const wchar_t* why = ProtoPathRefusal(data, len, path);
  if (type != SFT_FILE && type != SFT_DIR) return L"an unknown type";
  if (status != FS_EXIST && status != FS_DEL) return L"an unknown status";
  if (why) return why;
  // Protocol 3 paths are put after the watched folder as they come: one
  // without its "/" would name a sibling of the folder. Protocols 1 and 2
  // send them without it, and the syncer adds it.
  if (form.rooted && path[0] != L'/') return L"a path without its leading \"/\"";
  if (!form.rooted && path[0] == L'/') return L"a path with a leading \"/\"";
  return nullptr;
}

// Reads the list in wire order: SID into *to_id, the event count, then for each event SEQID, SID,
// FILETYPE, FILESTATUS, optionally FILESIZE and FILEHASH, then PATH. A failed read or a sequence
// mismatch ends the whole list with that code; events already pushed stay in `events` for the
// caller to drop. Returns 0 even when every event was refused.
int ReadEventList(Channel& ch, uint64_t* to_id, EventVector& events, RefusedVector* refused,
                  const EventListForm& form) {
  // Logs under the form's own component and returns rc, so that each failed read can end with
  // `return fail(...)`.
  auto fail = [&](const wchar_t* format, int line, int rc) {
    LogCode(Logger::L_ERR, form.component, format, line, rc);
    return rc;
  };
  int rc = ProtoReadSection(ch, SPROTO_ID_SID, to_id);
  if (rc < 0) return fail(form.to_id, __LINE__, rc);
  uint64_t count = 0;
  if ((rc = ProtoReadSection(ch, SPROTO_ID_EVT_COUNT, &count)) < 0) return fail(form.count, __LINE__, rc);
  // The count only drives the loop: memory grows with the events that arrive.
  std::vector<char> data(kProtoMaxVarData);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t seq = 0;
    uint64_t sync_id = 0;
    uint8_t type = 0, status = 0;
    uint64_t size = 0;
    // Reset for each event: a directory, a removal, or any event of the V1 form keeps size 0 and
    // an empty hash.
    unsigned len = 0;
    qarnstring hash, path;
    if ((rc = ProtoReadSection(ch, SPROTO_ID_SEQID, &seq)) < 0) return fail(form.seq, __LINE__, rc);
    if ((rc = ProtoReadSection(ch, SPROTO_ID_SID, &sync_id)) < 0) return fail(form.sid, __LINE__, rc);
    if ((rc = ProtoReadSection(ch, SPROTO_ID_FILETYPE, &type)) < 0) return fail(form.type, __LINE__, rc);
    if ((rc = ProtoReadSection(ch, SPROTO_ID_FILESTATUS, &status)) < 0) return fail(form.status, __LINE__, rc);
    // The sections come only for an existing file in the form with metadata. Reading them for any
    // other event would take the next event's sections and misalign the stream.
    if (form.file_meta && status == FS_EXIST && type == SFT_FILE) {
      if ((rc = ProtoReadSection(ch, SPROTO_ID_FILESIZE, &size)) < 0) return fail(form.size, __LINE__, rc);
      if ((rc = ProtoReadSection(ch, SPROTO_ID_FILEHASH, hash)) < 0) return fail(form.hash, __LINE__, rc);
    }
    // The path is read as raw bytes; it is decoded and checked in EventRefusal.
    if ((rc = ProtoReadSection(ch, SPROTO_ID_PATH, data.data(), kProtoMaxVarData, &len)) < 0) {
      return fail(form.path, __LINE__, rc);
    }
    // Checked only after every section of the event has been read. Events must be numbered 0, 1,
    // 2…: with a count of 3, a second event carrying seq 2 is logged as "Expect 1 but read 2" and
    // the whole list fails with ERR_PROTO.
    if (seq != i) {
      Logger::LogMsg(Logger::L_ERR, form.component, form.bad_seq, __LINE__, static_cast<unsigned>(i), seq);
      return ERR_PROTO;
    }
    // The list itself is whole: an event it holds that cannot be applied
    // is set aside, and the rest of the list is still good.
    if (const wchar_t* why = EventRefusal(form, type, status, data.data(), len, path)) {
      // With no `refused` vector, a refused event is simply left out of `events`. The path is
      // moved, so it is not reused for the next event.
      if (refused) refused->push_back(RefusedEvent{sync_id, std::move(path), why});
      continue;
    }
    Event ev;
    // Status is already known to be FS_EXIST or FS_DEL here, so anything other than a deletion is
    // a creation.
    ev.m_type = status != FS_DEL ? Event::EV_CREATE : Event::EV_REMOVE;
    ev.setServerEvent();
    if (type == SFT_DIR) ev.setDir();
    ev.m_syncID = sync_id;
    ev.m_size = size;
    // Swapped in rather than copied; the locals are made fresh for the next event anyway.
    ev.m_hash.swap(hash);
    ev.m_path.swap(path);
    events.push_back(std::move(ev));
  }
  return 0;
}

// One step of a request writer: queues a part of the message, or flushes
// it; `failure` is logged (with `line` and the error's text) when it fails.
struct RequestStep {
  // Returns 0 on success, and any other value is an error code that stops the run.
  std::function<int()> write;
  const wchar_t* failure;
  int line;
};

// Runs the steps in order and returns the first failure, logged; 0 when all
// succeeded.
int WriteSteps(std::initializer_list<RequestStep> steps) {
  // The first failing step ends the run, so nothing after it is queued or flushed, and only that
  // one failure is logged.
  for (const RequestStep& step : steps) {
    const int rc = step.write();
    if (rc != 0) {
      LogErr(step.failure, step.line, rc);
      return rc;
    }
  }
  return 0;
}

// The failure lines of a writer of the basic request.
struct BasicRequestLines {
  const wchar_t* header;
  const wchar_t* session;
  const wchar_t* flush;
};

// The basic request that starts every request: header and SESSION, flushed
// at once.
int WriteHeaderAndSession(Channel& ch, uint8_t cmd, uint16_t payload_len, const qarnstring& session,
                          const BasicRequestLines& lines) {
  // The header is queued, then SESSION, then the flush, each only once the one before succeeded.
  return WriteSteps({
      {[&] { return ProtoWriteHeader(ch, payload_len, cmd); }, lines.header, __LINE__},
      {[&] { return ProtoWriteSection(ch, SPROTO_ID_SESSION, session); }, lines.session, __LINE__},
      {[&] { return ch.FlushWrite(0); }, lines.flush, __LINE__},
  });
}

// A request after the basic request (command `cmd`, flushed on its own): the
// caller's sections, then a flush. The basic request's failure is logged
// with `basic_failure`, the final flush's with `flush_failure`.
int WriteRequest(Channel& ch, uint8_t cmd, const qarnstring& session, const wchar_t* basic_failure,
                 std::initializer_list<RequestStep> sections, const wchar_t* flush_failure) {
  // Three stages, each run only when the one before returned 0. The basic request goes out with
  // payload length 0 and is flushed on its own. A failure there is logged twice: once by
  // ProtoWriteBasicRequest itself and once here with `basic_failure`.
  int rc = WriteSteps({{[&] { return ProtoWriteBasicRequest(ch, cmd, 0, session); }, basic_failure, __LINE__}});
  if (rc == 0) rc = WriteSteps(sections);
  if (rc == 0) rc = WriteSteps({{[&] { return ch.FlushWrite(0); }, flush_failure, __LINE__}});
  return rc;
}

}  // namespace

// Returns 0 with the channel open, ERR_INVAL for an address longer than kAuthInfoIpMax, and ERR_IO
// for any failed open, whose own code shows only in the log.
int ProtoOpenOneShot(Channel& ch, const AuthInfo& auth, const wchar_t* name) {
  if (auth.ip.size() > kAuthInfoIpMax) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-client(%d): %s: Server address '%s' is too long\n",
                   __LINE__, name, Utf8ToWide(auth.ip).c_str());
    return ERR_INVAL;
  }
  // An empty address means the local domain socket; otherwise TCP to ip:port.
  const int rc = auth.ip.empty() ? ch.Open(auth.domain_socket) : ch.Open(auth.ip, auth.port, false);
  if (rc != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                     L"[ERROR] proto-client(%d): %s: Cannot establish connection. %s\n", __LINE__, name,
                     GetErrorString(rc));
    return ERR_IO;
  }
  return 0;
}

namespace {

// Opens a channel of its own for one node operation and closes it when it returns. The code is
// handed back unchanged. ProtoDoNodeOperation logs its own errors, and the warning here adds the
// path.
int OneShotNodeOperation(const AuthInfo& auth, uint64_t base, uint8_t type, uint8_t op, const qarnstring& path,
                         ObjectInfo& info, const wchar_t* name, const wchar_t* failure) {
  Channel ch(kProtoChannelSize);
  int rc = ProtoOpenOneShot(ch, auth, name);
  if (rc != 0) return rc;
  rc = ProtoDoNodeOperation(ch, auth.session, base, type, op, path, info);
  if (rc != 0) {
    Logger::LogMsg(Logger::L_WARNING, kComponent, failure, __LINE__, path.c_str(), GetErrorString(rc));
    return rc;
  }
  return 0;
}

}  // namespace

// The basic request under any command and payload length: header, SESSION, then a flush.
int ProtoWriteBasicRequest(Channel& ch, uint8_t cmd, uint16_t payload_len, const qarnstring& session) {
  return WriteHeaderAndSession(
      ch, cmd, payload_len, session,
      {L"[ERROR] proto-client(%d): WriteBasicRequest: Failed to send header. %s\n",
       L"[ERROR] proto-client(%d): WriteBasicdRequest: Failed to send session info. %s\n",
       L"[ERROR] proto-client(%d): WriteBasicRequest: Failed to send data. %s\n"});
}

// The basic request with the connect command and payload length 0.
int ProtoWriteConnRequest(Channel& ch, const qarnstring& session) {
  return WriteHeaderAndSession(ch, SCMD_REQUEST_CONNECT, 0, session,
                               {L"[ERROR] proto-client(%d): WriteConnRequest: Failed to send header. %s\n",
                                L"[ERROR] proto-client(%d): WriteConnRequest: Failed to send session. %s\n",
                                L"[ERROR] proto-client(%d): WriteConnRequest: Failed to send data. %s\n"});
}

// The same message serves all three stages, so only the line number shows which one failed.
int ProtoWritePullEventRequest(Channel& ch, const qarnstring& session, uint64_t base_sync_id) {
  const wchar_t* const failure = L"[ERROR] proto-client(%d): WritePullEventRequest: %s\n";
  return WriteRequest(ch, SCMD_EVT_PULL, session, failure,
                      {{[&] { return ProtoWriteSection(ch, SPROTO_ID_SID, base_sync_id); }, failure, __LINE__}},
                      failure);
}

// Sections in this order: SID, then PATH, queued after the basic request and flushed together.
int ProtoWriteDownloadRequest(Channel& ch, const qarnstring& session, uint64_t base_sync_id, const qarnstring& path) {
  return WriteRequest(
      ch, SCMD_EVT_SEND, session, L"[ERROR] proto-client(%d): WriteDownloadRequest: Failed to send basic request. %s\n",
      {{[&] { return ProtoWriteSection(ch, SPROTO_ID_SID, base_sync_id); },
        L"[ERROR] proto-client(%d): WriteDownloadRequest: Failed to send download request (sync id). %s\n", __LINE__},
       {[&] { return ProtoWriteSection(ch, SPROTO_ID_PATH, path); },
        L"[ERROR] proto-client(%d): WriteDownloadRequest: Failed to send download request (path). %s\n", __LINE__}},
      L"[ERROR] proto-client(%d): WriteDownloadRequest: Failed to send data. %s\n");
}

// Sections in this order: SID, FILETYPE, FILEOP, PATH. ProtoDoNodeOperation expects an
// SCMD_EVT_RECV response to this request.
int ProtoWriteUploadRequest(Channel& ch, const qarnstring& session, uint64_t base_sync_id, uint8_t type, uint8_t op,
                            const qarnstring& path) {
  return WriteRequest(
      ch, SCMD_EVT_RECV, session, L"[ERROR] proto-client(%d): WriteUploadRequest: Failed to send basic request. %s\n",
      {{[&] { return ProtoWriteSection(ch, SPROTO_ID_SID, base_sync_id); },
        L"[ERROR] proto-client(%d): WriteUploadRequest: Failed to send upload request (sync id). %s\n", __LINE__},
       {[&] { return ProtoWriteSection(ch, SPROTO_ID_FILETYPE, type); },
        L"[ERROR] proto-client(%d): WriteUploadRequest: Failed to send upload request (file type). %s\n", __LINE__},
       {[&] { return ProtoWriteSection(ch, SPROTO_ID_FILEOP, op); },
        L"[ERROR] proto-client(%d): WriteUploadRequest: Failed to send upload request (file op). %s\n", __LINE__},
       {[&] { return ProtoWriteSection(ch, SPROTO_ID_PATH, path); },
        L"[ERROR] proto-client(%d): WriteUploadRequest: Failed to send upload request (file path). %s\n", __LINE__}},
      L"[ERROR] proto-client(%d): WriteUploadRequest: Failed to send data. %s\n");
}

// Reads the header, checks that it answers `expected_cmd`, then reads the RES byte into *result.
// It returns 0 even when that result is a refusal: callers map it with ProtoResp2ErrorCode. The
// header's version is read but not checked.
int ProtoReadResponse(Channel& ch, uint8_t expected_cmd, int* result) {
  uint16_t payload_len = 0;
  uint8_t cmd = 0, version = 0;
  // Taken before NoteFirstAnswer records this answer, so that it describes the state before this
  // header.
  const bool first = ch.AwaitingFirstAnswer();
  int rc = ProtoReadHeader(ch, &payload_len, &cmd, &version);
  // The first answer on a connection tells whether a sync server is there.
  if (rc != ERR_INT) ch.NoteFirstAnswer(rc);
  if (rc == ERR_INT) {
    // Cut short on purpose (a newer edit, a stop): the caller tells the outcome.
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-client(%d): ReadResponse: interrupted\n", __LINE__);
    return rc;
  }
  if (rc != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                     L"[ERROR] proto-client(%d): ReadResponse: Bad header\n", __LINE__);
    // No sync server answers at that address: to the callers, one that
    // cannot be reached (retried, reported once it lasts), not a broken
    // exchange with a server.
    if (first && rc == ERR_PROTO) return ERR_IO;
    return rc;
  }
  if (cmd != expected_cmd) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] proto-client(%d): ReadResponse: Bad response. Expect command (%d) but got (%d)\n",
                   __LINE__, static_cast<int>(expected_cmd), static_cast<int>(cmd));
    return ERR_PROTO;
  }
  uint8_t res = 0;
  // ProtoReadSection reports failure as a negative value; any other value counts as read.
  if ((rc = ProtoReadSection(ch, SPROTO_ID_RES, &res)) < 0) {
    LogErr(L"[ERROR] proto-client(%d): ReadResponse: Bad section [%s]\n", __LINE__, rc);
    return rc;
  }
  *result = res;
  return 0;
}

// Several protocol results collapse into one code: ERR and INVALID give ERR_SERVER, and CLIENTERR,
// SESSIONERR and USERDISABLED give ERR_AUTH. A result not listed gives ERR_SYS.
int ProtoResp2ErrorCode(int result) {
  switch (result) {
    case SPROTO_RES_OK: return ERR_OK;
    case SPROTO_RES_ERR:
    case SPROTO_RES_INVALID: return ERR_SERVER;
    case SPROTO_RES_USRERR: return ERR_USER;
    case SPROTO_RES_PASSERR: return ERR_PASSWORD;
    case SPROTO_RES_CLIENTERR:
    case SPROTO_RES_SESSIONERR:
    case SPROTO_RES_USERDISABLED: return ERR_AUTH;
    case SPROTO_RES_IDERR: return ERR_PROTO;
    case SPROTO_RES_CONFLICT: return ERR_CONFLICT;
    case SPROTO_RES_UPGRADE: return ERR_VERSION;
    case SPROTO_RES_NOENT: return ERR_NOENT;
    case SPROTO_RES_TVMDISABLED: return ERR_TVMDISABLE;
    case SPROTO_RES_QUOTA: return ERR_QUOTA;
    case SPROTO_RES_DISKFULL: return ERR_DISKFULL;
    default: return ERR_SYS;
  }
}

// On OK, the ALIVE section follows and its read's code is returned. On a refusal, *alive is set to
// 0 and the mapped code is returned, logged only as a notice. When the response itself cannot be
// read, *alive is left as it was.
int ProtoReadConnResponse(Channel& ch, uint32_t* alive) {
  int result = 0;
  int rc = ProtoReadResponse(ch, SCMD_REQUEST_CONNECT, &result);
  if (rc != 0) {
    LogErr(L"[ERROR] proto-client(%d): ReadConnResponse: Failed to read response. %s\n", __LINE__, rc);
    return rc;
  }
  if (result == SPROTO_RES_OK) {
    rc = ProtoReadSection(ch, SPROTO_ID_ALIVE, alive);
    if (rc < 0) LogErr(L"[ERROR] proto-client(%d): ReadConnResponse: Failed to read alive value. %s\n", __LINE__, rc);
    return rc;
  }
  rc = ProtoResp2ErrorCode(result);
  LogCode(Logger::L_NOTICE, kComponent, L"[NOTE] proto-client(%d): ReadConnResponse: Server responce: %s\n", __LINE__,
          rc);
  *alive = 0;
  return rc;
}

// Sections in order: SID, FILETYPE, FILESTATUS, FILETIME, path, FILEUPDATER, and for a file only
// FILESIZE and FILEHASH. Everything is read into locals, and `info` is written only after all
// reads succeed, so a failure leaves it as it was.
int ProtoReadObjectInfo(Channel& ch, ObjectInfo& info) {
  uint64_t sync_id = 0, size = 0;
  uint8_t type = 0, status = 0;
  uint32_t mtime = 0;
  qarnstring path, updator, hash;
  int rc;
  if ((rc = ProtoReadSection(ch, SPROTO_ID_SID, &sync_id)) < 0) {
    LogErr(L"[ERROR] proto-client(%d): ReadEventInfo: Bad file sid. %s\n", __LINE__, rc);
    return rc;
  }
  if ((rc = ProtoReadSection(ch, SPROTO_ID_FILETYPE, &type)) < 0) {
    LogErr(L"[ERROR] proto-client(%d): ReadEventInfo: Bad file type. %s\n", __LINE__, rc);
    return rc;
  }
  if ((rc = ProtoReadSection(ch, SPROTO_ID_FILESTATUS, &status)) < 0) {
    LogErr(L"[ERROR] proto-client(%d): ReadEventInfo: Bad file status. %s\n", __LINE__, rc);
    return rc;
  }
  if ((rc = ProtoReadSection(ch, SPROTO_ID_FILETIME, &mtime)) < 0) {
    LogErr(L"[ERROR] proto-client(%d): ReadEventInfo: Bad file time. %s\n", __LINE__, rc);
    return rc;
  }
  if ((rc = ProtoReadPath(ch, path)) < 0) {
    LogErr(L"[ERROR] proto-client(%d): ReadEventInfo: Bad file path. %s\n", __LINE__, rc);
    return rc;
  }
  if ((rc = ProtoReadSection(ch, SPROTO_ID_FILEUPDATER, updator)) < 0) {
    LogErr(L"[ERROR] proto-client(%d): ReadEventInfo: Bad file updator. %s\n", __LINE__, rc);
    return rc;
  }
  // A directory carries no size or hash, so its metadata gets size 0 and an empty hash.
  if (type == SFT_FILE) {
    if ((rc = ProtoReadSection(ch, SPROTO_ID_FILESIZE, &size)) < 0) {
      LogErr(L"[ERROR] proto-client(%d): ReadEventInfo: Bad file size. %s\n", __LINE__, rc);
      return rc;
    }
    if ((rc = ProtoReadSection(ch, SPROTO_ID_FILEHASH, hash)) < 0) {
      LogErr(L"[ERROR] proto-client(%d): ReadEventInfo: Bad file hash. %s\n", __LINE__, rc);
      return rc;
    }
  }
  info.sync_id = sync_id;
  info.type = type;
  info.status = status;
  info.path.swap(path);
  info.updator.swap(updator);
  info.metadata.mtime = mtime;
  info.metadata.size = size;
  info.metadata.hash.swap(hash);
  return 0;
}

// The list without file metadata, whose paths must not begin with "/".
int ProtoReadEvents(Channel& ch, uint64_t* to_id, EventVector& events, RefusedVector* refused) {
  return ReadEventList(ch, to_id, events, refused, kEventsV1);
}

// The list with size and hash for existing files, whose paths must begin with "/".
int ProtoReadEventsV3(Channel& ch, uint64_t* to_id, EventVector& events, RefusedVector* refused) {
  return ReadEventList(ch, to_id, events, refused, kEventsV3);
}

// Sends an upload request and reads its SCMD_EVT_RECV answer. *answered, pointed at a local when
// null, becomes true only once the server's answer has been read in full, refusals included. A
// send or read failure leaves it false.
int ProtoDoNodeOperation(Channel& ch, const qarnstring& session, uint64_t base_sync_id, uint8_t type, uint8_t op,
                         const qarnstring& path, ObjectInfo& info, bool* answered) {
  bool whole = false;
  if (answered == nullptr) answered = &whole;
  *answered = false;
  int rc = ProtoWriteUploadRequest(ch, session, base_sync_id, type, op, path);
  if (rc != 0) {
    LogErr(L"[ERROR] proto-client(%d): DoNodeOperation: Failed to send upload request. %s\n", __LINE__, rc);
    return rc;
  }
  int result = 0;
  if ((rc = ProtoReadResponse(ch, SCMD_EVT_RECV, &result)) != 0) {
    LogErr(L"[ERROR] proto-client(%d): DoNodeOperation: Bad response code. %s\n", __LINE__, rc);
    return rc;
  }
  if (result == SPROTO_RES_OK) {
    // An OK answer to a deletion carries no object info, so `info` is left untouched.
    if (op == FOP_DEL) {
      *answered = true;
      return 0;
    }
    // For any other operation the object's info follows the OK, and the answer counts as whole
    // only when it is read.
    if ((rc = ProtoReadObjectInfo(ch, info)) != 0) {
      LogErr(L"[ERROR] proto-client(%d): DoNodeOperation: Bad events code. %s\n", __LINE__, rc);
    } else {
      *answered = true;
    }
    return rc;
  }
  *answered = true;
  rc = ProtoResp2ErrorCode(result);
  // A newer version on the server is no error: the caller keeps the local
  // file as a conflict copy. Nor is a removal that finds its entry gone
  // already: the caller counts it done.
  const bool gone = rc == ERR_NOENT && op == FOP_DEL;
  if (rc != ERR_CONFLICT && !gone) {
    LogErr(L"[ERROR] proto-client(%d): DoNodeOperation: Bad response: %s\n", __LINE__, rc);
  }
  if (rc == ERR_CONFLICT) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] proto-client(%d): DoNodeOperation: Conflict on %s.\n",
                   __LINE__, path.c_str());
  }
  if (gone) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] proto-client(%d): DoNodeOperation: %s is gone already.\n",
                   __LINE__, path.c_str());
  }
  return rc;
}

int TMAPIRemoveFile(const AuthInfo& auth, uint64_t base_sync_id, const qarnstring& path, ObjectInfo& info) {
  return OneShotNodeOperation(auth, base_sync_id, SFT_FILE, FOP_DEL, path, info, L"RemoveFile",
                              L"[WARNING] proto-client(%d): RemoveFile: Failed to remove file '%s'. %s\n");
}

int TMAPIRemoveDirectory(const AuthInfo& auth, uint64_t base_sync_id, const qarnstring& path, ObjectInfo& info) {
  return OneShotNodeOperation(auth, base_sync_id, SFT_DIR, FOP_DEL, path, info, L"RemoveDirectory",
                              L"[WARNING] proto-client(%d): RemoveDirectory: Failed to remove directory '%s'. %s\n");
}

int TMAPICreateDirectory(const AuthInfo& auth, uint64_t base_sync_id, const qarnstring& path, ObjectInfo& info) {
  return OneShotNodeOperation(auth, base_sync_id, SFT_DIR, FOP_CREATE, path, info, L"CreateDirectory",
                              L"[WARNING] proto-client(%d): CreateDirectory: Failed to create directory '%s'. %s\n");
}

// Opens a channel of its own, sends a pull from `base_sync_id`, and reads the event list.
int TMAPIPullEvent(const AuthInfo& auth, uint64_t base_sync_id, uint64_t* to_id, EventVector& events,
                   RefusedVector* refused) {
  Channel ch(kProtoChannelSize);
  int rc = ProtoOpenOneShot(ch, auth, L"PullEvent");
  if (rc != 0) return rc;
  if ((rc = ProtoWritePullEventRequest(ch, auth.session, base_sync_id)) != 0) {
    LogErr(L"[ERROR] proto-client(%d): PullEvent: Cannot send request. %s\n", __LINE__, rc);
    return rc;
  }
  int result = 0;
  if ((rc = ProtoReadResponse(ch, SCMD_EVT_PULL, &result)) != 0) {
    LogErr(L"[ERROR] proto-client(%d): PullEvent: Bad response code. %s\n", __LINE__, rc);
    return rc;
  }
  // A refusal has no list after it; the mapped code is returned.
  if (result != SPROTO_RES_OK) {
    rc = ProtoResp2ErrorCode(result);
    LogErr(L"[ERROR] proto-client(%d): PullEvent: Bad response: %s.\n", __LINE__, rc);
    return rc;
  }
  if ((rc = ProtoReadEvents(ch, to_id, events, refused)) != 0) {
    LogErr(L"[ERROR] proto-client(%d): PullEvent: Bad events code. %s\n", __LINE__, rc);
    // Clears the whole vectors, including anything they held before the call, so a failed pull
    // never leaves a partial list behind.
    events.clear();
    if (refused) refused->clear();
    return rc;
  }
  return 0;
}

// Needs no session: only a header with the test command and payload length 0 is sent. The abort
// flag is handed to the channel before it opens. Any failed open becomes ERR_IO.
int TMAPITestConnection(const std::string& ip, int port, int* version, qarnstring& serial, qarnstring& server_id,
                        int* abort_flag) {
  Channel ch(kProtoChannelSize);
  ch.SetFlag(abort_flag);
  if (ch.Open(ip, port, false) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-client(%d): Failed to connect to the server.\n",
                   __LINE__);
    return ERR_IO;
  }
  int rc = ProtoWriteHeader(ch, 0, SCMD_TEST_CONN);
  // The header is only queued until this flush sends it.
  if (rc == 0) rc = ch.FlushWrite(0);
  if (rc != 0) {
    LogErr(L"[ERROR] proto-client(%d): TestConnection: %s\n", __LINE__, rc);
    return rc;
  }
  return ProtoReadTestConnResponse(ch, version, serial, server_id);
}

// Reads the response, then PROTO_VERSION, SERIAL_NUMBER and SERVER_ID in that order.
int ProtoReadTestConnResponse(Channel& ch, int* version, qarnstring& serial, qarnstring& server_id) {
  int result = 0;
  int rc = ProtoReadResponse(ch, SCMD_TEST_CONN, &result);
  // A refusal returns its mapped code before any section is read, leaving *version, `serial` and
  // `server_id` as they were.
  if (rc == 0 && result != SPROTO_RES_OK) return ProtoResp2ErrorCode(result);
  uint8_t server_version = 0;
  if (rc == 0) rc = ProtoReadSection(ch, SPROTO_ID_PROTO_VERSION, &server_version);
  if (rc >= 0) rc = ProtoReadSection(ch, SPROTO_ID_SERIAL_NUMBER, serial);
  if (rc >= 0) rc = ProtoReadSection(ch, SPROTO_ID_SERVER_ID, server_id);
  // On a failed section read, sections read before it may already have filled `serial`, but
  // *version is set only after all three succeed.
  if (rc < 0) {
    LogErr(L"[ERROR] proto-client(%d): TestConnection: %s\n", __LINE__, rc);
    return rc;
  }
  *version = server_version;
  return 0;
}
