#ifndef QARN_ENGINE_WORKER3_H
#define QARN_ENGINE_WORKER3_H

#include <cstdint>

#include "connection-pool.h"
#include "file-event-db.h"
#include "file-op.h"
#include "link-v3.h"
#include "policy-v3.h"
#include "proto-v3.h"
#include "upload-filter.h"
#include "worker-loop.h"

class TMSysInfo;

// The worker of protocol version 3, the default engine: uploads, downloads
// and removals of one path at a time over connections borrowed from the task
// manager's pool. The loop and the finishing of events are EngineWorker's;
// this class supplies the operations and the protocol-3 error policy.
//
// Threads: the worker's own; Stop, Resume and IsConnected come from the
// main thread or the task manager. `info` must outlive the worker.
class Worker3 : public EngineWorker, public UploadFilter {
 public:
  // `clock` (seconds; null: the wall clock) drives the error policy's
  // 30-second rule.
  Worker3(TaskManager* owner, TaskContext* ctx, TMSysInfo& info, ErrorPolicyV3::Clock clock = nullptr);
  ~Worker3() override;

  // Raises the abort flag (a transfer in flight ends with ERR_INT), then
  // stops and joins the thread.
  int Stop() override;
  // Lets the next error of any kind be reported again.
  int Resume() override;
  bool IsConnected() override { return m_policy.IsConnected(); }

  // The operations, each returning the error code for the policy and
  // setting the outcome (GetNotifyEventType). Paths are relative to the
  // watched folder and begin with "/".
  int UploadLocal(const qarnstring& path);
  int DownloadRemote(uint64_t sync_id, const qarnstring& path);
  // `sync_id` 0: the removal is not compared with the path's record.
  int RemoveLocal(const qarnstring& path, uint64_t sync_id = 0);
  int RemoveRemote(const qarnstring& path) override;

  // The rule-file tests of an upload: 0 allowed, else the rule's result.
  static int TestFile(const qarnstring& path, uint64_t size, uint64_t full_length);
  static int TestDirectory(const qarnstring& path, uint64_t full_length);

  // Makes a borrowed connection usable: reused inside its keep-alive
  // window, else reconnected and granted a channel. 0 or an error code.
  int RequestChannel(Connection& conn);

  ErrorPolicyV3& Policy() { return m_policy; }

 protected:
  int ProcessEvent(const Event& e) override;
  int HandleError(int code) override {
    return m_policy.HandleError(code, ExchangeBroke(code), KeptLinkBroke(code));
  }
  void StartEvent(bool parked) override { m_policy.StartEvent(parked); }
  void OnIdle() override { m_policy.SetConnectionState(ErrorPolicyV3::IDLE); }
  int SendFolderRemoval(const qarnstring& path, uint64_t base, bool& removed) override;

 private:
  // `read`: the file's stamp the read saw (PreparedFile::stamp).
  int PrepareFileBlock(const qarnstring& path, const ClientFileEventInfo& rec, UploadRequest& request,
                       TempFile& signature, FILE_STAMP& read);
  int CommitUpload(const UploadContext& context, const ClientFileEventInfo& rec, uint32_t described,
                   TempFile& signature);
  int PlaceUnchangedContent(const DownloadContext& context, const ClientFileEventInfo& rec, const FILE_INFO& local);
  int CommitDownload(const DownloadContext& context, const ClientFileEventInfo& rec, TempFile& signature);
  // Records `record` under `asked` (the path this client asked for) with
  // `signature` as its signature file; deletes the superseded one.
  int Commit(ClientFileEventInfo record, const qarnstring& asked, const ClientFileEventInfo& old,
             TempFile& signature);
  qarnstring Session() const;
  // One removal exchange with `base` as the object's version: 0 with the
  // server's result in `code`, or the failure.
  int ExchangeRemoval(const qarnstring& path, uint64_t base, uint8_t& code);

  TMSysInfo& m_info;
  ConnectionPool* pool;
  int abort_flag = 0;
  TaskVoice m_voice;
  ErrorPolicyV3 m_policy;
};

// The error code of a server result byte that the operations do not handle.
int UnhandledResult(int result);

#endif
