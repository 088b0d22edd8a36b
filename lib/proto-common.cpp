// The wire codec: header, sections, text and content transfer.

#include "proto-common.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "channel.h"
#include "error-code.h"
#include "log.h"
#include "utility.h"

namespace {

// Component tag passed to every log call in this file, so all of the codec's messages share one
// debug switch.
const wchar_t* const kComponent = L"proto_common_debug";

// Version byte that ProtoWriteHeader puts in every header it writes; it starts at 3 and changes
// only through ProtoInit.
uint8_t _PROTO_VERSION = 3;

// SEC_FIXED makes an entry for a fixed-width section, and SEC_VAR one for a length-prefixed
// section with width 0. L## #id turns the section id into a wide literal, and that literal becomes
// the name shown in the debug logs.
#define SEC_FIXED(id, width) {id, false, 1, width, L## #id}
#define SEC_VAR(id) {id, true, 3, 0, L## #id}

// ProtoGetSecAttr indexes this table by section id, so each entry must sit at the index equal to
// its id. Entry 0 is a placeholder that ProtoGetSecAttr never returns. AttrOfWidth compares each
// entry's width with the width a writer or reader asks for.
const SYNC_SECTION_ATTR kSections[kProtoMaxSectionId + 1] = {
    {0, false, 0, 0, L""},
    SEC_FIXED(SPROTO_ID_RES, 1),
    SEC_FIXED(SPROTO_ID_TYPE, 1),
    SEC_VAR(SPROTO_ID_USER),
    SEC_VAR(SPROTO_ID_PASSWD),
    SEC_VAR(SPROTO_ID_CLIENT),
    SEC_VAR(SPROTO_ID_SESSION),
    SEC_VAR(SPROTO_ID_PATH),
    SEC_FIXED(SPROTO_ID_NOTIFY, 1),
    SEC_FIXED(SPROTO_ID_SID, 8),
    SEC_VAR(SPROTO_ID_PREFIX),
    SEC_FIXED(SPROTO_ID_EVT_COUNT, 8),
    SEC_FIXED(SPROTO_ID_SEQID, 4),
    SEC_FIXED(SPROTO_ID_EVTID, 8),
    SEC_FIXED(SPROTO_ID_FILETYPE, 1),
    SEC_FIXED(SPROTO_ID_FILESTATUS, 1),
    SEC_VAR(SPROTO_ID_FILEHASH),
    SEC_FIXED(SPROTO_ID_FILETIME, 4),
    SEC_FIXED(SPROTO_ID_FILESIZE, 8),
    SEC_VAR(SPROTO_ID_FILEUPDATER),
    SEC_FIXED(SPROTO_ID_FILEOP, 1),
    SEC_FIXED(SPROTO_ID_DELTALEN, 8),
    SEC_VAR(SPROTO_ID_DELTADATA),
    SEC_FIXED(SPROTO_ID_DELTACOUNT, 4),
    SEC_FIXED(SPROTO_ID_DELTAID, 4),
    SEC_FIXED(SPROTO_ID_DELTATYPE, 1),
    SEC_FIXED(SPROTO_ID_USRENABLE, 1),
    SEC_VAR(SPROTO_ID_SERIAL_NUMBER),
    SEC_FIXED(SPROTO_ID_PROTO_VERSION, 1),
    SEC_VAR(SPROTO_ID_SERVER_ID),
    SEC_FIXED(SPROTO_ID_ALIVE, 4),
    SEC_FIXED(SPROTO_ID_DATA_BLOCK, 4),
    SEC_FIXED(SPROTO_ID_SYNC_BLOCK, 4),
    SEC_VAR(SPROTO_ID_MACHASH),
    SEC_FIXED(SPROTO_ID_MACSIZE, 8),
};

#undef SEC_FIXED
#undef SEC_VAR

// Indexed by command value. ProtoCmd2String treats SCMD_GET_LIMIT as the last valid index, and
// index 0 doubles as the fallback for any command outside the table.
const wchar_t* const kCommandNames[] = {
    L"Unknown command",       L"SCMD_REQUEST",       L"SCMD_KEEP_ALIVE",   L"SCMD_AUTH",
    L"SCMD_NOTIFY",           L"SCMD_LOGOUT",        L"SCMD_EVT_PULL",     L"SCMD_EVT_RECV",
    L"SCMD_NEW_EVT_INFO",     L"SCMD_EVT_SEND",      L"SCMD_USER_CTRL",    L"SCMD_TEST_CONN",
    L"SCMD_RESPONSE",         L"SCMD_USER_CHECK",    L"SCMD_REQUEST_CONNECT", L"SCMD_EVT_REMOVE",
    L"SCMD_GET_LIMIT",
};

// Turns the current errno into wide text; the converters below set errno to ERANGE before calling
// this, so the log shows a range error.
qarnstring ErrnoText() { return Utf8ToWide(std::strerror(errno)); }

// The attribute of `id` when it names a section of value width `width`.
const SYNC_SECTION_ATTR* AttrOfWidth(uint8_t id, uint16_t width) {
  // The result is null for id 0, for ids past the table, or on a width mismatch. Example:
  // SPROTO_ID_SEQID has width 4, so a width of 4 returns its entry and a width of 8 returns null.
  const SYNC_SECTION_ATTR* attr = ProtoGetSecAttr(id);
  return attr != nullptr && attr->len == width ? attr : nullptr;
}

// These overloads let the integer templates pick the channel call whose byte count matches T.
int ChannelWrite(Channel& ch, uint8_t v) { return ch.WriteByte(v); }
int ChannelWrite(Channel& ch, uint32_t v) { return ch.WriteInt32(v); }
int ChannelWrite(Channel& ch, uint64_t v) { return ch.WriteInt64(v); }
int ChannelRead(Channel& ch, uint8_t* v) { return ch.ReadByte(v); }
int ChannelRead(Channel& ch, uint32_t* v) { return ch.ReadInt32(v); }
int ChannelRead(Channel& ch, uint64_t* v) { return ch.ReadInt64(v); }

// Only the argument's type matters here; the value is ignored and just selects the type name
// placed in the debug format.
const wchar_t* WidthName(uint8_t) { return L"uint8_t"; }
const wchar_t* WidthName(uint32_t) { return L"uint32_t"; }
const wchar_t* WidthName(uint64_t) { return L"uint64_t"; }

// The steps every section writer shares: check `id` against the writer's
// value width, queue it, then queue the value through `write_value`. The
// section's attribute goes to `*attr`.
template <typename WriteValue>
int WriteSectionWith(Channel& ch, uint8_t id, uint16_t width, const SYNC_SECTION_ATTR** attr, WriteValue write_value) {
  *attr = AttrOfWidth(id, width);
  // An id with the wrong width is rejected before anything goes to the channel. Example: a
  // uint32_t write to SPROTO_ID_SID, which is 8 wide, returns ERR_PROTO.
  if (*attr == nullptr) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): WriteSection: bad attribute [section = %d]\n",
                   __LINE__, static_cast<int>(id));
    return ERR_PROTO;
  }
  // The id byte always goes first on the wire, ahead of the value that write_value queues.
  int rc = ch.WriteByte(id);
  if (rc != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): WriteSection: Failed to write section (%d)\n",
                   __LINE__, static_cast<int>(id));
    return rc;
  }
  // A failure at this point returns rc after the id byte has already been written to the channel.
  if ((rc = write_value()) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): WriteSection: Failed to write section data\n",
                   __LINE__);
  }
  return rc;
}

// The width passed on is sizeof(T), which is 1, 4 or 8 bytes. The attribute comes back through
// attr, so the success log can print the section's name.
template <typename T>
int WriteIntSection(Channel& ch, uint8_t id, T value) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  const int rc = WriteSectionWith(ch, id, sizeof(T), &attr, [&] { return ChannelWrite(ch, value); });
  if (rc != 0) return rc;
  // The format is built at run time so one template can log every width. Example: for a uint64_t
  // the message reads "…WriteSection: %s, uint64_t, %llu", and the value is widened to unsigned
  // long long to match %llu.
  const qarnstring format = std::wstring(L"[DEBUG] proto-common(%d): WriteSection: %s, ") + WidthName(value) + L", %llu\n";
  Logger::LogMsg(Logger::L_DEBUG, kComponent, format.c_str(), __LINE__, attr->name,
                 static_cast<unsigned long long>(value));
  return 0;
}

// Reads and checks the id byte of a section of width `width`.
int ReadSectionId(Channel& ch, uint8_t id, uint16_t width) {
  // The id is checked against the local table before any byte is consumed, so a wrong call leaves
  // the stream untouched.
  if (AttrOfWidth(id, width) == nullptr) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadSection: bad attribute [sec = %d]\n",
                   __LINE__, static_cast<int>(id));
    return ERR_PROTO;
  }
  uint8_t got = 0;
  const int rc = ch.ReadByte(&got);
  if (rc != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadSection: Failed to read section\n",
                   __LINE__);
    return rc;
  }
  // The caller must read sections in the order the peer wrote them. On a mismatch the id byte has
  // already been consumed and the value that follows is left unread.
  if (got != id) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): Expect section id #%d but get section #%d\n",
                   __LINE__, static_cast<int>(id), static_cast<int>(got));
    return ERR_PROTO;
  }
  return 0;
}

// A text section as the log shows it: the session is a credential and is
// never written; any other text (a path from the server included, which may
// hold a line end) is escaped, so that it cannot forge log lines.
qarnstring TextForLog(uint8_t id, const qarnstring& text) {
  // The session is replaced by its character count. Example: a 32-character session logs as "(32
  // characters, not logged)".
  if (id == SPROTO_ID_SESSION) return L"(" + std::to_wstring(text.size()) + L" characters, not logged)";
  return L"'" + EscapedForLog(text) + L"'";
}

// Takes the caller's line number, so the message names the place the read failed rather than this
// helper.
void LogReadDataFailure(int line) {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadSection: Failed to read section data\n",
                 line);
}

template <typename T>
int ReadIntSection(Channel& ch, uint8_t id, T* value) {
  // Returns the bytes consumed on success: one id byte plus sizeof(T). Example: a uint32_t section
  // gives 5. Errors come back as the channel's or ReadSectionId's code.
  int rc = ReadSectionId(ch, id, sizeof(T));
  if (rc != 0) return rc;
  // The value is read into a local, so *value keeps its old contents if the read fails.
  T v = 0;
  rc = ChannelRead(ch, &v);
  if (rc != 0) {
    LogReadDataFailure(__LINE__);
    return rc;
  }
  *value = v;
  const qarnstring format = std::wstring(L"[DEBUG] proto-common(%d): ReadSection: %s, ") + WidthName(v) + L", %llu\n";
  Logger::LogMsg(Logger::L_DEBUG, kComponent, format.c_str(), __LINE__, ProtoGetSecAttr(id)->name,
                 static_cast<unsigned long long>(v));
  return 1 + static_cast<int>(sizeof(T));
}

// Reads the data of a text section into `buf` (one byte of room is kept for
// a terminator). The data length, or an error.
int ReadTextData(Channel& ch, char (&buf)[kProtoMaxVarData + 1]) {
  // Asks for at most kProtoMaxVarData bytes. With n no larger than that, buf[n] still falls inside
  // the kProtoMaxVarData + 1 array.
  const int n = ProtoReadVarData(ch, buf, kProtoMaxVarData);
  if (n >= 0) buf[n] = '\0';
  return n;
}

// data must be NUL-terminated, because std::string(data) stops at the first NUL. text changes only
// on success, through the swap.
int TextFromData(const char* data, qarnstring& text) {
  qarnstring wide;
  if (UTF8ToNativeStr(std::string(data), wide) != 0) {
    errno = ERANGE;
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): mbstowcs: %s\n", __LINE__,
                   ErrnoText().c_str());
    return ERR_SYS;
  }
  text.swap(wide);
  return 0;
}

}  // namespace

void ProtoInit(uint8_t version) { _PROTO_VERSION = version; }

uint8_t ProtoVersion() { return _PROTO_VERSION; }

// Any setting other than 1 or 2 becomes 3. Example: 0 or 7 both give 3.
uint8_t ProtoVersionInEffect(int configured) { return configured == 1 || configured == 2 ? configured : 3; }

// Commands past SCMD_GET_LIMIT log as "Unknown command" instead of indexing beyond the table.
const wchar_t* ProtoCmd2String(uint8_t cmd) { return cmd <= SCMD_GET_LIMIT ? kCommandNames[cmd] : kCommandNames[0]; }

const SYNC_SECTION_ATTR* ProtoGetSecAttr(uint8_t id) {
  return id >= 1 && id <= kProtoMaxSectionId ? &kSections[id] : nullptr;
}

// Writes an 8-byte header in this order: a 4-byte magic, the version byte, the command byte, then
// a 2-byte payload length. It stops at the first failed write.
int ProtoWriteHeader(Channel& ch, uint16_t payload_len, uint8_t cmd) {
  int rc = ch.WriteInt32(kProtoMagic);
  if (rc != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, L"[ERROR] proto-common(%d): WriteHeader: Failed to write magic\n", __LINE__);
    return rc;
  }
  if ((rc = ch.WriteByte(_PROTO_VERSION)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, L"[ERROR] proto-common(%d): WriteHeader: Failed to write version (%d)\n",
                   __LINE__, static_cast<int>(_PROTO_VERSION));
    return rc;
  }
  if ((rc = ch.WriteByte(cmd)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, L"[ERROR] proto-common(%d): WriteHeader: Failed to write command (%d)\n",
                   __LINE__, static_cast<int>(cmd));
    return rc;
  }
  if ((rc = ch.WriteInt16(payload_len)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                   L"[ERROR] proto-common(%d): WriteHeader: Failed to write payload length (%d)\n", __LINE__,
                   static_cast<int>(payload_len));
    return rc;
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): WriteHeader: %s, pkt_len = %d\n", __LINE__,
                 ProtoCmd2String(cmd), static_cast<int>(payload_len));
  return 0;
}

int ProtoReadHeader(Channel& ch, uint16_t* payload_len, uint8_t* cmd, uint8_t* version) {
  uint32_t magic = 0;
  // All four fields are read before the magic is checked, so a wrong magic still consumes the
  // whole 8-byte header.
  int rc = ch.ReadInt32(&magic);
  if (rc != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadHeader: Failed to read magic\n", __LINE__);
    return rc;
  }
  // A raised timeout covers the wait for the start of an answer only.
  ch.SetTimeout(10);
  // version, cmd and payload_len are filled in as they are read, even when the magic check below
  // fails.
  if ((rc = ch.ReadByte(version)) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadHeader: Failed to read version\n", __LINE__);
    return rc;
  }
  if ((rc = ch.ReadByte(cmd)) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadHeader: Failed to read command\n", __LINE__);
    return rc;
  }
  if ((rc = ch.ReadInt16(payload_len)) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadHeader: Failed to read payload length\n",
                   __LINE__);
    return rc;
  }
  if (magic != kProtoMagic) {
    // As a connection's first answer, another kind of server is there: the
    // channel names it once (NoteFirstAnswer), and this line is a note.
    Logger::LogError(ch.AwaitingFirstAnswer(), kComponent, L"[ERROR] proto-common(%d): Invalid protocol (%x)\n",
                     __LINE__, magic);
    return ERR_PROTO;
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ProtoReadHeader: %s, pkt_len = %d\n", __LINE__,
                 ProtoCmd2String(*cmd), static_cast<int>(*payload_len));
  return 0;
}

// The overload is chosen by the value's type, and only the one whose size matches the section's
// width passes AttrOfWidth. Example: SPROTO_ID_FILESIZE takes a uint64_t.
int ProtoWriteSection(Channel& ch, uint8_t id, uint8_t value) { return WriteIntSection(ch, id, value); }
int ProtoWriteSection(Channel& ch, uint8_t id, uint32_t value) { return WriteIntSection(ch, id, value); }
int ProtoWriteSection(Channel& ch, uint8_t id, uint64_t value) { return WriteIntSection(ch, id, value); }

// Width 0 limits this writer to variable sections. The text goes out as UTF-8 with its NUL,
// through ProtoWriteString.
int ProtoWriteSection(Channel& ch, uint8_t id, const qarnstring& text) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  const int rc = WriteSectionWith(ch, id, 0, &attr, [&] { return ProtoWriteString(ch, text); });
  if (rc != 0) return rc;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): WriteSection: %s, string, %s\n", __LINE__,
                 attr->name, TextForLog(id, text).c_str());
  return 0;
}

int ProtoWriteSection(Channel& ch, uint8_t id, const void* data, int len) {
  // Refused before anything is queued, so that no bare identifier is left.
  if (AttrOfWidth(id, 0) != nullptr && (data == nullptr || len < 0 || static_cast<unsigned>(len) > kProtoMaxVarData)) {
    return ERR_INVAL;
  }
  const SYNC_SECTION_ATTR* attr = nullptr;
  // ProtoWriteVarData checks the channel's Capacity as well, so a length under kProtoMaxVarData
  // can still be refused there.
  const int rc = WriteSectionWith(ch, id, 0, &attr, [&] { return ProtoWriteVarData(ch, data, len); });
  if (rc != 0) return rc;
  Logger::LogMsg(Logger::L_DEBUG, kComponent,
                 L"[DEBUG] proto-common(%d): WriteSection: %s, variable-length data, len = %d\n", __LINE__, attr->name,
                 len);
  return 0;
}

int ProtoReadSection(Channel& ch, uint8_t id, uint8_t* value) { return ReadIntSection(ch, id, value); }
int ProtoReadSection(Channel& ch, uint8_t id, uint32_t* value) { return ReadIntSection(ch, id, value); }
int ProtoReadSection(Channel& ch, uint8_t id, uint64_t* value) { return ReadIntSection(ch, id, value); }

// Returns 3 + n, and n includes the NUL the writer sent. Example: "ab" travels as 3 data bytes, so
// the result is 6.
int ProtoReadSection(Channel& ch, uint8_t id, qarnstring& text) {
  int rc = ReadSectionId(ch, id, 0);
  if (rc != 0) return rc;
  const int n = ProtoReadString(ch, text);
  if (n < 0) {
    LogReadDataFailure(__LINE__);
    return n;
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadSection: %s, string, %s\n", __LINE__,
                 ProtoGetSecAttr(id)->name, TextForLog(id, text).c_str());
  return 3 + n;
}

// Payloads longer than capacity come back as ERR_PROTO from ProtoReadVarData. out_len may be null
// when the caller needs only the return value.
int ProtoReadSection(Channel& ch, uint8_t id, void* buf, unsigned capacity, unsigned* out_len) {
  int rc = ReadSectionId(ch, id, 0);
  if (rc != 0) return rc;
  const int n = ProtoReadVarData(ch, buf, capacity);
  if (n < 0) {
    LogReadDataFailure(__LINE__);
    return n;
  }
  if (out_len != nullptr) *out_len = static_cast<unsigned>(n);
  Logger::LogMsg(Logger::L_DEBUG, kComponent,
                 L"[DEBUG] proto-common(%d): ReadSection: %s, variable-length data, data length = %d\n", __LINE__,
                 ProtoGetSecAttr(id)->name, n);
  return 3 + n;
}

// Both length checks come before the 2-byte length is written. The length is sent as uint16_t, so
// kProtoMaxVarData has to fit in 16 bits.
int ProtoWriteVarData(Channel& ch, const void* data, int len) {
  if (data == nullptr || len < 0) return ERR_INVAL;
  // Refused before anything is queued, so that no half section is left.
  if (static_cast<unsigned>(len) > kProtoMaxVarData || static_cast<unsigned>(len) > ch.Capacity()) return ERR_INVAL;
  int rc = ch.WriteInt16(static_cast<uint16_t>(len));
  if (rc != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): WriteVarData: Failed to write length indicator\n",
                   __LINE__);
    return rc;
  }
  if ((rc = ch.Write(data, static_cast<unsigned>(len))) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): WriteVarData: Failed to write data\n",
                   __LINE__);
    return rc;
  }
  return 0;
}

// Reads a 2-byte length, then exactly that many bytes. It returns the length, which can be 0,
// while errors are the negative codes that callers test with n < 0. A null buffer or a capacity of
// 0 is refused at once.
int ProtoReadVarData(Channel& ch, void* buf, unsigned capacity) {
  if (buf == nullptr || capacity == 0) return ERR_INVAL;
  uint16_t len = 0;
  int rc = ch.ReadInt16(&len);
  if (rc != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadVarData: %s\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  // The length has already been consumed at this point, and the data bytes stay unread in the
  // channel.
  if (len > capacity) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): Expect only %d bytes but %d bytes coming in\n",
                   __LINE__, static_cast<int>(capacity), static_cast<int>(len));
    return ERR_PROTO;
  }
  unsigned got = 0;
  if ((rc = ch.Read(buf, len, &got)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, L"[ERROR] proto-common(%d): ReadVarData: %s\n", __LINE__,
                     GetErrorString(rc));
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, L"[ERROR] proto-common(%d): Expected %d bytes but read only %d bytes\n",
                     __LINE__, static_cast<int>(len), static_cast<int>(got));
    return rc;
  }
  return len;
}

// Converts the text to UTF-8 and sends size + 1 bytes, so the terminator is on the wire. Text
// whose UTF-8 form is longer than kProtoMaxVarData - 1 bytes is refused by ProtoWriteVarData with
// ERR_INVAL.
int ProtoWriteString(Channel& ch, const qarnstring& text) {
  std::string utf8;
  if (NativeStrToUTF8(text, utf8) != 0) {
    errno = ERANGE;
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): wcstombs: %s\n", __LINE__,
                   ErrnoText().c_str());
    return ERR_SYS;
  }
  // The NUL travels with the text.
  const int rc = ProtoWriteVarData(ch, utf8.c_str(), static_cast<int>(utf8.size() + 1));
  if (rc != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): WriteString: %s\n", __LINE__,
                   GetErrorString(rc));
  }
  return rc;
}

int ProtoReadString(Channel& ch, qarnstring& text) {
  // One byte more than the largest payload, leaving room for the terminator that ReadTextData
  // adds.
  char buf[kProtoMaxVarData + 1];
  const int n = ReadTextData(ch, buf);
  if (n < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadString: %s\n", __LINE__,
                   GetErrorString(n));
    return n;
  }
  const int rc = TextFromData(buf, text);
  // Returns the data length, NUL included, or the conversion error; on that error text is left
  // unchanged.
  return rc != 0 ? rc : n;
}

// Accepts a relative path or one with a single leading slash. It rejects an empty path or "/", any
// NUL, and any empty, "." or ".." component. Examples: "/a/b" passes, while "a//b", "a/" and
// "a/../b" fail.
bool ProtoIsSafePath(const qarnstring& path) {
  if (path.empty() || path.find(L'\0') != qarnstring::npos) return false;
  // Only one leading slash is skipped, so "//x" starts with an empty component and is refused.
  const size_t start = path[0] == L'/' ? 1 : 0;
  if (start == path.size()) return false;
  size_t pos = start;
  for (;;) {
    const size_t slash = path.find(L'/', pos);
    const qarnstring part = path.substr(pos, slash == qarnstring::npos ? qarnstring::npos : slash - pos);
    if (part.empty() || part == L"." || part == L"..") return false;
    if (slash == qarnstring::npos) return true;
    pos = slash + 1;
  }
}

// Returns a reason for refusal, or nullptr when the path is accepted. text is always filled with
// the decoded path, so callers can log what was refused.
const wchar_t* ProtoPathRefusal(const char* data, unsigned len, qarnstring& text) {
  // Only a terminating NUL may end the data; one inside would hide the rest.
  const size_t text_len = len > 0 && data[len - 1] == '\0' ? len - 1 : len;
  const std::string bytes(data, text_len);
  text.clear();
  // Each NUL-free piece is decoded separately and every NUL is put back as L'\0', so a NUL inside
  // the data survives conversion and the check below finds it. Example: the bytes "a\0b\0" lose
  // their trailing NUL, decode to "a\0b" and are refused.
  for (size_t start = 0;;) {
    const size_t nul = bytes.find('\0', start);
    text += Utf8ToWide(std::string_view(bytes).substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    text += L'\0';
    start = nul + 1;
  }
  if (text.find(L'\0') != qarnstring::npos) return L"a NUL inside the path";
  // The text is compared with kMaxConvertUnits after decoding, so the limit counts wide
  // characters, not bytes.
  if (text.size() > kMaxConvertUnits) return L"longer than a path can be";
  if (text.empty()) return L"an empty path";
  if (!ProtoIsSafePath(text)) return L"an empty, \".\" or \"..\" component";
  return nullptr;
}

int ProtoPathFromData(const char* data, unsigned len, qarnstring& text) {
  qarnstring path;
  // On refusal the escaped path is logged and text keeps its old value.
  if (ProtoPathRefusal(data, len, path) != nullptr) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): Refused unsafe path '%s' from the peer\n",
                   __LINE__, EscapedForLog(path).c_str());
    return ERR_PROTO;
  }
  text.swap(path);
  return 0;
}

int ProtoReadPath(Channel& ch, qarnstring& text) {
  int rc = ReadSectionId(ch, SPROTO_ID_PATH, 0);
  if (rc != 0) return rc;
  char buf[kProtoMaxVarData + 1];
  // The raw bytes are used here instead of ProtoReadString, so ProtoPathRefusal sees the real
  // length and any NUL inside the data. The return value is 3 + n, the same as a text section.
  const int n = ReadTextData(ch, buf);
  if (n < 0) {
    LogReadDataFailure(__LINE__);
    return n;
  }
  if ((rc = ProtoPathFromData(buf, static_cast<unsigned>(n), text)) != 0) return rc;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): ReadSection: %s, string, %s\n", __LINE__,
                 ProtoGetSecAttr(SPROTO_ID_PATH)->name, TextForLog(SPROTO_ID_PATH, text).c_str());
  return 3 + n;
}

int ProtoWriteObjectId(Channel& ch, const ObjectID& obj) {
  // The SID section goes before the path, and ProtoReadObjectId reads them in that same order. The
  // path is written through the text overload.
  const int rc = ProtoWriteSection(ch, SPROTO_ID_SID, obj.sync_id);
  return rc != 0 ? rc : ProtoWriteSection(ch, SPROTO_ID_PATH, obj.path);
}

int ProtoReadObjectId(Channel& ch, ObjectID& obj) {
  int rc = ProtoReadSection(ch, SPROTO_ID_SID, &obj.sync_id);
  // Section readers return a positive byte count on success, so only negative values are failures,
  // and the count is reduced to 0 for the caller.
  if (rc < 0) return rc;
  // The path is read through ProtoReadPath, so a path from the peer is checked with
  // ProtoIsSafePath before obj.path is replaced.
  rc = ProtoReadPath(ch, obj.path);
  return rc < 0 ? rc : 0;
}

int ProtoWriteCommonAttributeBlock(Channel& ch, const CommonAttributeBlock& attr) {
  // The section width is 4, so only an mtime whose type picks the 4-byte overload passes
  // AttrOfWidth.
  return ProtoWriteSection(ch, SPROTO_ID_FILETIME, attr.mtime);
}

int ProtoReadCommonAttributeBlock(Channel& ch, CommonAttributeBlock& attr) {
  const int rc = ProtoReadSection(ch, SPROTO_ID_FILETIME, &attr.mtime);
  return rc < 0 ? rc : 0;
}

int ProtoWriteObjectMetadata(Channel& ch, const ObjectMetadata& meta) {
  // Sends size, modified time and hash, in that order, and stops at the first failure. Any
  // sections before the failed one have already been queued.
  int rc = ProtoWriteSection(ch, SPROTO_ID_FILESIZE, meta.size);
  if (rc != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, L"[ERROR] proto-common(%d): WriteObjectMetadata: Failed to send size. %s\n",
                   __LINE__, GetErrorString(rc));
    return rc;
  }
  if ((rc = ProtoWriteSection(ch, SPROTO_ID_FILETIME, meta.mtime)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                   L"[ERROR] proto-common(%d): WriteObjectMetadata: Failed to send modified time. %s\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  if ((rc = ProtoWriteSection(ch, SPROTO_ID_FILEHASH, meta.hash)) != 0) {
    Logger::LogError(Channel::OrdinaryEnd(rc), kComponent,
                   L"[ERROR] proto-common(%d): WriteObjectMetadata: Failed to send file checksum. %s\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  return 0;
}
