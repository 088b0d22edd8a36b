#ifndef QARN_TEST_SYNC_SERVER_FIXTURE_H
#define QARN_TEST_SYNC_SERVER_FIXTURE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "proto-common.h"
#include "test-support.h"

// The test sync server running on 127.0.0.1 at a port the system picks,
// with its tree and database in a private temporary folder.
class SyncServerProcess {
 public:
  // Starts the server with `extra` options; the folder survives Restart.
  explicit SyncServerProcess(const std::vector<std::string>& extra = {});
  ~SyncServerProcess();

  // Stops the server and starts it again on the same port, folder and
  // database, with the same options or with `extra` in their place.
  void Restart() { Restart(extra_); }
  void Restart(const std::vector<std::string>& extra);
  void Stop();

  // Replaces the faults the server plays (see tools/sync-server/faults.h):
  // `lines` is the whole control file, "" for none. The server reads it at
  // its next request.
  void SetFaults(const std::string& lines);
  // The times the server has announced playing the fault written `line`.
  int FaultsPlayed(const std::string& line) const;

  int port() const { return port_; }
  std::string root() const { return dir_ / "root"; }
  std::string db() const { return dir_ / "root.sqlite"; }
  bool running() const { return port_ > 0; }
  std::string Output() const { return child_ ? child_->Output() : std::string(); }
  // "running", or how the process ended (its exit code, 128 + a signal), and
  // what it printed: for the message of a failed check.
  std::string Describe() const;

  static std::string Binary();

 private:
  void Start(const std::vector<std::string>& extra);

  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = -1;
  int last_port_ = -1;
  // The port, bound here without a listener for the fixture's life.
  int held_fd_ = -1;
  std::vector<std::string> extra_;
};

// The client side of protocol 3 written out by hand with the wire codec, on
// one kept-alive connection: the server's half of every exchange is read in
// the form the client reads it. Each exchange fills `io` with the codec's
// error when the answer could not be read whole (then nothing more is read).
class V3Connection {
 public:
  // Connects and asks for a channel with session "s".
  explicit V3Connection(int port);
  uint32_t granted() const { return granted_; }

  struct Upload {
    std::string path;        // as sent, e.g. "/a/b.txt"
    uint64_t base = 0;
    uint8_t type = SFT_FILE;
    uint32_t mtime = 0;      // 0: no time block
    std::string content;     // file sent as the content block; "": none
    uint8_t kind = 0;        // 1 delta, 0 whole file
    int sent_kind = -1;      // the kind byte of the transfer; -1: `kind`
    uint64_t size = 0;       // announced
    std::string hash;        // announced
    std::function<void()> after_ack;  // runs between the acknowledgement and the content
  };
  struct UploadAnswer {
    int io = 0;
    uint32_t ack = 0;
    int code = 0;
    ObjectID obj;            // the version stored, on OK
    uint32_t mtime = 0;
    uint32_t alive = 0;
  };
  UploadAnswer Send(const Upload& up);

  struct DownloadAnswer {
    int io = 0;
    int code = 0;
    ObjectID obj;            // the current version, on OK
    uint8_t type = 0;
    uint32_t blocks = 0;
    uint32_t mtime = 0;
    uint64_t size = 0;
    std::string hash;
    uint8_t kind = 0;
    std::string content;     // what the transfer carried (a delta or the file)
    uint32_t alive = 0;
  };
  DownloadAnswer Fetch(uint64_t base, const std::string& path, uint32_t wanted = BLK_FILE | BLK_COMMON_ATTR);

  struct RemoveAnswer {
    int io = 0;
    int code = 0;
    uint32_t alive = 0;
  };
  RemoveAnswer Remove(uint64_t base, const std::string& path);

  // The protocol-3 pull: the new sync id and the paths of the events, or
  // `*to_id` left alone when the answer could not be read.
  std::vector<qarnstring> Pull(uint64_t from, uint64_t* to_id);

 private:
  Channel ch_;
  TempDir dir_;
  uint32_t granted_ = 0;
};

// An upload of `file` whole, announcing its true size and MD4.
V3Connection::Upload WholeUpload(const std::string& path, uint64_t base, const std::string& file);
// An upload of `newer` as an rsync delta against `basis` (written to
// `delta`), announcing the true size and MD4 of `newer`.
V3Connection::Upload DeltaUpload(const std::string& path, uint64_t base, const std::string& basis,
                                 const std::string& newer, const std::string& delta);
// MD4 of a file as 32 lower-case hex digits.
std::string Md4Of(const std::string& file);
// MD4 of `bytes` in the same form.
std::string Md4OfBytes(const std::string& bytes);
// `basis` patched by the rsync delta `delta`; "" when the patch fails.
std::string Patched(const std::string& basis, const std::string& delta);

#endif
