#ifndef QARN_PROTO_CLIENT_H
#define QARN_PROTO_CLIENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "channel.h"
#include "event.h"
#include "proto-common.h"
#include "qarn-types.h"

// Client requests and responses shared by the protocol versions, and the
// one-shot operations that open a channel of their own for one exchange.
//
// Request layouts (every request starts with the basic request: header and
// SESSION, flushed at once):
//   connection request  REQUEST_CONNECT(14): SESSION
//   event pull          EVT_PULL(6):  SESSION | SID(last sync id held)
//   download            EVT_SEND(9):  SESSION | SID PATH
//   upload / node op    EVT_RECV(7):  SESSION | SID FILETYPE FILEOP PATH
//   connection test     TEST_CONN(11): header alone
// Every response: header with the request's command, then RES (the server's
// result byte, _SYNC_PROTO_RESPONSE_tag); what follows depends on the
// request and, for a result other than OK, is read by nothing here.
//
// All functions return 0 (or a stated positive count) or a negative error
// code. Paths received from the server are checked (ProtoReadPath): a path
// that would leave the synchronised folder fails with ERR_PROTO, except in
// an event list, which sets such an event aside (ProtoReadEvents). No function
// keeps state; the one-shot operations may run on several threads at once.

typedef enum _SYNC_PROTO_RESPONSE_tag {
  SPROTO_RES_OK = 1,
  SPROTO_RES_ERR = 2,
  SPROTO_RES_INVALID = 3,
  SPROTO_RES_USRERR = 4,
  SPROTO_RES_PASSERR = 5,
  SPROTO_RES_CLIENTERR = 6,
  SPROTO_RES_SESSIONERR = 7,
  SPROTO_RES_IDERR = 8,
  SPROTO_RES_CONFLICT = 9,
  SPROTO_RES_UPGRADE = 10,
  SPROTO_RES_NOENT = 11,
  SPROTO_RES_USERDISABLED = 12,
  SPROTO_RES_TVMDISABLED = 13,
  SPROTO_RES_QUOTA = 14,
  SPROTO_RES_DISKFULL = 15,
  SPROTO_RES_UPTODATE = 16,  // protocol 3 only
  SPROTO_RES_WAIT = 17,      // protocol 3 only
} SYNC_PROTO_RESPONSE;

// The description of one server object.
// On the wire: SID FILETYPE FILESTATUS FILETIME PATH FILEUPDATER, and for a
// file (type SFT_FILE) FILESIZE FILEHASH.
struct ObjectInfo {
  uint64_t sync_id = 0;
  uint8_t type = SFT_FILE;
  uint8_t status = FS_DEL;
  qarnstring path;
  qarnstring updator;
  qarnstring macHash;  // the readers here leave it untouched
  ObjectMetadata metadata;

  bool isFile() const { return type == SFT_FILE; }
};

// The parameters of a one-shot operation. With an empty `ip` the local
// socket form is used, which opens nothing, so the exchange fails with ERR_IO.
struct AuthInfo {
  std::string domain_socket;
  std::string ip;  // dotted IPv4; at most kAuthInfoIpMax characters
  int port = 0;
  qarnstring session;
};

// The longest address a one-shot exchange accepts (its field held 24 bytes
// with the terminator); a longer one fails with ERR_INVAL.
constexpr size_t kAuthInfoIpMax = 23;

typedef std::vector<Event> EventVector;

int ProtoWriteBasicRequest(Channel& ch, uint8_t cmd, uint16_t payload_len, const qarnstring& session);
int ProtoWriteConnRequest(Channel& ch, const qarnstring& session);
int ProtoWritePullEventRequest(Channel& ch, const qarnstring& session, uint64_t base_sync_id);
int ProtoWriteDownloadRequest(Channel& ch, const qarnstring& session, uint64_t base_sync_id, const qarnstring& path);
int ProtoWriteUploadRequest(Channel& ch, const qarnstring& session, uint64_t base_sync_id, uint8_t type, uint8_t op,
                            const qarnstring& path);

// Reads a response header and its result byte into `*result`. ERR_PROTO when
// the command is not `expected_cmd` (the result byte is then not read).
int ProtoReadResponse(Channel& ch, uint8_t expected_cmd, int* result);

// The error code of a server result byte: OK is 0; anything unknown ERR_SYS.
int ProtoResp2ErrorCode(int result);

// The answer to a connection request: on OK the keep-alive seconds and the
// count 5; otherwise `*alive` = 0 and the translated code.
int ProtoReadConnResponse(Channel& ch, uint32_t* alive);

// Reads an object description; `info` is untouched on failure.
int ProtoReadObjectInfo(Channel& ch, ObjectInfo& info);

// An event of a pulled list that the reader does not hand on: its sync id,
// its path as far as it can be shown (a NUL inside kept as L'\0') and why.
struct RefusedEvent {
  uint64_t sync_id = 0;
  qarnstring path;
  const wchar_t* reason = L"";
};
typedef std::vector<RefusedEvent> RefusedVector;

// The event list of protocols 1 and 2:
//   SID(to id) EVT_COUNT(n) { SEQID(i) SID FILETYPE FILESTATUS PATH } x n
// `*to_id` is set as soon as it arrives; events are appended to `events` and
// those appended before a failure stay. The count is never trusted for
// anything but the loop: a list that ends early fails with its read error.
// An event whose path would leave the folder (ProtoPathRefusal), begins
// with "/", or whose type or status is unknown is no failure of the list:
// it goes to `refused` (when given) instead of `events`, unlogged.
int ProtoReadEvents(Channel& ch, uint64_t* to_id, EventVector& events, RefusedVector* refused = nullptr);

// The event list of protocol 3: as above, with FILESIZE and FILEHASH after
// FILESTATUS for an existing file. Logs under the syncer's component.
// Every path must begin with "/": one without is refused like an unsafe
// one, so appending a path to the watched folder stays inside that folder.
int ProtoReadEventsV3(Channel& ch, uint64_t* to_id, EventVector& events, RefusedVector* refused = nullptr);

// An upload request without content (create a folder, remove an object) and
// its response; for FOP_CREATE the new object's description. `answered`
// (when given) tells whether the server's whole answer was read, so a kept
// connection is known to stand at the start of the next message.
int ProtoDoNodeOperation(Channel& ch, const qarnstring& session, uint64_t base_sync_id, uint8_t type, uint8_t op,
                         const qarnstring& path, ObjectInfo& info, bool* answered = nullptr);

// One-shot operations on a channel of their own (closed on every way out).
// ERR_IO when the connection cannot be made; ERR_INVAL for an address longer
// than kAuthInfoIpMax.
// Opens `ch` for a one-shot exchange named `name` (its log lines): to
// `auth.ip` and `auth.port`, or the local socket when no address is given.
// 0, ERR_INVAL for an address too long, ERR_IO when nothing answers.
int ProtoOpenOneShot(Channel& ch, const AuthInfo& auth, const wchar_t* name);

int TMAPIRemoveFile(const AuthInfo& auth, uint64_t base_sync_id, const qarnstring& path, ObjectInfo& info);
int TMAPIRemoveDirectory(const AuthInfo& auth, uint64_t base_sync_id, const qarnstring& path, ObjectInfo& info);
int TMAPICreateDirectory(const AuthInfo& auth, uint64_t base_sync_id, const qarnstring& path, ObjectInfo& info);
// On a failed event list the whole of `events` (and of `refused`) is emptied.
int TMAPIPullEvent(const AuthInfo& auth, uint64_t base_sync_id, uint64_t* to_id, EventVector& events,
                   RefusedVector* refused = nullptr);

// The connection test: the server's protocol version, serial number and
// identifier. A result other than OK gives its translated code with nothing
// stored; the serial number is stored as soon as it arrives, the version
// only when all three have.
// `abort_flag`, when given, is installed on the test's channel: another
// thread raising it ends the test with ERR_INT within about 100 ms.
//   request: header(TEST_CONN)   response: RES [PROTO_VERSION SERIAL_NUMBER SERVER_ID]
int TMAPITestConnection(const std::string& ip, int port, int* version, qarnstring& serial, qarnstring& server_id,
                        int* abort_flag = nullptr);

// The reading half of the connection test: the response to a TEST_CONN
// request that was sent on `ch`, with the same results as above.
int ProtoReadTestConnResponse(Channel& ch, int* version, qarnstring& serial, qarnstring& server_id);

#endif
