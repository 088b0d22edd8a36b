// The TCP channel: ring buffers over a non-blocking socket, waits in slices.

#include "channel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>

#include "error-code.h"
#include "log.h"
#include "host-lookup.h"
#include "socket.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"channel_debug";

// The budget counts every idle slice as this many seconds, whatever its real
// length (see Channel::SetWaitSlice).
constexpr uint32_t kSliceSeconds = 3;

std::atomic<unsigned> g_slice_ms{kSliceSeconds * 1000};

qarnstring ErrnoText(int err) { return Utf8ToWide(SockErrorText(err)); }

// Failed connects of the process by server address: every task retries
// every few seconds while a server cannot be reached, and each failure
// would otherwise fill the log with the same lines.
std::mutex reach_lock;
std::map<std::string, RepeatedFailure> reach_failures;
// Set by Open on its thread: its failure repeats the one before for that
// address.
thread_local bool open_failure_repeated = false;
// Set by NoteFirstAnswer on its thread: the peer just opened is named as no
// sync server; cleared by Open.
thread_local bool peer_foreign = false;
// Addresses whose peer answered as no sync server, by address: named once.
std::map<std::string, RepeatedFailure> foreign_peers;
// Set by a transfer on its thread that failed as the peer closed or reset
// the connection; cleared by one that moved bytes and by Open.
thread_local bool peer_gone = false;

// Transfers of the calling thread in a row that ran out of their budget once
// the peer had answered (a busy server answering late), since the thread's
// last exchange that ended well (Channel::ExchangeDone). The first is a note:
// the retry usually mends it; the second names the server once.
thread_local int late_in_row = 0;
thread_local std::string late_peer;  // the address of the last of them
// Set by such a transfer on its thread; cleared by one that moved bytes and
// by Open: the failure's other lines are notes.
thread_local bool late_answer = false;
// Addresses named as answering too late, until an exchange with them ends
// well again; under reach_lock. The count lets ExchangeDone skip the lock.
std::set<std::string> late_named;
std::atomic<int> late_named_count{0};

std::string AddressOf(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

// The connect failure of a host name the resolver does not know (no errno
// value has this number).
constexpr int kUnresolved = -1000;

}  // namespace

bool Channel::LastOpenFailureRepeated() { return open_failure_repeated || peer_foreign; }

bool Channel::PeerGone() { return peer_gone; }

bool Channel::OrdinaryEnd(int rc) {
  return rc == ERR_INT || peer_foreign || (rc == ERR_IO && (peer_gone || open_failure_repeated)) ||
         (rc == ERR_TIMEOUT && late_answer);
}

void Channel::ExchangeDone() {
  if (late_in_row == 0) return;
  late_in_row = 0;
  if (late_named_count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> hold(reach_lock);
  if (late_named.erase(late_peer) == 0) return;
  late_named_count.fetch_sub(1, std::memory_order_relaxed);
  Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] channel(%d): the server at %s answers in time again\n",
                 __LINE__, Utf8ToWide(late_peer).c_str());
}

void Channel::ReportLate(const wchar_t* give_up, int line) const {
  late_answer = true;
  late_peer = m_peer;
  // The channel's own line is a note; a server that stays late is named
  // once by the line after it.
  Logger::LogError(true, kComponent, give_up, line, channel_timeout);
  if (++late_in_row < 2) return;
  std::lock_guard<std::mutex> hold(reach_lock);
  if (!late_named.insert(m_peer).second) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): still no answer in time from the server at %s\n",
                   __LINE__, Utf8ToWide(m_peer).c_str());
    return;
  }
  late_named_count.fetch_add(1, std::memory_order_relaxed);
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 L"[ERROR] channel(%d): the server at %s gave no answer in %u seconds, again when tried again; "
                 L"retries that fail the same way are not logged\n",
                 __LINE__, Utf8ToWide(m_peer).c_str(), channel_timeout);
}

void Channel::NoteFirstAnswer(int rc) {
  if (m_answered) return;
  m_answered = true;
  std::lock_guard<std::mutex> hold(reach_lock);
  RepeatedFailure& record = foreign_peers[m_peer];
  if (rc == 0) {
    if (const long failed = record.Succeeded()) {
      Logger::LogMsg(Logger::L_WARNING, kComponent,
                     L"[WARNING] channel(%d): a sync server answers at %s now, after %ld connections that got no "
                     L"answer of one\n",
                     __LINE__, Utf8ToWide(m_peer).c_str(), failed);
    }
    return;
  }
  if (rc != ERR_PROTO && rc != ERR_TIMEOUT) return;
  peer_foreign = true;
  if (!record.Failed(rc)) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): still no sync server at %s\n", __LINE__,
                   Utf8ToWide(m_peer).c_str());
    return;
  }
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 rc == ERR_PROTO
                     ? L"[ERROR] channel(%d): what answers at %s is not a sync server: its answer is not of the sync "
                       L"protocol (check server and port); retries that fail the same way are not logged\n"
                     : L"[ERROR] channel(%d): what answers at %s is not a sync server: it took the connection but "
                       L"gave no answer in %u seconds (check server and port); retries that fail the same way are "
                       L"not logged\n",
                 __LINE__, Utf8ToWide(m_peer).c_str(), channel_timeout);
}

bool Channel::PeerClosed() const { return m_fd >= 0 && SockPeerClosed(m_fd); }

void Channel::SetWaitSlice(unsigned ms) { g_slice_ms.store(ms == 0 ? 1 : ms); }

Channel::Channel(unsigned cap)
    : w_buf(new uint8_t[cap]), r_buf(new uint8_t[cap]), capacity(cap), m_timeout_ms(g_slice_ms.load()) {}

Channel::~Channel() {
  Close();
  delete[] w_buf;
  delete[] r_buf;
}

bool Channel::Aborted() const {
  // Another thread raises the flag without a lock: read it as a shared value.
  return flag != nullptr && std::atomic_ref<int>(*flag).load(std::memory_order_relaxed) != 0;
}

// The abort flag is looked at this often while a slice lasts, so a raised
// flag ends a wait promptly instead of after a whole slice.
constexpr unsigned kAbortCheckMs = 100;

int Channel::WaitReady(int fd, bool for_write, bool& aborted) {
  aborted = false;
  unsigned left = m_timeout_ms;
  for (;;) {
    if (Aborted()) {
      aborted = true;
      return 0;
    }
    const unsigned step = std::min(left, kAbortCheckMs);
    const int rc = for_write ? SockWaitWritable(fd, static_cast<int>(step))
                             : SockWaitReadable(fd, static_cast<int>(step));
    left -= step;
    if (rc != 0 || left == 0) return rc;
  }
}

bool Channel::IdleBudgetSpent(uint32_t& waited, const wchar_t* give_up, int line) const {
  // Every idle slice counts kSliceSeconds whatever its real length, so a
  // budget gives up after the same number of slices when tests shorten them.
  waited += kSliceSeconds;
  if (waited < channel_timeout) return false;
  if (std::wcsncmp(give_up, L"[NOTE]", 6) == 0) {
    Logger::LogMsg(Logger::L_NOTICE, kComponent, give_up, line, channel_timeout);
  } else {
    ReportLate(give_up, line);
  }
  return true;
}

int Channel::CreateSock() { return SockCreateTcp4(); }

int Channel::SetLinger(int fd, int seconds) {
  if (SockSetLinger(fd, seconds) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): setsockopt: %s\n", __LINE__,
                   ErrnoText(errno).c_str());
    return ERR_SYS;
  }
  return 0;
}

int Channel::SetNonBlock(int fd) {
  if (SockSetNonBlock(fd) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): ioctl: Error code: %d\n", __LINE__,
                   errno);
    return ERR_SYS;
  }
  return 0;
}

int Channel::ConnectWithTimeout(int fd, const std::string& ip, int port, int& failure) {
  failure = 0;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): connect to %s:%d\n", __LINE__,
                 Utf8ToWide(ip).c_str(), port);
  const int started = SockConnectStart(fd, ip, port);
  if (started == 0) return 0;
  if (started < 0) {
    failure = errno;
    return ERR_SYS;
  }
  uint32_t waited = 0;
  for (;;) {
    bool aborted;
    const int rc = WaitReady(fd, true, aborted);
    if (aborted) return ERR_INT;
    if (rc > 0) {
      // Writable means the attempt ended; only SO_ERROR tells how.
      const int err = SockPendingError(fd);
      if (err == 0) return 0;
      failure = err;
      return ERR_IO;
    }
    if (rc < 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): select: Error Code: %d\n", __LINE__,
                     errno);
      return ERR_SYS;
    }
    waited += kSliceSeconds;
    if (waited >= channel_timeout) {
      failure = ETIMEDOUT;
      return ERR_IO;
    }
  }
}

void Channel::ReportConnect(const std::string& ip, int port, int failure) {
  const std::string address = AddressOf(ip, port);
  std::lock_guard<std::mutex> hold(reach_lock);
  RepeatedFailure& record = reach_failures[address];
  if (failure == 0) {
    open_failure_repeated = false;
    if (const long failed = record.Succeeded()) {
      Logger::LogMsg(Logger::L_WARNING, kComponent,
                     L"[WARNING] channel(%d): the server at %s is reached again after %ld failed connects\n",
                     __LINE__, Utf8ToWide(address).c_str(), failed);
    }
    return;
  }
  // From the first failure on, the channel's own line names it: callers skip
  // theirs.
  open_failure_repeated = true;
  if (!record.Failed(failure)) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): still cannot reach the server at %s\n",
                   __LINE__, Utf8ToWide(address).c_str());
    return;
  }
  // The failure is named once, by the "cannot reach" line below; the
  // channel's own detail goes before it at the note level.
  if (failure == ETIMEDOUT) {
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   L"[NOTE] channel(%d): Channel timed out during connect (%d seconds), abort anyway\n", __LINE__,
                   static_cast<int>(channel_timeout));
  } else if (failure == EINVAL) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): Invalid arguments (ip: %s, port: %d)\n",
                   __LINE__, Utf8ToWide(ip).c_str(), port);
  } else {
    Logger::LogMsg(Logger::L_NOTICE, kComponent, L"[NOTE] channel(%d): connect: Error Code: %d\n", __LINE__,
                   failure);
  }
  Logger::LogMsg(Logger::L_ERR, kComponent,
                 L"[ERROR] channel(%d): cannot reach the server at %s: %s; retries that fail the same way are not "
                 L"logged\n",
                 __LINE__, Utf8ToWide(address).c_str(),
                 failure == EINVAL        ? L"no usable server address or port is configured"
                 : failure == kUnresolved ? L"the name cannot be resolved to an IPv4 address"
                                          : ErrnoText(failure).c_str());
}

int Channel::Open(const std::string& ip, int port, bool /*tls*/) {
  // A socket still held would leak when the new one takes its place.
  if (m_fd >= 0) SockClose(m_fd);
  m_fd = -1;
  peer_gone = false;
  peer_foreign = false;
  late_answer = false;
  m_peer = AddressOf(ip, port);
  m_answered = false;
  int rc = 0;
  int failure = 0;
  // A host name is looked up at every connect, so a changed address is
  // followed; the first IPv4 address the resolver gives is used.
  std::string address = ip;
  std::vector<std::string> found;
  // Digits and dots alone are an address, however malformed: never handed
  // to the resolver, which reads "1.2.3" as 1.2.0.3.
  const bool name = ip.find_first_not_of("0123456789.") != std::string::npos;
  if (name && !IsDottedIPv4(ip)) {
    if (ResolveIPv4(ip, found) == 0 && !found.empty()) {
      address = found.front();
    } else {
      rc = ERR_IO;
      failure = kUnresolved;
    }
  }
  if (failure == kUnresolved) {
    ReportConnect(ip, port, failure);
  } else if (ip.empty() || port < 0 || port > 65535) {
    rc = ERR_INVAL;
    failure = EINVAL;
  } else {
    m_fd = CreateSock();
    if (m_fd < 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): socket: %s\n", __LINE__,
                     ErrnoText(errno).c_str());
      rc = ERR_SYS;
    } else if ((rc = SetLinger(m_fd, 1)) == 0 && (rc = SetNonBlock(m_fd)) == 0) {
      // Requests are flushed in parts (the basic request first): each part
      // must leave at once.
      SockSetNoDelay(m_fd);
      const int connected = ConnectWithTimeout(m_fd, address, port, failure);
      // A raised abort flag stays visible as such; every other failure is ERR_IO.
      if (connected != 0) rc = connected == ERR_INT ? ERR_INT : ERR_IO;
      if (connected == 0 || failure != 0) ReportConnect(ip, port, failure);
    }
  }
  if (failure == EINVAL) ReportConnect(ip, port, failure);
  if (rc != 0) {
    if (m_fd >= 0) SockClose(m_fd);
    m_fd = -1;
    return rc;
  }
  w_head = w_size = r_head = r_size = 0;
  return 0;
}

int Channel::Open(const std::string& /*local_path*/) { return 0; }

int Channel::Attach(int fd) {
  if (SetNonBlock(fd) != 0) {
    SockClose(fd);
    return ERR_SYS;
  }
  SockSetNoDelay(fd);  // fails harmlessly on a socket that is not TCP
  m_fd = fd;
  m_answered = true;
  w_head = w_size = r_head = r_size = 0;
  return 0;
}

void Channel::Close() {
  if (m_fd >= 0) {
    HandOverQueued();
    if (SockShutdown(m_fd) != 0) {
      // A peer that already went leaves nothing to shut down: no fault.
      const int err = errno;
      if (err == ENOTCONN) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): Channel: shutdown: %s\n", __LINE__,
                       ErrnoText(err).c_str());
      } else {
        Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): Channel: shutdown: %s\n", __LINE__,
                       ErrnoText(err).c_str());
      }
    }
    SockClose(m_fd);
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): Channel: socket %d closed\n", __LINE__,
                   m_fd);
    m_fd = -1;
  }
  // A channel without a socket has nothing to send or shut down: it only
  // forgets what it buffered, silently.
  w_head = w_size = r_head = r_size = 0;
}

void Channel::HandOverQueued() {
  // Every writer flushes its own message, so bytes still queued here are the
  // rest of an exchange that failed. A peer that stopped reading must not
  // hold the close up for the flush budget: no wait, only what the socket
  // takes at once. An exchange given up on purpose (the abort flag raised)
  // stays cut off: the rest of an upload would let the server take a
  // version the client never records.
  if (Aborted()) return;
  while (w_size > 0) {
    const long n = SockSend(m_fd, w_buf + w_head, QueuedRun());
    if (n <= 0) break;
    DropSent(static_cast<unsigned>(n));
  }
}

unsigned Channel::QueuedRun() const { return std::min(w_size, capacity - w_head); }

void Channel::DropSent(unsigned n) {
  w_head += n;
  w_size -= n;
  if (w_head == capacity || w_size == 0) w_head = 0;
}

int Channel::WaitSlice(bool for_write) {
  const wchar_t* const fn = for_write ? L"WriteFd" : L"ReadFd";
  if (m_fd < 0) {
    // Waiting on no socket would only burn the budget.
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): %s: no connection\n", __LINE__, fn);
    return ERR_IO;
  }
  bool aborted;
  const int rc = WaitReady(m_fd, for_write, aborted);
  if (aborted) return ERR_INT;
  if (rc < 0) {
    if (for_write) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): select: %s\n", __LINE__,
                     ErrnoText(errno).c_str());
    } else {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): select: [%d] %s\n", __LINE__, rc,
                     ErrnoText(errno).c_str());
    }
    return ERR_IO;
  }
  if (rc == 0) {
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): select: timeout\n", __LINE__);
    return ERR_TIMEOUT;
  }
  return 0;
}

int Channel::TransferResult(long n, bool for_write) {
  if (n > 0) {
    peer_gone = false;
    late_answer = false;
    if (for_write) {
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): WriteFd: write %d bytes\n", __LINE__,
                     static_cast<int>(n));
    } else {
      // A peer that answers (a connection kept from before, say): what
      // failed on this thread earlier is not this exchange's cause.
      if (m_answered) peer_foreign = false;
      Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): ReadFd: read %d bytes\n", __LINE__,
                     static_cast<int>(n));
    }
    return static_cast<int>(n);
  }
  const int err = n < 0 ? errno : 0;
  // A server that went away is named where it matters: the reconnect that
  // fails names it once. This transfer's lines, and those of the layers
  // above about it, are notes.
  peer_gone = n == 0 || err == ECONNRESET || err == EPIPE || err == ECONNABORTED || err == ETIMEDOUT;
  Logger::LogError(peer_gone, kComponent,
                   for_write ? L"[ERROR] channel(%d): write: %s\n" : L"[ERROR] channel(%d): read: %s\n", __LINE__,
                   ErrnoText(err).c_str());
  if (n == 0) {
    Logger::LogError(peer_gone, kComponent,
                   for_write ? L"[ERROR] channel(%d): Diagnose: select says the socket is writeable but actually we "
                               L"can't write ... connection closed?\n"
                             : L"[ERROR] channel(%d): Diagnose: select says the socket is readable but actually we "
                               L"can't read ... connection closed?\n",
                   __LINE__);
  }
  return ERR_IO;
}

int Channel::ReadFd(uint8_t* buf, unsigned len) {
  if (len == 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): ReadFd: request 0\n", __LINE__);
    return ERR_INVAL;
  }
  // Bytes already there are taken at once; only a socket with none is
  // waited on (a wait costs a system call of its own).
  if (m_fd >= 0) {
    const long n = SockTryRecv(m_fd, buf, len);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return TransferResult(n, false);
  }
  const int rc = WaitSlice(false);
  return rc != 0 ? rc : TransferResult(SockRecv(m_fd, buf, len), false);
}

int Channel::WriteFd(const uint8_t* buf, unsigned len) {
  // Likewise a socket with room takes the bytes at once.
  if (m_fd >= 0) {
    const long n = SockTrySend(m_fd, buf, len);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return TransferResult(n, true);
  }
  const int rc = WaitSlice(true);
  return rc != 0 ? rc : TransferResult(SockSend(m_fd, buf, len), true);
}

int Channel::Write(const void* data, unsigned len) {
  if (len > capacity) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] channel(%d): Write: Exceed maximum data block size\n",
                   __LINE__);
    return ERR_INVAL;
  }
  if (w_size + len > capacity) {
    const int rc = FlushWrite(static_cast<int>(w_size + len - capacity));
    if (rc != 0) {
      Logger::LogError(OrdinaryEnd(rc), kComponent, L"[ERROR] channel(%d): Write: FlushWrite failed\n",
                       __LINE__);
      return rc;
    }
  }
  const uint8_t* src = static_cast<const uint8_t*>(data);
  unsigned tail = (w_head + w_size) % capacity;
  unsigned left = len;
  while (left > 0) {
    const unsigned run = std::min(left, capacity - tail);
    std::memcpy(w_buf + tail, src, run);
    src += run;
    left -= run;
    tail = (tail + run) % capacity;
  }
  w_size += len;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): Write: write %d bytes\n", __LINE__,
                 static_cast<int>(len));
  return 0;
}

int Channel::FlushWrite(int n) {
  if (n == 0) n = static_cast<int>(w_size);
  int sent = 0;
  uint32_t waited = 0;
  while (sent < n && w_size > 0) {
    if (Aborted()) return ERR_INT;
    const unsigned run = QueuedRun();
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): WriteFd: from %d, len %d\n", __LINE__,
                   static_cast<int>(w_head), static_cast<int>(run));
    const int rc = WriteFd(w_buf + w_head, run);
    if (rc > 0) {
      sent += rc;
      DropSent(static_cast<unsigned>(rc));
    } else if (rc == ERR_TIMEOUT) {
      if (IdleBudgetSpent(waited, L"[ERROR] channel(%d): FlushWrite: Channel timeout for %u seconds\n", __LINE__)) {
        return ERR_TIMEOUT;
      }
    } else {
      return rc;
    }
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): FlushWrite: flush at least %d bytes\n",
                 __LINE__, n);
  return 0;
}

int Channel::ReadMore(int want) {
  if (want <= 0) return 0;
  int received = 0;
  uint32_t waited = 0;
  while (received < want) {
    if (Aborted()) return ERR_INT;
    if (r_size == 0) r_head = 0;
    // The whole contiguous free space: behind the unread bytes up to the end
    // of the ring, or, when they already wrap, from their end up to r_head.
    unsigned start = r_head + r_size;
    unsigned len;
    if (start < capacity) {
      len = capacity - start;
    } else {
      start -= capacity;
      len = r_head - start;
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   L"[DEBUG] channel(%d): ReadMore: want = %d, total = %d, len = %d, r_head = %d, r_size = %d\n",
                   __LINE__, want, received, static_cast<int>(len), static_cast<int>(r_head),
                   static_cast<int>(r_size));
    const int rc = ReadFd(r_buf + start, len);
    if (rc > 0) {
      received += rc;
      r_size += static_cast<unsigned>(rc);
    } else if (rc == ERR_TIMEOUT) {
      // Before the peer's first answer the reader of that answer names a
      // peer that never answers (NoteFirstAnswer): this line is a note.
      if (IdleBudgetSpent(waited,
                          m_answered ? L"[ERROR] channel(%d): ReadMore: Channel timeout for %u seconed\n"
                                     : L"[NOTE] channel(%d): ReadMore: Channel timeout for %u seconed\n",
                          __LINE__)) {
        return ERR_TIMEOUT;
      }
    } else {
      return rc;
    }
  }
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): ReadMore: read at least %d bytes\n",
                 __LINE__, want);
  return 0;
}

unsigned Channel::TakeUnread(uint8_t* dst, unsigned len) {
  const unsigned take = std::min(len, r_size);
  unsigned done = 0;
  while (done < take) {
    const unsigned run = std::min(take - done, capacity - r_head);
    std::memcpy(dst + done, r_buf + r_head, run);
    done += run;
    r_head = (r_head + run) % capacity;
    r_size -= run;
  }
  if (r_size == 0) r_head = 0;
  return take;
}

int Channel::Read(void* buf, unsigned len, unsigned* out_count) {
  uint8_t* dst = static_cast<uint8_t*>(buf);
  unsigned total = TakeUnread(dst, len);
  int rc = 0;
  while (total < len) {
    const unsigned chunk = std::min(len - total, capacity);
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): want = %d, len = %d, total = %d, capacity = %d\n",
                   __LINE__, static_cast<int>(chunk), static_cast<int>(len), static_cast<int>(total),
                   static_cast<int>(capacity));
    rc = ReadMore(static_cast<int>(chunk));
    // On failure the bytes that did arrive are still handed over.
    total += TakeUnread(dst + total, chunk);
    if (rc != 0) break;
  }
  if (out_count != nullptr) *out_count = total;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] channel(%d): Read: read %d bytes, head = %d, size = %d\n",
                 __LINE__, static_cast<int>(total), static_cast<int>(r_head), static_cast<int>(r_size));
  return rc;
}

int Channel::Peek(uint8_t* v) {
  if (r_size == 0) {
    const int rc = ReadMore(1);
    if (rc != 0) return rc;
  }
  *v = r_buf[r_head];
  return 0;
}

int Channel::WriteByte(uint8_t v) { return Write(&v, 1); }

int Channel::WriteInt16(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return Write(b, sizeof(b));
}

int Channel::WriteInt32(uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  return Write(b, sizeof(b));
}

int Channel::WriteInt64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  return Write(b, sizeof(b));
}

namespace {

template <typename T>
int ReadBigEndian(Channel& ch, T* v) {
  uint8_t b[sizeof(T)];
  const int rc = ch.Read(b, sizeof(T));
  if (rc != 0) return rc;
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | b[i]);
  *v = value;
  return 0;
}

}  // namespace

int Channel::ReadByte(uint8_t* v) { return ReadBigEndian(*this, v); }
int Channel::ReadInt16(uint16_t* v) { return ReadBigEndian(*this, v); }
int Channel::ReadInt32(uint32_t* v) { return ReadBigEndian(*this, v); }
int Channel::ReadInt64(uint64_t* v) { return ReadBigEndian(*this, v); }
