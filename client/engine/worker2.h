#ifndef QARN_ENGINE_WORKER2_H
#define QARN_ENGINE_WORKER2_H

#include "connection-pool.h"
#include "worker1.h"

// The worker of protocol version 2: the protocol-1 worker's operations
// carried over the task manager's pooled, kept-alive connections. An attempt
// borrows a connection when it first needs the server and hands it back when
// the attempt ends; the server follows every answer with a connection status
// that renews or ends the connection's window, read once after each request.
// An exchange that breaks off (an I/O failure, an answer read in part) drops
// the connection, so the next borrower reconnects it. Downloads judge the
// local basis file by its content (CheckBasisFile).
//
// Threads: the worker's own; Stop and Resume come from the main thread or
// the task manager. `info` must outlive the worker.
class Worker2 : public Worker {
 public:
  Worker2(TaskManager* owner, TaskContext* ctx, TMSysInfo& info);
  ~Worker2() override;

  // Makes the borrowed connection usable (borrowing one first when none is
  // held, waiting while all are lent out): 0 or more when usable or answered
  // (ready only when the server granted time), a negative code otherwise.
  // `kept` (when given): the connection was still open from before.
  int ConnectToServer(bool* kept = nullptr);
  // Reads the connection status after an answer. Always 0: the operation's
  // own result stands.
  int UpdateChannelStatus();

  // The verdict on the local basis at the full path `full` (status `info`,
  // or null to read it here) before the server's object `obj` replaces it,
  // `rec` being its record. `after_new` false: the patch or the proving hash
  // failed; true: the new object is about to be placed. 0 go on (the basis
  // holds the server's version, or may be replaced; a changed basis is kept
  // as a conflict copy first when `after_new`), ERR_INT the changed basis
  // was moved aside and the object must be fetched whole, ERR_SYS a lasting
  // failure.
  int CheckBasisFile(const qarnstring& full, const FILE_INFO* info, const ClientFileEventInfo& rec,
                     const ObjectInfo& obj, bool after_new);

 protected:
  int ProcessEvent(const Event& e) override;
  int OpenLink(LinkUse use, Channel** channel) override;
  void LinkAnswered() override;
  void LinkBroken() override;
  uint32_t FirstUploadAnswerTimeout() const override { return kFirstAnswerTimeout; }
  bool KeptAlive() const override { return true; }
  bool TrustsEventVersion() const override { return true; }
  int SettleFailedBasis(const qarnstring& path, const ClientFileEventInfo& rec, const ObjectInfo& obj,
                        bool patch_failed, bool was_delta) override;
  int MakeWayForDownload(const qarnstring& path, const FILE_INFO& now, const ClientFileEventInfo& rec,
                         const ObjectInfo& obj) override;

 private:
  // The basis at `full` holds the server's version `obj`: it takes its time.
  int BasisIsRemote(const qarnstring& full, const ObjectInfo& obj);

  static constexpr uint32_t kFirstAnswerTimeout = 30;

  ConnectionPool* pool;
  Connection* conn = nullptr;  // borrowed for the current attempt
};

#endif
