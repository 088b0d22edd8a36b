#include "engine-factory.h"

#include <cstdio>
#include <cwchar>

#include "black-list.h"
#include "expander.h"
#include "proto-common.h"
#include "sysinfo-mgr.h"
#include "syncer1.h"
#include "syncer3.h"
#include "log.h"
#include "worker1.h"
#include "worker3.h"

Task* EngineFactory::NewExpander(TaskManager* mgr) { return new Expander(mgr, m_info.FolderLocGet()); }

Task* EngineFactory::NewSyncer(TaskManager* mgr, int version) {
  const int effective = ProtoVersionInEffect(version);
  if (effective == 3) return new Syncer3(mgr, m_info);
  if (effective == 1) {
    // The one-shot exchanges of this protocol have only a network form here:
    // a native client has no local socket to reach the server through.
    if (m_info.IsNativeClient()) {
      static const wchar_t kText[] =
          L"[ERROR] syncer(%d): protocol 1 cannot reach the server as a native client (no local socket on this "
          L"platform): set native_client = false\n";
      Logger::LogMsg(Logger::L_ERR, L"syncer_debug", kText, __LINE__);
      std::fwprintf(stderr, kText, __LINE__);
    }
    return new Syncer(mgr, m_info);
  }
  return nullptr;
}

Task* EngineFactory::NewWorker(TaskManager* mgr, TaskContext* ctx, int, int version) {
  const int effective = ProtoVersionInEffect(version);
  if (effective == 3) return new Worker3(mgr, ctx, m_info);
  if (effective == 1) return new Worker(mgr, ctx, m_info);
  return nullptr;
}

bool EngineFactory::IsExcluded(const qarnstring& full_path) { return InBlackList(full_path.c_str()) != 0; }
