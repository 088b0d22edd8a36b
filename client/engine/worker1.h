#ifndef QARN_ENGINE_WORKER1_H
#define QARN_ENGINE_WORKER1_H

#include <cstdint>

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

// The worker of protocol version 1: every request goes over a connection of
// its own, closed before the operation returns. The loop, the conflict
// settling and the finishing of events are EngineWorker's; the local-file
// preparation and the placing rules are shared with the other protocols.
//
// Threads: the worker's own; Stop and Resume come from the main thread or
// the task manager. `info` must outlive the worker.
class Worker : public EngineWorker {
 public:
  Worker(TaskManager* owner, TaskContext* ctx, TMSysInfo& info);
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
  int DownloadRemote(const qarnstring& path);
  // `sync_id` (the server removal's version; 0: none) lets an old removal
  // be told from a current one.
  int RemoveLocal(const qarnstring& path, uint64_t sync_id = 0);
  int RemoveRemote(const qarnstring& path);
  int RenameRemote(const qarnstring& old_path, const qarnstring& new_path);

  bool IsFakeEvent() const { return m_isFakeEvent; }
  ErrorPolicyV1& Policy() { return m_policy; }

 protected:
  int ProcessEvent(const Event& e) override;
  int HandleError(int code) override { return m_policy.HandleError(code); }
  void LogUp() override;
  void LogDown() override;
  void LogOutcome(Outcome outcome, const Event& e, int code) override;

 private:
  // Places the received object (type and time from `obj`; for a file its
  // content in `fresh`) at `path`, whose record is `rec`, and records it.
  int PlaceDownload(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj, TempFile& fresh,
                    TempFile& signature);
  int Commit(const qarnstring& path, const ObjectInfo& obj, const ClientFileEventInfo& old, TempFile& signature);
  AuthInfo Auth();

  TMSysInfo& m_info;
  bool m_isFakeEvent = false;
  ErrorPolicyV1 m_policy;
};

// The path as the one-shot protocol names it: without its leading "/".
qarnstring WirePathV1(const qarnstring& path);

#endif
