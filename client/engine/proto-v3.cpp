// Protocol-3 messages and the exchanges built from them.

#include "proto-v3.h"

#include <utility>

#include "channel.h"
#include "error-code.h"
#include "file-op.h"
#include "log.h"

namespace {

const wchar_t* const kComponent = L"worker_debug";

// The daemon's temporary files live in this folder at the top of the
// synchronised folder; nothing the server names may land there.
const qarnchar kWorkingDir[] = L".QarnivelWorkingDirectory";

// The blocks an upload can carry after the acknowledgement.
constexpr uint32_t kSendableBlocks = BLK_FILE | BLK_MAC_ATTR;
// The blocks an acknowledgement may name: those plus the common attributes,
// which travel in the request itself.
constexpr uint32_t kAckableBlocks = kSendableBlocks | BLK_COMMON_ATTR;

// Logs a failing step (`format` takes the source line and the error text)
// and hands its code on. A server that went away in the middle is named
// elsewhere: the line is then a note.
int Fail(const wchar_t* format, int line, int rc) {
  // format must take a %d for the line and then a %s for the error text, in that order. The code
  // comes back unchanged, so callers can write return Fail(...).
  Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, format, line, GetErrorString(rc));
  return rc;
}

// The same for a whole exchange: the worker's number comes after the line.
int WorkerFail(const wchar_t* format, int line, int task_id, int rc) {
  Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, format, line, task_id, GetErrorString(rc));
  return rc;
}

// Section readers return the bytes they took; the message readers only care
// whether they failed.
int Step(int rc) { return rc < 0 ? rc : 0; }

bool InWorkingDir(const qarnstring& path) {
  // The array's element count, less its terminating null.
  static const size_t kLen = sizeof(kWorkingDir) / sizeof(kWorkingDir[0]) - 1;
  // One leading slash is skipped, and the name must be the whole first component. Example:
  // '/.QarnivelWorkingDirectory/a' and '.QarnivelWorkingDirectory' match, but
  // '.QarnivelWorkingDirectoryX' and 'a/.QarnivelWorkingDirectory' do not. The character after the
  // name is read only when compare found the whole name, so the index stays inside the string.
  const size_t start = !path.empty() && path[0] == L'/' ? 1 : 0;
  return path.compare(start, kLen, kWorkingDir) == 0 && (path.size() == start + kLen || path[start + kLen] == L'/');
}

// The object id of a response: SID and a checked PATH (ProtoReadPath), which
// must not lie in the working directory either. `obj` is untouched on failure.
int ReadServerObjectId(Channel& ch, ObjectID& obj, const wchar_t* function) {
  ObjectID read;
  const int rc = ProtoReadObjectId(ch, read);
  if (rc != 0) return rc;
  if (InWorkingDir(read.path)) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker-v3(%d): %s: refused path '%s' in the working directory.\n",
                   __LINE__, function, read.path.c_str());
    // Treated as a protocol error, which ErrorPolicyV3 counts as a failure of the event's own
    // (FailsOneEventOnly).
    return ERR_PROTO;
  }
  obj = std::move(read);
  return 0;
}

// Reserves `tmpfile` and receives a content transfer into it, its kind byte
// into `*kind`.
int ReceiveIntoTempFile(Channel& ch, TempFile& tmpfile, uint8_t* kind, const wchar_t* recv_failure) {
  // ProtoReadFile writes to tmpfile.getPath(), so the reservation must succeed first. Its failure
  // is a local ERR_SYS, logged here rather than through Fail.
  if (tmpfile.create() != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker-v3(%d): DownloadResponse: failed to create tmpfile.\n",
                   __LINE__);
    return ERR_SYS;
  }
  const int rc = ProtoReadFile(ch, kind, tmpfile.getPath());
  return rc != 0 ? Fail(recv_failure, __LINE__, rc) : 0;
}

// A whole file must arrive with the size its description announced; a delta
// has a length of its own.
int CheckWholeFileSize(const FileBlock& file) {
  // Example: 1000 bytes announced but 998 received gives ERR_PROTO. A failed status or a missing
  // temporary file is ERR_SYS instead.
  if (file.isDelta()) return 0;
  FILE_INFO info;
  if (FSStat(file.getTempPath(), info) != 0 || !info.isExist) return ERR_SYS;
  if (info.size == file.desc.size) return 0;
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 L"[ERROR] worker-v3(%d): DownloadResponse: file data of %llu bytes, but %llu announced.\n", __LINE__,
                 static_cast<unsigned long long>(info.size), static_cast<unsigned long long>(file.desc.size));
  return ERR_PROTO;
}

// The content block of a download response: FILESIZE, FILEHASH, transfer.
int ReadDownloadFileBlock(Channel& ch, FileBlock& file) {
  // FILESIZE must come before FILEHASH. A section failure is returned without a log line of its
  // own, unlike a failed transfer, which ReceiveIntoTempFile logs.
  int rc = Step(ProtoReadSection(ch, SPROTO_ID_FILESIZE, &file.desc.size));
  if (rc == 0) rc = Step(ProtoReadSection(ch, SPROTO_ID_FILEHASH, file.desc.hash));
  if (rc != 0) return rc;
  rc = ReceiveIntoTempFile(ch, file.data.tmpfile, &file.desc.type,
                           L"[ERROR] worker-v3(%d): DownloadResponse: failed to recv file data. %s.\n");
  // The size is checked only after the transfer has succeeded, against the size the FILESIZE
  // section announced.
  return rc != 0 ? rc : CheckWholeFileSize(file);
}

// The Mac block of a download response: MACSIZE, MACHASH, transfer.
int ReadDownloadMacBlock(Channel& ch, MacAttributeBlock& mac) {
  int rc = Step(ProtoReadSection(ch, SPROTO_ID_MACSIZE, &mac.desc.size));
  if (rc != 0) return Fail(L"[ERROR] worker-v3(%d): DownloadResponse: failed to recv mac attribute size. %s.\n", __LINE__, rc);
  if ((rc = Step(ProtoReadSection(ch, SPROTO_ID_MACHASH, mac.desc.hash))) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): DownloadResponse: failed to recv mac ea. %s.\n", __LINE__, rc);
  }
  // ReceiveIntoTempFile needs a place for the kind byte; the value read is not used afterwards.
  uint8_t kind = 0;  // always a whole block
  return ReceiveIntoTempFile(ch, mac.data.tmpfile, &kind,
                             L"[ERROR] worker-v3(%d): DownloadResponse: failed to recv mac attr data. %s.\n");
}

}  // namespace

int ProtoWriteUploadRequest(Channel& ch, const UploadRequest& request) {
  // Refused before anything goes out: a folder has no content.
  if (request.new_obj_type == SFT_DIR && (request.data_blocks & BLK_FILE)) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] worker-v3(%d): UploadRequest: uploading directory with file block.\n", __LINE__);
    return ERR_PROTO;
  }
  // Fields go out in this order: basic request, object id, new type, sync blocks, data blocks,
  // then the optional common attributes and the file and Mac descriptions. The content itself is
  // sent only later, by ProtoWriteUploadData, after the acknowledgement.
  int rc = ProtoWriteBasicRequest(ch, SCMD_EVT_RECV, 0, request.session);
  if (rc != 0) return Fail(L"[ERROR] worker-v3(%d): UploadRequest: failed to send basic request. %s.\n", __LINE__, rc);
  if ((rc = ProtoWriteObjectId(ch, request.obj)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): UploadRequest: failed to send base object id. %s.\n", __LINE__, rc);
  }
  if ((rc = ProtoWriteSection(ch, SPROTO_ID_FILETYPE, request.new_obj_type)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): UploadRequest: failed to send new object type. %s.\n", __LINE__, rc);
  }
  if ((rc = ProtoWriteSection(ch, SPROTO_ID_SYNC_BLOCK, request.sync_blocks)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): UploadRequest: failed to send sync blocks. %s.\n", __LINE__, rc);
  }
  if ((rc = ProtoWriteSection(ch, SPROTO_ID_DATA_BLOCK, request.data_blocks)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): UploadRequest: failed to send block description. %s.\n", __LINE__, rc);
  }
  // Each optional part is written only when its bit is set in data_blocks.
  if ((request.data_blocks & BLK_COMMON_ATTR) && (rc = ProtoWriteCommonAttributeBlock(ch, request.common_attr)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): UploadRequest: failed to send modified time. %s.\n", __LINE__, rc);
  }
  if (request.data_blocks & BLK_FILE) {
    const uint8_t kind = request.file.isDelta() ? 1 : 0;
    // The kind sent here (1 for a delta, 0 for a whole file) is the same value
    // ProtoWriteUploadData puts before the content. A failure in these sections, or in the Mac
    // sections below, returns without a log line.
    if ((rc = ProtoWriteSection(ch, SPROTO_ID_DELTATYPE, kind)) != 0 ||
        (rc = ProtoWriteSection(ch, SPROTO_ID_FILESIZE, request.file.desc.size)) != 0 ||
        (rc = ProtoWriteSection(ch, SPROTO_ID_FILEHASH, request.file.desc.hash)) != 0) {
      return rc;
    }
  }
  if (request.data_blocks & BLK_MAC_ATTR) {
    if ((rc = ProtoWriteSection(ch, SPROTO_ID_MACSIZE, request.mac_attr.desc.size)) != 0 ||
        (rc = ProtoWriteSection(ch, SPROTO_ID_MACHASH, request.mac_attr.desc.hash)) != 0) {
      return rc;
    }
  }
  if ((rc = ch.FlushWrite(0)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): UploadRequest: failed to send data. %s.\n", __LINE__, rc);
  }
  return 0;
}

int ProtoReadUploadAck(Channel& ch, uint32_t* ack) {
  // The acknowledgement is a block mask read from a DATA_BLOCK section. A nonzero byte count from
  // the reader becomes 0 through Step.
  const int rc = Step(ProtoReadSection(ch, SPROTO_ID_DATA_BLOCK, ack));
  return rc != 0 ? Fail(L"[ERROR] worker-v3(%d): ReadUploadAck: failed to recv ack block. %s.\n", __LINE__, rc) : 0;
}

int ProtoWriteUploadData(Channel& ch, const UploadRequest& request) {
  int rc;
  // Only the blocks left in data_blocks are sent: the file first, then the Mac attributes.
  // In-memory content goes out as bytes; otherwise it is sent from the temporary file.
  const uint8_t kind = request.file.isDelta() ? 1 : 0;
  if ((request.data_blocks & BLK_FILE) &&
      (rc = request.file.data.in_memory ? ProtoWriteBytes(ch, kind, request.file.data.memory)
                                        : ProtoWriteFile(ch, kind, request.file.getTempPath())) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): UploadData: failed to send file data. %s.\n", __LINE__, rc);
  }
  // Mac attribute data is always sent with kind 0, as a whole block.
  if ((request.data_blocks & BLK_MAC_ATTR) && (rc = ProtoWriteFile(ch, 0, request.mac_attr.getTempPath())) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): UploadData: failed to send Mac EA data. %s.\n", __LINE__, rc);
  }
  if ((rc = ch.FlushWrite(0)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): UploadData: failed to send data. %s.\n", __LINE__, rc);
  }
  return 0;
}

int ProtoReadUploadResponse(Channel& ch, UploadResponse& response) {
  // Only an OK answer carries an object id and common attributes. Every answer ends with the alive
  // section, so the method returns 0 for any code it could parse, logged or not, and leaves the
  // code to the caller.
  int rc = ProtoReadResponse(ch, SCMD_EVT_RECV, &response.code);
  if (rc != 0) return Fail(L"[ERROR] worker-v3(%d): UploadResponse: failed to recv response code. %s.\n", __LINE__, rc);
  if (response.code == SPROTO_RES_OK) {
    if ((rc = ReadServerObjectId(ch, response.obj, L"UploadResponse")) != 0) {
      return Fail(L"[ERROR] worker-v3(%d): UploadResponse: failed to recv response object id. %s.\n", __LINE__, rc);
    }
    if ((rc = ProtoReadCommonAttributeBlock(ch, response.common_attr)) != 0) {
      return Fail(L"[ERROR] worker-v3(%d): UploadResponse: failed to recv common attribute. %s.\n", __LINE__, rc);
    }
  } else if (response.code == SPROTO_RES_CONFLICT || response.code == SPROTO_RES_NOENT ||
             response.code == SPROTO_RES_WAIT) {
    // Answers of the ordinary course (a newer version on the server, which a
    // conflict copy settles; a file gone meanwhile; wait for the pull): the
    // upload names what it does about them.
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] worker-v3(%d): UploadResponse: erroneous response code %d.\n",
                   __LINE__, response.code);
  } else {
    // Any other code is logged as an error, yet the alive section is still read and 0 is returned.
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] worker-v3(%d): UploadResponse: erroneous response code %d.\n",
                   __LINE__, response.code);
  }
  if ((rc = Step(ProtoReadSection(ch, SPROTO_ID_ALIVE, &response.alive))) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): UploadResponse: failed to recv channel alive. %s.\n", __LINE__, rc);
  }
  return 0;
}

int ProtoWriteDownloadRequest(Channel& ch, const DownloadRequest& request) {
  // A download request carries only the object id and the wanted sync blocks. The content comes
  // back in the response.
  int rc = ProtoWriteBasicRequest(ch, SCMD_EVT_SEND, 0, request.session);
  if (rc != 0) return Fail(L"[ERROR] worker-v3(%d): DownloadRequest: failed to send basic request. %s.\n", __LINE__, rc);
  if ((rc = ProtoWriteObjectId(ch, request.obj)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): DownloadRequest: failed to send object id. %s.\n", __LINE__, rc);
  }
  if ((rc = ProtoWriteSection(ch, SPROTO_ID_SYNC_BLOCK, request.sync_blocks)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): DownloadRequest: failed to send request blocks. %s.\n", __LINE__, rc);
  }
  if ((rc = ch.FlushWrite(0)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): DownloadRequest: failed to send data. %s.\n", __LINE__, rc);
  }
  return 0;
}

int ProtoReadDownloadResponse(Channel& ch, DownloadResponse& response) {
  // After the code, an OK response carries its sections in a fixed order: object id, type, data
  // block mask, then common attributes, file and Mac attributes, each read only when its bit is
  // set.
  int rc = ProtoReadResponse(ch, SCMD_EVT_SEND, &response.code);
  if (rc != 0) return Fail(L"[ERROR] worker-v3(%d): DownloadResponse: failed to recv response code. %s.\n", __LINE__, rc);
  if (response.code == SPROTO_RES_OK) {
    if ((rc = ReadServerObjectId(ch, response.obj, L"DownloadResponse")) != 0) {
      return Fail(L"[ERROR] worker-v3(%d): DownloadResponse: failed to recv object id. %s.\n", __LINE__, rc);
    }
    if ((rc = Step(ProtoReadSection(ch, SPROTO_ID_FILETYPE, &response.new_obj_type))) != 0) {
      return Fail(L"[ERROR] worker-v3(%d): DownloadResponse: failed to recv object description. %s.\n", __LINE__, rc);
    }
    if ((rc = Step(ProtoReadSection(ch, SPROTO_ID_DATA_BLOCK, &response.data_blocks))) != 0) {
      return Fail(L"[ERROR] worker-v3(%d): DownloadResponse: failed to recv block description. %s.\n", __LINE__, rc);
    }
    if ((response.data_blocks & BLK_COMMON_ATTR) &&
        (rc = ProtoReadCommonAttributeBlock(ch, response.common_attr)) != 0) {
      return Fail(L"[ERROR] worker-v3(%d): DownloadResponse: failed to recv common attribute. %s.\n", __LINE__, rc);
    }
    if (response.data_blocks & BLK_FILE) {
      // A folder that comes with a file block is refused before any content is read.
      if (response.new_obj_type == SFT_DIR) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       L"[ERROR] worker-v3(%d): DownloadResponse: receiving directory with file data.\n", __LINE__);
        return ERR_PROTO;
      }
      // The block readers log their transfer failures themselves, so their codes are returned here
      // without a further line.
      if ((rc = ReadDownloadFileBlock(ch, response.file)) != 0) return rc;
    }
    if ((response.data_blocks & BLK_MAC_ATTR) && (rc = ReadDownloadMacBlock(ch, response.mac_attr)) != 0) return rc;
  }
  // alive is read for every response code, OK or not, just as after an upload.
  if ((rc = Step(ProtoReadSection(ch, SPROTO_ID_ALIVE, &response.alive))) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): DownloadResponse: failed to recv channel alive. %s. \n", __LINE__, rc);
  }
  return 0;
}

int ProtoWriteRemoveRequest(Channel& ch, const RemoveRequest& request) {
  int rc = ProtoWriteBasicRequest(ch, SCMD_EVT_REMOVE, 0, request.session);
  if (rc != 0) return Fail(L"[ERROR] worker-v3(%d): RemoveRequest: failed to send basic request. %s.\n", __LINE__, rc);
  if ((rc = ProtoWriteObjectId(ch, request.obj)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): RemoveRequest: failed to send object id. %s.\n", __LINE__, rc);
  }
  if ((rc = ch.FlushWrite(0)) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): RemoveRequest: failed to send data. %s.\n", __LINE__, rc);
  }
  return 0;
}

int ProtoReadRemoveResponse(Channel& ch, RemoveResponse& response) {
  // A remove response holds only the code and alive. A non-OK code still returns 0.
  int rc = ProtoReadResponse(ch, SCMD_EVT_REMOVE, &response.code);
  if (rc != 0) return Fail(L"[ERROR] worker-v3(%d): RemoveResponse: failed to recv response code. %s.\n", __LINE__, rc);
  if ((rc = Step(ProtoReadSection(ch, SPROTO_ID_ALIVE, &response.alive))) != 0) {
    return Fail(L"[ERROR] worker-v3(%d): RemoveResponse: failed to recv channel alive. %s.\n", __LINE__, rc);
  }
  return 0;
}

int ProtoUploadObject(Channel& ch, UploadContext& context, int task_id) {
  UploadRequest& request = context.request;
  // alive is cleared first, so a failed exchange leaves it 0 rather than a value left over from an
  // earlier exchange with the same context.
  context.response.alive = 0;
  int rc = ProtoWriteUploadRequest(ch, request);
  if (rc != 0) {
    return WorkerFail(L"[ERROR] worker-v3(%d): Worker (%d): failed to send upload request. %s\n", __LINE__, task_id, rc);
  }
  // A short limit (30) for the acknowledgement. It is raised to 600 below only when content was
  // actually sent.
  ch.SetTimeout(30);
  uint32_t ack = 0;
  if ((rc = ProtoReadUploadAck(ch, &ack)) != 0) {
    return WorkerFail(L"[ERROR] worker-v3(%d): Worker (%d): failed to recv block description (server). %s\n", __LINE__,
                      task_id, rc);
  }
  // An ack of 0 skips the data step and goes straight to the response.
  if (ack != 0) {
    // Only a block this request described has content ready to send.
    if ((ack & ~(request.data_blocks & kAckableBlocks)) != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] worker-v3(%d): Worker (%d): server asked for blocks %u, but the request described %u.\n",
                     __LINE__, task_id, static_cast<unsigned>(ack), static_cast<unsigned>(request.data_blocks));
      return ERR_PROTO;
    }
    // The request is narrowed to the ack so that only the asked blocks are sent. Since request is
    // a reference, this also changes context.request for the caller.
    request.data_blocks = ack;
    if ((rc = ProtoWriteUploadData(ch, request)) != 0) {
      return WorkerFail(L"[ERROR] worker-v3(%d): Worker (%d): failed to send upload data. %s.\n", __LINE__, task_id, rc);
    }
    // Storing a big file may take the server long.
    ch.SetTimeout(600);
  }
  if ((rc = ProtoReadUploadResponse(ch, context.response)) != 0) {
    return WorkerFail(L"[ERROR] worker-v3(%d): Worker (%d): UploadObject: failed to recv response. %s.\n", __LINE__,
                      task_id, rc);
  }
  return 0;
}

int ProtoDownloadObject(Channel& ch, DownloadContext& context, int task_id) {
  // Cleared for the same reason as in ProtoUploadObject.
  context.response.alive = 0;
  int rc = ProtoWriteDownloadRequest(ch, context.request);
  if (rc != 0) {
    return WorkerFail(L"[ERROR] worker-v3(%d): Worker (%d): Failed to send download request. %s\n", __LINE__, task_id,
                      rc);
  }
  if ((rc = ProtoReadDownloadResponse(ch, context.response)) != 0) {
    return WorkerFail(L"[ERROR] worker-v3(%d): Worker (%d): failed to recv download response. %s\n", __LINE__,
                      task_id, rc);
  }
  return 0;
}

int ProtoRemoveObject(Channel& ch, RemoveContext& context, int task_id) {
  // Cleared for the same reason as in ProtoUploadObject.
  context.response.alive = 0;
  int rc = ProtoWriteRemoveRequest(ch, context.request);
  if (rc != 0) {
    return WorkerFail(L"[ERROR] worker-v3(%d): Worker (%d): RemoveObject: failed to send remove request. %s.\n",
                      __LINE__, task_id, rc);
  }
  if ((rc = ProtoReadRemoveResponse(ch, context.response)) != 0) {
    return WorkerFail(L"[ERROR] worker-v3(%d): Worker (%d): RemoveObject: failed to recv remove response. %s.\n",
                      __LINE__, task_id, rc);
  }
  return 0;
}
