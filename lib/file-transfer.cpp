// Content transfer: a kind byte, the length, then numbered blocks of at most
// 8192 bytes, streamed through one buffer on each side.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "channel.h"
#include "error-code.h"
#include "file-op.h"
#include "local-failure.h"
#include "log.h"
#include "proto-common.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"proto_common_debug";
constexpr unsigned kBlockSize = 8192;

qarnstring ErrnoText() { return Utf8ToWide(std::strerror(errno)); }

// Why `path` could not be opened, errno being the reason: a missing folder
// is named, since "No such file or directory" alone hides that the folder
// could not be made (no right to write where it belongs, for one).
qarnstring OpenFailureText(const qarnstring& path) {
  const int err = errno;
  qarnstring text = Utf8ToWide(std::strerror(err));
  const size_t slash = path.find_last_of(L'/');
  FILE_INFO folder;
  if (err == ENOENT && slash != qarnstring::npos && slash > 0 && FSStat(path.substr(0, slash), folder) == 0 &&
      !folder.isExist) {
    text += L": the folder " + path.substr(0, slash) + L" does not exist";
  }
  errno = err;
  return text;
}

// A server that went away in the middle is named elsewhere: the line is
// then a note.
void LogFailure(const wchar_t* format, int line, int rc) {
  if (rc == ERR_INT) {
    // Cut short on purpose (a newer edit, a stop): the caller tells the outcome.
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): transfer interrupted\n", line);
    return;
  }
  Logger::LogError(Channel::OrdinaryEnd(rc), kComponent, format, line, GetErrorString(rc));
}

// Sends one block and flushes it.
int SendBlock(Channel& ch, uint32_t number, const uint8_t* data, unsigned len) {
  int rc = ProtoWriteSection(ch, SPROTO_ID_DELTAID, number);
  if (rc != 0) {
    LogFailure(L"[ERROR] proto-common(%d): WriteFile: Failed to send delta id. %s\n", __LINE__, rc);
    return rc;
  }
  if ((rc = ProtoWriteSection(ch, SPROTO_ID_DELTADATA, data, static_cast<int>(len))) != 0) {
    LogFailure(L"[ERROR] proto-common(%d): WriteFile: Failed to send delta data. %s\n", __LINE__, rc);
    return rc;
  }
  if ((rc = ch.FlushWrite(0)) != 0) {
    LogFailure(L"[ERROR] proto-common(%d): WriteFile: Failed to send data. %s\n", __LINE__, rc);
    return rc;
  }
  return 0;
}

}  // namespace

int ProtoWriteFile(Channel& ch, uint8_t kind, const qarnstring& path) {
  FILE* fp = FSOpenRead(path);
  if (fp == nullptr) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): WriteFile: Failed to open file '%s': %s\n",
                   __LINE__, path.c_str(), OpenFailureText(path).c_str());
    return ERR_SYS;
  }
  const int rc = ProtoWriteFile(ch, kind, fp);
  std::fclose(fp);
  return rc;
}

namespace {

// Sends the transfer of `length` bytes, which `read` gives in order: it fills
// `buf` with exactly `want` bytes (false when it cannot, logged).
int SendContent(Channel& ch, uint8_t kind, uint64_t length,
                const std::function<bool(uint8_t* buf, size_t want, uint64_t sent)>& read) {
  int rc = ProtoWriteSection(ch, SPROTO_ID_DELTATYPE, kind);
  if (rc != 0) {
    LogFailure(L"[ERROR] proto-common(%d): WriteFile: Failed to get delta type. %s\n", __LINE__, rc);
    return rc;
  }
  if ((rc = ProtoWriteSection(ch, SPROTO_ID_DELTALEN, length)) != 0) {
    LogFailure(L"[ERROR] proto-common(%d): WriteFile: Failed to send block count. %s\n", __LINE__, rc);
    return rc;
  }
  if (length == 0) return ch.FlushWrite(0);

  const time_t start = std::time(nullptr);
  uint8_t buf[kBlockSize];
  uint32_t blocks = 0;
  uint64_t sent = 0;
  while (sent < length) {
    const size_t want = length - sent < kBlockSize ? static_cast<size_t>(length - sent) : kBlockSize;
    if (!read(buf, want, sent)) return ERR_SYS;
    if ((rc = SendBlock(ch, blocks, buf, static_cast<unsigned>(want))) != 0) return rc;
    ++blocks;
    sent += want;
    const time_t elapsed = std::time(nullptr) - start;
    if (elapsed >= 1 && blocks % 16 == 0) {
      Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] proto-common(%d): FileTransfer: %llu/%llu KB, speed: %f Kb/s\n",
                     __LINE__, static_cast<unsigned long long>(sent >> 10),
                     static_cast<unsigned long long>(length >> 10),
                     static_cast<double>(sent) / (static_cast<double>(elapsed) * 128.0));
    }
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] proto-common(%d): WriteFile: Send %llu bytes\n", __LINE__,
                 static_cast<unsigned long long>(sent));
  if ((rc = ch.FlushWrite(0)) != 0) {
    LogFailure(L"[ERROR] proto-common(%d): WriteFile: Failed to send data. %s\n", __LINE__, rc);
    return rc;
  }
  return 0;
}

}  // namespace

int ProtoWriteFile(Channel& ch, uint8_t kind, FILE* stream) {
  off_t end = -1;
  if (fseeko(stream, 0, SEEK_END) != 0 || (end = ftello(stream)) < 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): WriteFile: fseek: %s\n", __LINE__,
                   ErrnoText().c_str());
    return ERR_SYS;
  }
  const uint64_t length = static_cast<uint64_t>(end);
  std::rewind(stream);
  // Exactly the declared length goes out: a source that grew meanwhile is
  // cut at it, one that shrank fails the transfer.
  return SendContent(ch, kind, length, [&](uint8_t* buf, size_t want, uint64_t sent) {
    const size_t got = std::fread(buf, 1, want, stream);
    if (got == want) return true;
    if (std::ferror(stream)) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): WriteFile: fread: %s\n", __LINE__,
                     ErrnoText().c_str());
    } else {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] proto-common(%d): WriteFile: source ended after %llu of %llu bytes\n", __LINE__,
                     static_cast<unsigned long long>(sent + got), static_cast<unsigned long long>(length));
    }
    return false;
  });
}

int ProtoWriteBytes(Channel& ch, uint8_t kind, const std::string& bytes) {
  return SendContent(ch, kind, bytes.size(), [&](uint8_t* buf, size_t want, uint64_t sent) {
    std::memcpy(buf, bytes.data() + sent, want);
    return true;
  });
}

namespace {

// Receives the transfer after its kind byte into `fp`, the file at `path`.
int ReceiveContent(Channel& ch, FILE* fp, const qarnstring& path) {
  uint64_t length = 0;
  int rc = ProtoReadSection(ch, SPROTO_ID_DELTALEN, &length);
  if (rc < 0) {
    LogFailure(L"[ERROR] proto-common(%d): ReadFile: Failed to get file length. %s\n", __LINE__, rc);
    return rc;
  }
  uint8_t buf[kBlockSize];
  uint64_t received = 0;
  while (received < length) {
    uint32_t number = 0;  // not compared with anything
    if ((rc = ProtoReadSection(ch, SPROTO_ID_DELTAID, &number)) < 0) {
      LogFailure(L"[ERROR] proto-common(%d): ReadFile: Failed to get block id. %s\n", __LINE__, rc);
      return rc;
    }
    unsigned n = 0;
    if ((rc = ProtoReadSection(ch, SPROTO_ID_DELTADATA, buf, sizeof(buf), &n)) < 0) {
      LogFailure(L"[ERROR] proto-common(%d): ReadFile: Failed to get block data. %s\n", __LINE__, rc);
      return rc;
    }
    // An empty block would never end the transfer; one past the declared
    // length would leave content that the length does not describe.
    if (n == 0 || n > length - received) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] proto-common(%d): ReadFile: block of %u bytes with %llu of %llu bytes received\n",
                     __LINE__, n, static_cast<unsigned long long>(received), static_cast<unsigned long long>(length));
      return ERR_PROTO;
    }
    if (std::fwrite(buf, 1, n, fp) != n) {
      NoteLocalFailure(errno, path);
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): ReadFile: write: %s\n", __LINE__,
                     ErrnoText().c_str());
      return ERR_SYS;
    }
    received += n;
  }
  return 0;
}

}  // namespace

int ProtoReadFile(Channel& ch, uint8_t* kind, const qarnstring& path) {
  FILE* fp = FSOpenWrite(path);
  if (fp == nullptr) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): ReadFile: open: , %s  %s\n", __LINE__,
                   path.c_str(), OpenFailureText(path).c_str());
    return ERR_SYS;
  }
  int rc = ProtoReadSection(ch, SPROTO_ID_DELTATYPE, kind);
  if (rc < 0) {
    LogFailure(L"[ERROR] proto-common(%d): ReadFile: Failed to get delta type. %s\n", __LINE__, rc);
  } else {
    rc = ReceiveContent(ch, fp, path);
  }
  if (std::fclose(fp) != 0) {
    NoteLocalFailure(errno, path);
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] proto-common(%d): ReadFile: close: %s\n", __LINE__,
                   ErrnoText().c_str());
    return ERR_SYS;
  }
  return rc;
}
