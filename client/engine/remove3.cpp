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

int Worker3::RemoveLocal(const qarnstring& path, uint64_t sync_id) {
  const qarnstring full = FullPath(path);
  FILE_INFO info;
  if (FSStat(full, info) != 0) {
    Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] %s(%d): RemoveLocal: File '%s' cannot be removed\n",
                   kName, __LINE__, path.c_str());
    return ERR_SYS;
  }
  if (!info.isExist) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveLocal: '%s' has already been removed\n", kName,
                   __LINE__, path.c_str());
    // Gone already: its records go, and the signature files they named.
    ForgetRecords(path, FileEventDB::rmEventInfoV3);
    return 0;
  }
  ClientFileEventInfo rec;
  if (FileEventDB::getEventInfo(path, rec) != 0) rec = ClientFileEventInfo();
  // A removal older than what this client already holds (an old event
  // replayed) must not delete what the server still has.
  if (sync_id != 0 && rec.syncID > sync_id) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): RemoveLocal: removal of '%s' is older than its record, ignore it\n", kName,
                   __LINE__, path.c_str());
    return 0;
  }
  if (const int r = RemoveLocalObject(path, info, rec); r != 0) return r;
  if (ForgetRecords(path, FileEventDB::rmEventInfoV3) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): RemoveLocal: Failed to remove database record for '%s'\n",
                   kName, __LINE__, path.c_str());
    return ERR_SYS;
  }
  notify_event_type = NOTIFY_SERVER_REMOVE;
  return 0;
}

int Worker3::RemoveRemote(const qarnstring& path) {
  const qarnstring full = FullPath(path);
  FILE_INFO info;
  if (FSStat(full, info) != 0 || info.isExist) {
    // Present again, or its state unknown: the server's object must stay.
    Logger::LogMsg(Logger::L_WARNING, kComponent, L"[WARNING] %s(%d): RemoveRemote: File '%s' cannot be removed\n",
                   kName, __LINE__, path.c_str());
    return info.isExist ? 0 : ERR_SYS;
  }
  ClientFileEventInfo rec;
  if (FileEventDB::getEventInfo(path, rec) != 0) {
    // The usual echo of a removal this client applied itself (the other
    // side's removal or rename, a folder's content), or a file removed
    // before it was ever uploaded: nothing to do on the server.
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveRemote: File '%s' cannot be removed (no record)\n",
                   kName, __LINE__, path.c_str());
    return 0;
  }
  if (rec.isExist == 0) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveRemote: file '%s' has already been removed.\n",
                   kName, __LINE__, path.c_str());
    return 0;
  }
  RemoveContext context;
  context.request.session = Session();
  context.request.obj.sync_id = rec.syncID;
  context.request.obj.path = path;
  ExchangeStage stage;
  int r = RunExchange(
      pool, &abort_flag, stage, [this](Connection& conn) { return RequestChannel(conn); },
      [&](Channel& ch, uint32_t& alive) {
        const int sent = ProtoRemoveObject(ch, context, GetId());
        alive = context.response.alive;
        return sent;
      });
  if (stage != STAGE_EXCHANGED) {
    if (stage == STAGE_OPEN_FAILED && !Channel::LastOpenFailureRepeated()) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): RemoveRemote: Failed to establish communication channel. %s\n",
                     kName, __LINE__, GetErrorString(r));
    }
    return r;
  }
  if (r != 0) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] %s(%d): RemoveRemote: failed to remove object (%s). %s.\n",
                   kName, __LINE__, path.c_str(), GetErrorString(r));
    return r;
  }
  switch (context.response.code) {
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
        return 0;
      }
      break;
    default:
      r = UnhandledResult(context.response.code);
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): RemoveRemote: Failed to remove '%s'. %s\n", kName,
                     __LINE__, path.c_str(), GetErrorString(r));
      return r;
  }
  const int removed = ForgetRecords(path, FileEventDB::rmEventInfoV3);
  if (removed != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] %s(%d): RemoveRemote: Failed to update local event database. Error code = %d\n", kName,
                   __LINE__, removed);
    return ERR_SYS;
  }
  notify_event_type = NOTIFY_CLIENT_REMOVE;
  return 0;
}
