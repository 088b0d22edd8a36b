#ifndef QARN_ENGINE_PROTO_V3_H
#define QARN_ENGINE_PROTO_V3_H

#include <cstdint>

#include "channel.h"
#include "proto-client.h"
#include "proto-common.h"
#include "qarn-types.h"
#include "utility.h"

// The protocol-3 exchanges of one object: upload (EVT_RECV 7), download
// (EVT_SEND 9) and removal (EVT_REMOVE 15), on a kept-alive channel that a
// connection request (REQUEST_CONNECT 14) opened. Content is described as a
// set of blocks (BlockDescription bits): the file content (a whole file or an
// rsync delta), the common attributes (modification time) and the Mac
// attributes. This client always asks for BLK_FILE | BLK_COMMON_ATTR.
//
// Every message starts with the basic request (header and SESSION, flushed at
// once); sections follow in exactly this order:
//
//   upload request   SID PATH FILETYPE SYNC_BLOCK DATA_BLOCK
//                    [FILETIME]                         data_blocks & 2
//                    [DELTATYPE FILESIZE FILEHASH]      data_blocks & 1
//                    [MACSIZE MACHASH]                  data_blocks & 4
//   acknowledgement  DATA_BLOCK alone, no header: the blocks the server wants
//   upload data      [content transfer (kind 1 delta / 0 whole)]  ack & 1
//                    [content transfer of the Mac block, kind 0]  ack & 4
//                    (nothing at all when the ack is 0)
//   upload response  header RES [SID PATH FILETIME]  (RES == OK)  ALIVE
//
//   download request SID(base) PATH SYNC_BLOCK
//   download resp.   header RES [SID PATH FILETYPE DATA_BLOCK
//                                [FILETIME]                       & 2
//                                [FILESIZE FILEHASH transfer]     & 1
//                                [MACSIZE MACHASH transfer]       & 4
//                               ] (RES == OK)  ALIVE
//
//   removal request  SID(recorded) PATH
//   removal response header RES ALIVE
//
//   channel request  (ProtoWriteConnRequest) -> header RES [ALIVE] (RES == OK)
//
// Every function returns 0 or the negative error code of the failing step. A
// result byte other than OK is no failure: it is stored and 0 returned. A
// response's `alive` stays 0 unless the ALIVE section was read, so a broken
// exchange always ends the connection (Connection::Update(0)).
// Paths the server sends are checked (ProtoReadPath): ERR_PROTO for a path
// that would leave the synchronised folder or that lies in its hidden working
// directory (".QarnivelWorkingDirectory" as the first component).

// The content block: the new content as a whole file or as an rsync delta
// against the receiver's basis, held in a temporary file or, when small, in
// memory.
struct FileBlock {
  struct Description {
    uint8_t type = 0;   // 1 delta, 0 whole file
    uint64_t size = 0;  // size of the new content
    qarnstring hash;    // MD4 of the new content, 32 lower-case hex digits
  } desc;
  struct Data {
    TempFile tmpfile;        // in the default temporary folder
    bool in_memory = false;  // sent from `memory` instead (uploads)
    std::string memory;
  } data;

  bool isDelta() const { return desc.type != 0; }
  bool isWholeFile() const { return desc.type == 0; }
  const qarnstring& getTempPath() const { return data.tmpfile.getPath(); }
};

struct MacAttributeBlock {
  struct Description {
    uint64_t size = 0;
    qarnstring hash;
  } desc;
  struct Data {
    TempFile tmpfile;
  } data;

  const qarnstring& getTempPath() const { return data.tmpfile.getPath(); }
};

// Blocks this client never sends nor reads.
struct LinuxAttributeBlock {};
struct WindowsAttributeBlock {};
struct QarnAttributeBlock {};

// The blocks every request of this client asks for.
constexpr uint32_t kSyncBlocks = BLK_FILE | BLK_COMMON_ATTR;

struct UploadRequest {
  qarnstring session;
  ObjectID obj;                // base sync id (0 without a record) and the "/"-rooted path
  uint8_t new_obj_type = SFT_FILE;
  uint32_t sync_blocks = kSyncBlocks;
  uint32_t data_blocks = 0;    // blocks described; after the ack, the blocks wanted
  FileBlock file;
  CommonAttributeBlock common_attr;
  MacAttributeBlock mac_attr;
  LinuxAttributeBlock linux_attr;
  WindowsAttributeBlock win_attr;
  QarnAttributeBlock qarn_attr;
};

struct UploadResponse {
  int code = 0;                // the server's result byte
  ObjectID obj;                // the object as the server stored it
  CommonAttributeBlock common_attr;  // the server's modification time
  uint32_t alive = 0;          // keep-alive seconds; 0 closes the connection
};

struct UploadContext {
  UploadRequest request;
  UploadResponse response;
};

struct DownloadRequest {
  qarnstring session;
  ObjectID obj;                // the client's base sync id and the path
  uint32_t sync_blocks = kSyncBlocks;
};

struct DownloadResponse {
  int code = 0;
  ObjectID obj;                // the server's current version
  uint8_t new_obj_type = SFT_FILE;
  uint32_t data_blocks = 0;    // blocks carried
  CommonAttributeBlock common_attr;
  FileBlock file;
  MacAttributeBlock mac_attr;
  LinuxAttributeBlock linux_attr;
  WindowsAttributeBlock win_attr;
  QarnAttributeBlock qarn_attr;
  uint32_t alive = 0;
};

struct DownloadContext {
  DownloadRequest request;
  DownloadResponse response;
};

struct RemoveRequest {
  qarnstring session;
  ObjectID obj;                // the recorded sync id and the path
};

struct RemoveResponse {
  int code = 0;
  uint32_t alive = 0;
};

struct RemoveContext {
  RemoveRequest request;
  RemoveResponse response;
};

struct RequestChannelContext {
  qarnstring session;
  int response = 0;            // the result byte
  uint32_t alive = 0;          // seconds granted; 0 refused
};

// The message writers and readers. Logged under "worker_debug" with the
// module name "worker-v3".
// A directory with BLK_FILE in `data_blocks` is ERR_PROTO, nothing sent.
int ProtoWriteUploadRequest(Channel& ch, const UploadRequest& request);
int ProtoReadUploadAck(Channel& ch, uint32_t* ack);
// Sends the blocks named by `request.data_blocks` (the acknowledgement).
int ProtoWriteUploadData(Channel& ch, const UploadRequest& request);
int ProtoReadUploadResponse(Channel& ch, UploadResponse& response);
int ProtoWriteDownloadRequest(Channel& ch, const DownloadRequest& request);
// Reserves and fills the response's temporary files. A whole file (kind 0)
// must arrive with the FILESIZE announced, else ERR_PROTO; a delta's length
// is its own. A directory carrying BLK_FILE is ERR_PROTO before any content.
int ProtoReadDownloadResponse(Channel& ch, DownloadResponse& response);
int ProtoWriteRemoveRequest(Channel& ch, const RemoveRequest& request);
int ProtoReadRemoveResponse(Channel& ch, RemoveResponse& response);

// Whole exchanges; `task_id` names the worker in the log. Each sets the
// response's alive to 0 first.
//
// The upload raises the channel's timeout to 30 s for the acknowledgement and
// to 600 s after the data (the server may take long to store a big file);
// the caller sets it back when the exchange ends (the connection lease does).
// An acknowledgement naming a block the request did not describe (or one
// this client never sends) is a protocol error (ERR_PROTO): nothing is sent
// and `data_blocks` keeps the request's value. An acknowledgement of 0 sends
// nothing and keeps `data_blocks` too. The common attributes travel in the
// request itself, so an acknowledged BLK_COMMON_ATTR that was described asks
// for nothing more.
// The channel request, logged as worker `task_id` (link-v3.h has the general form).
int ProtoRequestChannel(Channel& ch, RequestChannelContext& context, int task_id);
int ProtoUploadObject(Channel& ch, UploadContext& context, int task_id);
int ProtoDownloadObject(Channel& ch, DownloadContext& context, int task_id);
int ProtoRemoveObject(Channel& ch, RemoveContext& context, int task_id);

#endif
