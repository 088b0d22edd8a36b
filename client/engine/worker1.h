#ifndef QARN_ENGINE_WORKER1_H
#define QARN_ENGINE_WORKER1_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "file-event-db.h"
#include "file-op.h"
#include "policy-v1.h"
#include "prepare.h"
#include "proto-client.h"
#include "worker-loop.h"

class TMSysInfo;

// The connection data of a one-shot exchange: the configured address, port
// and session; with `native_client` set no address (the local socket form).
void GetAuthInfo(TMSysInfo& info, AuthInfo& auth);

// The worker of protocol version 1, and the base of protocol 2's: the same
// uploads, downloads and removals, request by request. How a request reaches
// the server is the protocol's: protocol 1 opens a connection of its own for
// each and closes it after the answer (this class); protocol 2 carries them
// over a pooled, kept-alive connection (Worker2). The loop, the conflict
// settling and the finishing of events are EngineWorker's; the local-file
// preparation and the placing rules are shared with protocol 3.
//
// Threads: the worker's own; Stop and Resume come from the main thread or
// the task manager. `info` must outlive the worker.
class Worker : public EngineWorker {
 public:
  // `name` is the module name of the log lines ("worker", "worker-v2").
  Worker(TaskManager* owner, TaskContext* ctx, TMSysInfo& info, const wchar_t* name = L"worker");
  ~Worker() override;

  // Raises the context's notify flag (a transfer in flight ends with
  // ERR_INT), then stops and joins the thread.
  int Stop() override;
  // Every result counts as new again.
  int Resume() override;

  // The operations. Paths are relative to the watched folder and begin with
  // "/"; the server is sent them without it.
  int UploadLocal(const qarnstring& path);
  // Sends the content PrepareLocalFile made: `prepared.bytes`, or the file
  // `content` when it is not held in memory.
  int UploadFile(uint64_t base, const qarnstring& path, const ObjectMetadata& meta, const PreparedFile& prepared,
                 const qarnstring& content, ObjectInfo& out);
  int UploadDirectory(uint64_t base, const qarnstring& path, ObjectInfo& out);
  // `sync_id` is the server event's version (0: not known).
  int DownloadRemote(uint64_t sync_id, const qarnstring& path);
  // `sync_id` (the server removal's version; 0: none) lets an old removal
  // be told from a current one.
  int RemoveLocal(const qarnstring& path, uint64_t sync_id = 0);
  int RemoveRemote(const qarnstring& path) override;
  int RenameRemote(const qarnstring& old_path, const qarnstring& new_path);

  bool IsFakeEvent() const { return m_isFakeEvent; }
  ErrorPolicyV1& Policy() { return m_policy; }

 protected:
  // What a request is for: picks the log lines of a failed connect.
  enum LinkUse { USE_UPLOAD_FILE, USE_UPLOAD_DIR, USE_DOWNLOAD, USE_REMOVE };

  // One request and its answer on the worker's link to the server. Opened,
  // it ends exactly once: Answered when the server's whole answer was read,
  // else Broken (also when it goes out of scope), so a connection that
  // stopped in the middle of a message is never used again.
  class Exchange {
   public:
    explicit Exchange(Worker& worker) : m_worker(worker) {}
    ~Exchange() { Broken(); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // 0 with the channel ready for the request, else the code (logged).
    int Open(LinkUse use);
    Channel& channel() const { return *m_channel; }
    // Whether the channel is still this exchange's: a whole answer or a
    // break ends it (protocol 1 then closes the connection).
    bool InUse() const { return m_channel != nullptr; }
    void Answered();
    void Broken();

   private:
    Worker& m_worker;
    Channel* m_channel = nullptr;
  };

  // The protocol's link: makes a channel ready for one request (0, or the
  // code after logging why); ends it after a whole answer, or after an
  // exchange that broke off. Protocol 1: a connection of its own per request.
  virtual int OpenLink(LinkUse use, Channel** channel);
  virtual void LinkAnswered();
  virtual void LinkBroken();
  // Seconds the server may take to start its first answer to an upload.
  virtual uint32_t FirstUploadAnswerTimeout() const { return kUploadTimeout; }
  // The link stays open after an answer (the connection status follows it),
  // so a reader may look at what comes next without waiting for a close.
  virtual bool KeptAlive() const { return false; }
  // Whether a server event whose version the record already holds is
  // finished without asking the server.
  virtual bool TrustsEventVersion() const { return false; }

  // What the local basis of a download means when the patch or the proving
  // hash failed (`patch_failed` tells which): 0 when it already holds the
  // server's version, ERR_INT when it was moved aside (the next attempt asks
  // for the whole object), ERR_SYS otherwise.
  virtual int SettleFailedBasis(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj,
                                bool patch_failed, bool was_delta);
  // Makes way for the received object at `path` (status `now`): the local
  // object stays, goes aside as a conflict copy or is removed safely. 0 to
  // place the object, or the error code.
  virtual int MakeWayForDownload(const qarnstring& path, const FILE_INFO& now, const ClientFileEventInfo& rec,
                                 const ObjectInfo& obj);

  int ProcessEvent(const Event& e) override;
  int SendFolderRemoval(const qarnstring& path, uint64_t base, bool& removed) override;
  int HandleError(int code) override {
    return m_policy.HandleError(code, ExchangeBroke(code), KeptLinkBroke(code));
  }
  void StartEvent(bool parked) override { m_policy.StartEvent(parked); }
  void LogUp() override;
  void LogDown() override;
  void LogOutcome(Outcome outcome, const Event& e, int code) override;

  void LogConnectFailed(LinkUse use, int code);
  // Clears a local folder out of the way of a server file: synchronised
  // content is removed, anything else kept in a conflict copy of the folder.
  int RemoveFolderForFile(const qarnstring& path);
  // One request without content (create a folder, remove an object).
  int NodeOperation(LinkUse use, uint64_t base, uint8_t type, uint8_t op, const qarnstring& path, ObjectInfo& out);
  AuthInfo Auth();

  // The server may take this long to answer an upload (it stores the content first).
  static constexpr uint32_t kUploadTimeout = 600;

  TMSysInfo& m_info;
  bool m_isFakeEvent = false;
  ErrorPolicyV1 m_policy;

 private:
  // Places the received object (type and time from `obj`; for a file its
  // content in `fresh`) at `path`, whose record is `rec`, and records it; a
  // folder held already (`folder_held`) is only recorded.
  int PlaceDownload(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj, TempFile& fresh,
                    TempFile& signature, bool folder_held = false);
  // Records the server's version, already on disk at `path`, with a
  // signature made from that file.
  int KeepLocalAsServerVersion(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj);
  int Commit(const qarnstring& path, const ObjectInfo& obj, const ClientFileEventInfo& old, TempFile& signature);
  // Commit for a download, logging a failure: 0 or the commit's result.
  int CommitDownload(const qarnstring& path, const ObjectInfo& obj, const ClientFileEventInfo& rec,
                     TempFile& signature);

  std::unique_ptr<Channel> m_oneshot;  // protocol 1: the open request's own connection
  // Raised by Stop alone, for waits that a newer event of the path must not
  // cut short (the answer to an upload whose content the server holds), but
  // a stop must. Polled by a channel as its abort flag.
  alignas(std::atomic_ref<int>::required_alignment) int m_stopping = 0;
};

// The path as protocols 1 and 2 name it: without its leading "/".
qarnstring WirePathV1(const qarnstring& path);

#endif
