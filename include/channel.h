#ifndef QARN_CHANNEL_H
#define QARN_CHANNEL_H

#include <cstdint>
#include <string>

// One TCP conversation with the server over IPv4: a send ring and a receive
// ring of `capacity` bytes each, readiness waits of one slice (3 s), and an
// idle budget (`channel_timeout`, 10 s by default) for each connect,
// FlushWrite and refill call. The budget counts only slices that ended
// without readiness, 3 seconds each, and progress does not reset it: the call
// fails once the idle slices reach the budget (four slices, 12 s, for 10).
//
// Nothing is sent until the send ring overflows or the caller flushes. Not
// thread-safe: one owner at a time; only the abort flag may be raised from
// another thread. All integers go on the wire big-endian.
//
// Results: 0 on success, else ERR_INVAL, ERR_SYS, ERR_IO, ERR_TIMEOUT or
// ERR_INT (abort flag raised). After a failed transfer the buffered bytes are
// not relied upon: callers close or drop the channel.
class Channel {
 public:
  explicit Channel(unsigned capacity);
  ~Channel();  // Close, then frees the rings
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Connects to dotted IPv4 `ip`:`port`. ERR_INVAL for an empty address or a
  // port outside 0..65535; ERR_SYS when the socket options cannot be set;
  // ERR_IO when the peer refuses, cannot be reached within the budget, or
  // the address is not a dotted IPv4 address; ERR_INT when the abort flag
  // was raised while connecting. `tls` is ignored: the channel
  // never speaks TLS. A socket still held is closed without a flush first;
  // callers close an open channel (flushing it) before opening it again.
  int Open(const std::string& ip, int port, bool tls);

  // The local-socket form: opens nothing and returns 0, so every later
  // transfer fails with ERR_IO at once.
  int Open(const std::string& local_path);

  // Takes over an accepted, connected socket (the server side). The channel
  // owns it from now on. 0, or ERR_SYS when it cannot be made non-blocking
  // (the socket is then closed).
  int Attach(int fd);

  // Shuts the socket down and closes it, then empties both rings. Queued
  // bytes go only as far as the socket takes them at once: Close never waits
  // for the peer, so it lasts no longer than the socket's 1-second linger
  // (a peer that stopped reading). A channel without a socket only empties
  // its rings and logs nothing.
  void Close();

  bool IsOpen() const { return m_fd >= 0; }
  // True when the last transfer of the calling thread failed as the peer
  // closed or reset the connection (until a transfer moves bytes again or
  // the thread opens a channel): the server went away, which a reconnect
  // names if it lasts, so the failure's other lines are notes.
  static bool PeerGone();
  // True when `rc`, the failure of a transfer on the calling thread, is of
  // the ordinary course or named already, so that the lines telling it are
  // notes: cut short on purpose (ERR_INT: a stop, a newer edit of the
  // file), or ERR_IO as the server went away (PeerGone) or cannot be
  // reached (the last Open failed to connect: the channel names it once).
  // `rc` ERR_TIMEOUT counts too when the transfer ran out of its budget
  // after the peer had answered: a late answer is told by the channel (a
  // note, the server named once when it stays late).
  static bool OrdinaryEnd(int rc);
  // An exchange of the calling thread ended well: a run of late answers
  // (see IdleBudgetSpent) ends, and a server named as late is said to
  // answer in time again, once.
  static void ExchangeDone();
  // True when the channel is open and its peer has closed its end with
  // nothing left to read: a kept connection the server let go.
  bool PeerClosed() const;
  // True when the last Open of the calling thread failed to connect: the
  // channel names an unreachable server once, at its first failure (repeats
  // go to the debug level), so callers skip their own lines for it.
  static bool LastOpenFailureRepeated();

  // Told by the reader of the first answer on a connection (its header:
  // `rc` 0 when it was one of the protocol). A peer whose first answer is
  // not of the protocol (ERR_PROTO) or never comes (ERR_TIMEOUT) is no sync
  // server: named once per address, repeats at the debug level, and the
  // failure's other lines on the calling thread become notes (OrdinaryEnd,
  // LastOpenFailureRepeated) until it opens a channel again. The first
  // proper answer from an address named so is logged as a warning.
  void NoteFirstAnswer(int rc);
  // Whether the connection's first answer is still to be read.
  bool AwaitingFirstAnswer() const { return !m_answered; }

  // Bytes received and not yet read.
  unsigned Unread() const { return r_size; }
  unsigned Capacity() const { return capacity; }

  void SetTimeout(uint32_t seconds) { channel_timeout = seconds; }
  uint32_t GetTimeout() const { return channel_timeout; }

  // Installs (or, with null, removes) the abort flag. The caller keeps the
  // int alive while it is installed; any thread may set it non-zero, and the
  // connect, flush or refill waiting on the socket then fails with ERR_INT
  // within about 100 ms.
  void SetFlag(int* abort_flag) { flag = abort_flag; }

  // Queues `len` bytes (at most `capacity`: else ERR_INVAL and nothing is
  // queued), flushing first as much as is needed to make room.
  int Write(const void* data, unsigned len);

  // Sends queued bytes until at least `n` have gone (0: all of them).
  int FlushWrite(int n);

  // Reads exactly `len` bytes or fails. `out_count` (when given) receives the
  // number of bytes placed in `buf`, also on failure.
  int Read(void* buf, unsigned len, unsigned* out_count = nullptr);

  // The next byte to be read, left unread: waits for it like Read. Lets a
  // reader tell which of two messages follows.
  int Peek(uint8_t* v);

  int WriteByte(uint8_t v);
  int WriteInt16(uint16_t v);
  int WriteInt32(uint32_t v);
  int WriteInt64(uint64_t v);
  // On failure the output is left untouched.
  int ReadByte(uint8_t* v);
  int ReadInt16(uint16_t* v);
  int ReadInt32(uint32_t* v);
  int ReadInt64(uint64_t* v);

  // The real length of one waiting slice for channels made from now on,
  // process-wide. Production keeps 3000 ms; tests shorten it so that a budget
  // runs out in a fraction of a second. The budget arithmetic still counts 3
  // seconds per slice, so a call gives up after the same number of slices.
  static void SetWaitSlice(unsigned ms);

 private:
  int CreateSock();
  int SetLinger(int fd, int seconds);
  int SetNonBlock(int fd);
  // `failure`: the errno of a refused or timed-out connect (ETIMEDOUT), else 0.
  int ConnectWithTimeout(int fd, const std::string& ip, int port, int& failure);
  // Logs the outcome of a connect to `ip`:`port` (`failure` 0: connected):
  // the first failure of a run names the address, repeats of it go to the
  // debug level, and the first success after failures is logged.
  void ReportConnect(const std::string& ip, int port, int failure);
  // Waits up to one slice for `fd`, looking at the abort flag every 100 ms:
  // > 0 ready, 0 slice over (or `aborted` set), < 0 the poll failed.
  int WaitReady(int fd, bool for_write, bool& aborted);
  // One readiness wait of a slice: 0 when ready, ERR_TIMEOUT, ERR_INT or ERR_IO.
  int WaitSlice(bool for_write);
  // The count of one send or recv, or ERR_IO (logged) for a failure or a
  // closed peer.
  int TransferResult(long n, bool for_write);
  int ReadFd(uint8_t* buf, unsigned len);
  int WriteFd(const uint8_t* buf, unsigned len);
  int ReadMore(int want);
  // Counts one slice that ended without readiness against the idle budget of
  // the current connect, flush or refill call (`waited`, 0 when the call
  // began; progress never resets it). True once the budget is spent: then
  // `give_up` is logged with `line` and `channel_timeout`, and the call fails.
  // A `give_up` that is not a note tells a late answer (ReportLate).
  bool IdleBudgetSpent(uint32_t& waited, const wchar_t* give_up, int line) const;
  // The budget of a transfer after the peer's first answer ran out: the
  // `give_up` line is a note, since the retry usually mends it; the second
  // in a row on the calling thread names the server once ("[ERROR]"), its
  // repeats go to the debug level, until ExchangeDone.
  void ReportLate(const wchar_t* give_up, int line) const;
  // Sends what is queued as far as the socket takes it without waiting.
  void HandOverQueued();
  // The contiguous run of queued bytes from w_head.
  unsigned QueuedRun() const;
  // Forgets the first `n` queued bytes once they are sent.
  void DropSent(unsigned n);
  bool Aborted() const;
  unsigned TakeUnread(uint8_t* dst, unsigned len);

  int m_fd = -1;
  uint8_t* w_buf;
  unsigned w_head = 0;
  unsigned w_size = 0;
  uint8_t* r_buf;
  unsigned r_head = 0;
  unsigned r_size = 0;
  unsigned capacity;
  unsigned m_timeout_ms;          // real length of one waiting slice
  std::string m_peer;             // "address:port" as configured, for the log
  bool m_answered = true;         // the peer's first answer has been read
  uint32_t channel_timeout = 10;  // idle budget in seconds
  int* flag = nullptr;
};

#endif
