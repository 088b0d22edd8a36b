#ifndef SYNC_SERVER_FAULTS_H
#define SYNC_SERVER_FAULTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "channel.h"
#include "qarn-types.h"

// Faults the test server plays on purpose, so that tests can watch a client
// meet a server that breaks, stalls, refuses, lies or sends bad data.
//
// The faults live in a control file, one per line, that the server reads
// again at every request, so a test switches them while the server runs:
//
//   EXCHANGE [PATH] ACTION [ARGUMENT]        # a comment
//
//   EXCHANGE  connect | pull | upload | download | remove
//   PATH      "/" and a path: only exchanges about that path (the request's
//             path; for a pull, the path of each event) are hit; without it
//             every exchange of the kind is
//   ACTION    drop STAGE      the connection is closed at STAGE
//             stall STAGE     nothing more is sent from STAGE on and nothing
//                             read; the connection stays open until the line
//                             leaves the file, then it is closed
//             pause STAGE     as stall, but once the line leaves the file
//                             the exchange goes on where it stopped, whole
//                             (an upload's content stage pauses before any
//                             of its content is read)
//             result CODE     the result byte CODE (1..255) is answered, in
//                             the exchange's own form, instead of the work
//             corrupt         a download's content (whole file or delta) has
//                             its middle byte changed
//             wrong-hash      a download announces an MD4 that is not its
//                             content's
//             longer          a download's content is one byte longer than
//             shorter         (shorter: one byte short of) the size announced
//             path "TEXT"     every path the answer names (events of a pull,
//                             the object of an upload or download) is TEXT;
//                             \0, \\ and \" stand for NUL, \ and "
//             event TYPE STATUS "TEXT"
//                             a pull's answer carries one event more, just
//                             before the event of PATH (without PATH: before
//                             its first event), with that event's sync id,
//                             the FILETYPE byte TYPE, the FILESTATUS byte
//                             STATUS and the path TEXT (quoted as above); an
//                             existing file (0 1) of protocol 3 has size 0
//                             and the MD4 of nothing
//             sid VALUE       the sync id an upload's or a download's answer
//                             gives its object is VALUE: a number, "base"
//                             (the request's base: a download then carries
//                             no content, as for a client that is up to
//                             date) or "below" (one less than the base, 0 at
//                             least)
//   STAGE     request   the request is read up to its path (a pull or a
//                       connection request: its header); nothing is done
//             header    the answer's header has gone out, nothing more
//             sections  the answer's result and the sections before its
//                       first path have gone out (a pull: before the first
//                       event's path)
//             content   half of the content has gone out (download) or come
//                       in (upload); nothing is stored
//             answer    the work is done (an upload stored, a removal made);
//                       nothing of the final answer has gone out
//             grant     everything but the keep-alive grant has gone out
//
// Protocol 1 removes with an upload request (FILEOP 0); it counts as a
// removal here. A stage an exchange does not have never comes.
//
// Every fault played prints one line on standard output when it strikes,
// "fault: " and its line as written (a stall or a pause again with
// " lifted" when it ends), so that tests can wait for it. A line that cannot be read is
// reported on standard error and ignored.

enum class FaultExchange { kNone, kConnect, kPull, kUpload, kDownload, kRemove };
enum class FaultAction { kDrop, kStall, kPause, kResult, kCorrupt, kWrongHash, kLonger, kShorter, kPath, kEvent, kSid };
enum class FaultSid { kNumber, kBase, kBelow };
enum class FaultStage { kRequest, kHeader, kSections, kContent, kAnswer, kGrant };

struct Fault {
  FaultExchange exchange = FaultExchange::kNone;
  std::string scope;  // store form (no leading "/"); empty: every path
  FaultAction action = FaultAction::kDrop;
  FaultStage stage = FaultStage::kRequest;  // drop, stall, pause
  int code = 0;                             // result
  std::string text;                         // path, event: raw bytes, NULs included
  uint8_t type = 0, status = 0;             // event
  FaultSid sid = FaultSid::kNumber;         // sid
  uint64_t number = 0;                      // sid kNumber
  std::string line;                         // as written, comment and blanks trimmed
};

// The faults of a control file's text. Lines that cannot be read are left
// out and described in `errors`, one per line.
std::vector<Fault> ParseFaults(const std::string& text, std::string* errors);

// The faults of one connection. Every hook is called by the session at its
// point of an exchange; the hooks decide whether a fault strikes there.
// After a drop the channel is closed: the session's later reads and writes
// fail, so it ends on its own. Not thread-safe: one per session.
class Faults {
 public:
  // `control_file` empty: no faults, every hook passes.
  Faults(Channel& ch, std::string control_file);

  // A request header arrived. Reads the control file. False when the
  // connection was dropped (a pull or connection request at its request
  // stage).
  bool Begin(uint8_t cmd, uint8_t version);
  // The request of an exchange about `path` (store form) has been read up
  // to its path. False when the connection was dropped.
  bool Object(const std::string& path);
  // Protocols 1 and 2: what an upload request (EVT_RECV) asks for, known
  // once its FILEOP has been read. `go_ahead`: a first OK answer lets the
  // content come, so only the second answer is the final one. False when the
  // connection was dropped.
  bool Classify(bool removal, bool go_ahead);

  // A scripted result byte for this exchange, or 0.
  int Result();
  // The answer (header and result) of `cmd` with `result` is about to go out.
  // True when the header has been written here (a fault at that stage).
  bool Answer(uint8_t cmd, int result);
  // The keep-alive grant is about to go out.
  void Grant();
  // Writes the PATH section naming `wire` (the path as sent).
  int WritePath(const qarnstring& wire);
  // A pull whose events name `paths` (store form): for each, the event a
  // fault sends just before it, or null. Each one found is announced.
  std::vector<const Fault*> ExtraEvents(const std::vector<std::string>& paths);
  // The sync id to give the answer's object whose true one is `sync_id`,
  // for a request with base `base`.
  uint64_t Sid(uint64_t base, uint64_t sync_id);
  // The MD4 text to announce for content whose MD4 is `hash`.
  std::string Hash(const std::string& hash);
  // Sends the content transfer of `stream` (from its start), as
  // ProtoWriteFile does.
  int SendContent(uint8_t kind, FILE* stream);
  // Receives a content transfer into `path`, as ProtoReadFile does.
  int ReceiveContent(uint8_t* kind, const qarnstring& path);

 private:
  // The first fault of this exchange with `action` that applies to `path`.
  const Fault* Find(FaultAction action, const std::string& path) const;
  const Fault* FindStage(FaultStage stage, const std::string& path) const;
  // Drops, stalls or pauses at `stage` when a fault says so: false when
  // the connection was closed.
  bool Strike(FaultStage stage, const std::string& path);
  // Flushes what is queued, then closes the connection (after the stall
  // for a stall) or, for a pause, waits until it is lifted and goes on.
  void Play(const Fault& f);
  // Waits until the line of `f` leaves the control file.
  void WaitLifted(const Fault& f) const;
  // Sends `bytes` as a content transfer; at its halfway point (flushed)
  // the fault `cut` stops it, or pauses it when `cut` is a pause.
  int SendBytes(uint8_t kind, const std::string& bytes, const Fault* cut);
  std::vector<Fault> Load() const;

  Channel& ch_;
  std::string file_;
  std::vector<Fault> faults_;  // this exchange's
  FaultExchange exchange_ = FaultExchange::kNone;
  uint8_t cmd_ = 0;
  bool upload_pending_ = false;  // protocols 1, 2: EVT_RECV not yet classified
  bool go_ahead_ = false;
  bool answered_ = false;        // the go-ahead answer went out
  bool dropped_ = false;
  std::string path_;
};

#endif
