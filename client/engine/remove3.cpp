// The protocol-3 removals: a server removal applied to the folder, a local
// removal sent to the server.

#include <vector>

#include "client-task-mgr.h"
#include "error-code.h"
#include "lease.h"
#include "log.h"
#include "place.h"
#include "worker-ops.h"
#include "worker3.h"

namespace {
const wchar_t* const kComponent = L"worker_debug";
const wchar_t* const kName = L"worker-v3";
}  // namespace

// Removes a path locally for a server removal. Any nonzero result of the stat is returned as it
// is.
int Worker3::RemoveLocal(const qarnstring& path, uint64_t sync_id) {
  FILE_INFO info;
  if (const int r = StatForLocalRemoval(path, info); r != 0) return r;
  if (!info.isExist) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveLocal: '%s' has already been removed\n", kName,
                   __LINE__, path.c_str());
    // Gone already: its records go, and the signature files they named.
    ForgetRecords(path, FileEventDB::rmEventInfoV3);
    // A path that is already gone counts as removed.
    return 0;
  }
  bool stale = false;
  // RemoveExistingLocal reports through `stale`, which this caller does not read.
  return RemoveExistingLocal(path, info, sync_id, FileEventDB::rmEventInfoV3, stale);
}

// Sends one removal against sync id `base` on a channel from the pool. The response's keep-alive
// is passed back, so a 0 closes the connection. `code` is set only when the exchange returns 0; on
// any failure it keeps the caller's value.
int Worker3::ExchangeRemoval(const qarnstring& path, uint64_t base, uint8_t& code) {
  RemoveContext context;
  context.request.session = Session();
  context.request.obj.sync_id = base;
  context.request.obj.path = path;
  ExchangeStage stage;
  const int r = RunExchange(
      pool, &abort_flag, stage, [this](Connection& conn) { return RequestChannel(conn); },
      [&](Channel& ch, uint32_t& alive) {
        const int sent = ProtoRemoveObject(ch, context, GetId());
        alive = context.response.alive;
        return sent;
      });
  if (stage != STAGE_EXCHANGED) {
    // A stop or a newer change while connecting is the ordinary course.
    if (stage == STAGE_OPEN_FAILED && !Channel::LastOpenFailureRepeated()) {
      Logger::LogError(Channel::OrdinaryEnd(r), kComponent, L"[ERROR] %s(%d): RemoveRemote: Failed to establish communication channel. %s\n",
                     kName, __LINE__, GetErrorString(r));
    }
    return r;
  }
  // The channel opened, but the exchange itself failed.
  if (r != 0) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveRemote: failed to remove object (%s). %s.\n",
                   kName, __LINE__, path.c_str(), GetErrorString(r));
    return r;
  }
  code = context.response.code;
  return 0;
}

// Sends a local removal to the server, using the sync id recorded for the path. It returns at once
// with RemoteRemovalNeeded's result whenever that says nothing is to be sent.
int Worker3::RemoveRemote(const qarnstring& path) {
  ClientFileEventInfo rec;
  int r = 0;
  uint8_t code = 0;
  uint64_t mark = 0;
  // A folder refused for this client's own file, which the server holds
  // and which is recorded only now, is sent again with that file's version.
  do {
    if (!RemoteRemovalNeeded(path, rec, r)) return r;
    // The mark is taken before each exchange, so OwnUploadLandedBeneath sees only uploads that
    // ended after it.
    mark = m_owner->UploadEndsMark();
    if ((r = ExchangeRemoval(path, rec.syncID, code)) != 0) return r;
  } while (code == SPROTO_RES_WAIT && rec.fileType == 1 && OwnUploadLandedBeneath(path, rec.syncID, mark));
  // OK and NOENT both finish the removal. WAIT on a folder (fileType 1) is settled by
  // SettleRefusedFolderRemoval; WAIT on anything else is finished anyway. Any other code is an
  // error, and its records are kept.
  switch (code) {
    case SPROTO_RES_OK:
      break;
    case SPROTO_RES_NOENT:
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): RemoveRemote: Fake event on '%s' ... how did you do that? remove local entry anyway.\n",
                     kName, __LINE__, path.c_str());
      break;
    case SPROTO_RES_WAIT:
      Logger::LogMsg(Logger::L_INFO, kComponent,
                     L"[INFO] %s(%d): RemoveRemote: Object '%s' on the server is modified, abort anyway\n", kName,
                     __LINE__, path.c_str());
      if (rec.fileType == 1) {
        Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveRemote: rescan directory '%s'\n", kName,
                       __LINE__, path.c_str());
        return SettleRefusedFolderRemoval(path, FileEventDB::rmEventInfoV3);
      }
      break;
    default:
      r = UnhandledResult(code);
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): RemoveRemote: Failed to remove '%s'. %s\n", kName,
                     __LINE__, path.c_str(), GetErrorString(r));
      return r;
  }
  // Finishes with the mark of the last exchange sent.
  return FinishRemoteRemoval(path, FileEventDB::rmEventInfoV3, mark);
}

// `removed` is true only when the exchange succeeded and the server either removed the folder or
// had no such object.
int Worker3::SendFolderRemoval(const qarnstring& path, uint64_t base, bool& removed) {
  uint8_t code = 0;
  const int r = ExchangeRemoval(path, base, code);
  removed = r == 0 && (code == SPROTO_RES_OK || code == SPROTO_RES_NOENT);
  return r;
}
