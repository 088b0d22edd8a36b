#ifndef QARN_PROTO_COMMON_H
#define QARN_PROTO_COMMON_H

#include <cstdint>
#include <cstdio>

#include "channel.h"
#include "qarn-types.h"

// The wire codec: message header, typed sections, text, and content transfer.
//
// Every multi-byte integer is big-endian. A message is a header followed by
// the sections its command prescribes, in a fixed order; there is no usable
// length, so both sides read and write exactly that order.
//
// Header (8 bytes):
//   +--------+--------+--------+--------+---------+---------+--------+--------+
//   |          magic 0x6B0E93D1         | version | command |  payload length |
//   +--------+--------+--------+--------+---------+---------+--------+--------+
//   (payload length: every sender writes 0; the reader only logs it)
//
// Section, fixed width (value of 1, 4 or 8 bytes):
//   +----+=============+
//   | id |    value    |
//   +----+=============+
// Section, variable length (data of 0..8192 bytes):
//   +----+--------+--------+==========+
//   | id |  data length    |   data   |
//   +----+--------+--------+==========+
// Text is UTF-8 sent with its NUL included in the length ("/a" is
// 07 00 03 2F 61 00); a reader takes it up to the first NUL or the end.
//
// Content transfer (a whole file or a delta):
//   DELTATYPE(kind) DELTALEN(n) { DELTAID(0) DELTADATA(8192 bytes) ... }
//   every block but the last holds 8192 bytes; n = 0 has no block.
//
// Writers only queue bytes in the channel; callers flush. Every function
// returns 0 (section readers: the bytes the section took) or a negative
// error code; ERR_PROTO marks every mismatch with the format.

constexpr uint32_t kProtoMagic = 0x6B0E93D1;
constexpr unsigned kProtoHeaderSize = 8;
constexpr unsigned kProtoMaxVarData = 8192;   // data of one variable section
constexpr unsigned kProtoChannelSize = 8192;  // ring size of every channel

typedef enum _SYNC_PROTO_CMD_tag : uint8_t {
  SCMD_REQUEST = 1,
  SCMD_KEEP_ALIVE = 2,
  SCMD_AUTH = 3,
  SCMD_NOTIFY = 4,
  SCMD_LOGOUT = 5,
  SCMD_EVT_PULL = 6,
  SCMD_EVT_RECV = 7,
  SCMD_NEW_EVT_INFO = 8,
  SCMD_EVT_SEND = 9,
  SCMD_USER_CTRL = 10,
  SCMD_TEST_CONN = 11,
  SCMD_RESPONSE = 12,
  SCMD_USER_CHECK = 13,
  SCMD_REQUEST_CONNECT = 14,
  SCMD_EVT_REMOVE = 15,
  SCMD_GET_LIMIT = 16,
} SYNC_PROTO_CMD;

typedef enum _SYNC_PROTO_ID_tag : uint8_t {
  SPROTO_ID_RES = 1,              // 1 byte: server result of every response
  SPROTO_ID_TYPE = 2,             // 1
  SPROTO_ID_USER = 3,             // variable
  SPROTO_ID_PASSWD = 4,           // variable
  SPROTO_ID_CLIENT = 5,           // variable
  SPROTO_ID_SESSION = 6,          // variable: session of every request
  SPROTO_ID_PATH = 7,             // variable: object path
  SPROTO_ID_NOTIFY = 8,           // 1
  SPROTO_ID_SID = 9,              // 8: sync id
  SPROTO_ID_PREFIX = 10,          // variable
  SPROTO_ID_EVT_COUNT = 11,       // 8: events in a list
  SPROTO_ID_SEQID = 12,           // 4: position of an event in a list
  SPROTO_ID_EVTID = 13,           // 8
  SPROTO_ID_FILETYPE = 14,        // 1: _SYNC_FILE_TYPE_tag
  SPROTO_ID_FILESTATUS = 15,      // 1: FILE_STATUS_tag
  SPROTO_ID_FILEHASH = 16,        // variable: content hash text
  SPROTO_ID_FILETIME = 17,        // 4: modification time, Unix seconds
  SPROTO_ID_FILESIZE = 18,        // 8: size in bytes
  SPROTO_ID_FILEUPDATER = 19,     // variable: last updater
  SPROTO_ID_FILEOP = 20,          // 1: _SYNC_FILE_OP_tag
  SPROTO_ID_DELTALEN = 21,        // 8: length of transferred content
  SPROTO_ID_DELTADATA = 22,       // variable: one block of content
  SPROTO_ID_DELTACOUNT = 23,      // 4
  SPROTO_ID_DELTAID = 24,         // 4: block number
  SPROTO_ID_DELTATYPE = 25,       // 1: content kind (1 delta, 0 whole file)
  SPROTO_ID_USRENABLE = 26,       // 1
  SPROTO_ID_SERIAL_NUMBER = 27,   // variable: server serial number
  SPROTO_ID_PROTO_VERSION = 28,   // 1: server protocol version
  SPROTO_ID_SERVER_ID = 29,       // variable: server identifier
  SPROTO_ID_ALIVE = 30,           // 4: keep-alive seconds granted
  SPROTO_ID_DATA_BLOCK = 31,      // 4: blocks carried (BlockDescription)
  SPROTO_ID_SYNC_BLOCK = 32,      // 4: blocks wanted (BlockDescription)
  SPROTO_ID_MACHASH = 33,         // variable
  SPROTO_ID_MACSIZE = 34,         // 8
} SYNC_PROTO_ID;

constexpr uint8_t kProtoMaxSectionId = SPROTO_ID_MACSIZE;

typedef struct SYNC_SECTION_ATTR_tag {
  uint8_t id;
  bool hasLen;       // carries a length field
  uint16_t headLen;  // bytes before the value: 1, or 3 with a length
  uint16_t len;      // value width: 1, 4 or 8; 0 for variable data
  const wchar_t* name;
} SYNC_SECTION_ATTR;

typedef enum _SYNC_FILE_TYPE_tag : uint8_t { SFT_FILE = 0, SFT_DIR = 1 } SYNC_FILE_TYPE;
typedef enum FILE_STATUS_tag : uint8_t { FS_DEL = 0, FS_EXIST = 1 } FILE_STATUS;
typedef enum _SYNC_FILE_OP_tag : uint8_t { FOP_DEL = 0, FOP_CREATE = 1, FOP_PATCH = 2 } SYNC_FILE_OP;
typedef enum BlockDescription : uint32_t {
  BLK_FILE = 1,
  BLK_COMMON_ATTR = 2,
  BLK_MAC_ATTR = 4,
  BLK_LINUX_ATTR = 8,
  BLK_WINDOWS_ATTR = 16,
  BLK_QARN_ATTR = 32,
} BLOCK_DESCRIPTION;

// On the wire: SID, then PATH.
struct ObjectID {
  uint64_t sync_id = 0;
  qarnstring path;
};

// On the wire: one FILETIME section.
struct CommonAttributeBlock {
  uint32_t mtime = 0;
};

// On the wire: FILESIZE, FILETIME, FILEHASH.
struct ObjectMetadata {
  uint32_t mtime = 0;
  uint64_t size = 0;
  qarnstring hash;
};

// The version byte of every header sent by this process: 3 until set. Called
// once at start-up, before any connection exists.
void ProtoInit(uint8_t version);
uint8_t ProtoVersion();
// The protocol version in effect for a configured value: 1 and 2 select
// their own, every other value 3 (never just its low byte).
uint8_t ProtoVersionInEffect(int configured);

int ProtoWriteHeader(Channel& ch, uint16_t payload_len, uint8_t cmd);
// Consumes the whole header; ERR_PROTO for a wrong magic. Once the magic has
// arrived the channel's timeout is set back to 10 seconds, and stays so.
int ProtoReadHeader(Channel& ch, uint16_t* payload_len, uint8_t* cmd, uint8_t* version);

// The command's enumerator name; "Unknown command" for 0 and above 16.
const wchar_t* ProtoCmd2String(uint8_t cmd);
// The section's attributes for 1..34; null otherwise.
const SYNC_SECTION_ATTR* ProtoGetSecAttr(uint8_t id);

// Writers fail with ERR_PROTO (nothing queued) when `id` does not name a
// section of the writer's width.
int ProtoWriteSection(Channel& ch, uint8_t id, uint8_t value);
int ProtoWriteSection(Channel& ch, uint8_t id, uint32_t value);
int ProtoWriteSection(Channel& ch, uint8_t id, uint64_t value);
int ProtoWriteSection(Channel& ch, uint8_t id, const qarnstring& text);
int ProtoWriteSection(Channel& ch, uint8_t id, const void* data, int len);

// Readers check the id byte (a different one is consumed and fails with
// ERR_PROTO). Integer outputs are untouched on failure. The raw form stores
// the data length in `*out_len`.
int ProtoReadSection(Channel& ch, uint8_t id, uint8_t* value);
int ProtoReadSection(Channel& ch, uint8_t id, uint32_t* value);
int ProtoReadSection(Channel& ch, uint8_t id, uint64_t* value);
int ProtoReadSection(Channel& ch, uint8_t id, qarnstring& text);
int ProtoReadSection(Channel& ch, uint8_t id, void* buf, unsigned capacity, unsigned* out_len);

// The data part of a variable section: 16-bit length, then the bytes. The
// writer refuses more than kProtoMaxVarData bytes with ERR_INVAL (nothing
// queued); the reader returns the length, ERR_PROTO when it exceeds
// `capacity` (the data then stays unread).
int ProtoWriteVarData(Channel& ch, const void* data, int len);
int ProtoReadVarData(Channel& ch, void* buf, unsigned capacity);
// Text as UTF-8 with its NUL: ERR_SYS when it needs more than 8192 bytes
// (writer) or holds more than 8191 characters (reader).
int ProtoWriteString(Channel& ch, const qarnstring& text);
int ProtoReadString(Channel& ch, qarnstring& text);

// A path sent by the server, read from a PATH section and checked before
// anyone uses it: ERR_PROTO (logged) for an empty path, a NUL inside it, or
// an empty, "." or ".." component. One leading "/" is allowed. `text` is
// untouched on failure.
int ProtoReadPath(Channel& ch, qarnstring& text);
// The check alone: true for a path that stays inside the synchronised folder.
bool ProtoIsSafePath(const qarnstring& path);
// The same check on the `len` data bytes of a PATH section already read (a
// trailing NUL is allowed, one inside is not): 0 with the path in `text`,
// ERR_PROTO (logged, escaped) for an unsafe path or one too long to
// convert. `text` is untouched on failure.
int ProtoPathFromData(const char* data, unsigned len, qarnstring& text);
// The check itself, without a log line: null when the path is acceptable,
// else why it is refused. `text` holds the path either way, as far as it can
// be shown (invalid UTF-8 as U+FFFD, a NUL inside as L'\0').
const wchar_t* ProtoPathRefusal(const char* data, unsigned len, qarnstring& text);

int ProtoWriteObjectId(Channel& ch, const ObjectID& obj);
int ProtoReadObjectId(Channel& ch, ObjectID& obj);
int ProtoWriteCommonAttributeBlock(Channel& ch, const CommonAttributeBlock& attr);
int ProtoReadCommonAttributeBlock(Channel& ch, CommonAttributeBlock& attr);
int ProtoWriteObjectMetadata(Channel& ch, const ObjectMetadata& meta);

// Content transfer. The sender sends exactly the length the source has when
// it starts (ERR_SYS when the source ends short or cannot be read), flushing
// after every block; the stream form sends from the stream's start and
// leaves it open. The receiver creates or truncates `path` and stores the
// kind; a block of 0 bytes or one that runs past the declared length is
// ERR_PROTO. On failure the file stays behind with what was written.
int ProtoWriteFile(Channel& ch, uint8_t kind, const qarnstring& path);
int ProtoWriteFile(Channel& ch, uint8_t kind, FILE* stream);
// The same from memory: content small enough to be held there.
int ProtoWriteBytes(Channel& ch, uint8_t kind, const std::string& bytes);
int ProtoReadFile(Channel& ch, uint8_t* kind, const qarnstring& path);

#endif
