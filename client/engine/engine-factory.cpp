#include "engine-factory.h"

#include <cstdio>
#include <cwchar>

#include "black-list.h"
#include "expander.h"
#include "proto-common.h"
#include "sysinfo-mgr.h"
#include "syncer1.h"
#include "syncer2.h"
#include "syncer3.h"
#include "log.h"
#include "utility.h"
#include "worker1.h"
#include "worker2.h"
#include "worker3.h"

Task* EngineFactory::NewExpander(TaskManager* mgr) { return new Expander(mgr, m_info.FolderLocGet()); }

Task* EngineFactory::NewSyncer(TaskManager* mgr, int version) {
  const int effective = ProtoVersionInEffect(version);
  if (effective == 3) return new Syncer3(mgr, m_info);
  // The exchanges of protocols 1 and 2 have only a network form here: a
  // native client has no local socket to reach the server through.
  if (m_info.IsNativeClient()) {
    static const wchar_t kText[] =
        L"[ERROR] syncer(%d): protocol %d cannot reach the server as a native client (no local socket on this "
        L"platform): set native_client = false\n";
    Logger::LogMsg(Logger::L_ERR, L"syncer_debug", kText, __LINE__, effective);
    // Standard error takes narrow text only: one wide write would fix its
    // orientation, and every later narrow line (start-up errors) would vanish.
    wchar_t line[256];
    if (std::swprintf(line, sizeof line / sizeof line[0], kText, __LINE__, effective) > 0) {
      std::fputs(WideToUtf8(line).c_str(), stderr);
    }
  }
  if (effective == 2) return new Syncer2(mgr, m_info);
  return new Syncer(mgr, m_info);
}

Task* EngineFactory::NewWorker(TaskManager* mgr, TaskContext* ctx, int, int version) {
  const int effective = ProtoVersionInEffect(version);
  if (effective == 3) return new Worker3(mgr, ctx, m_info);
  if (effective == 2) return new Worker2(mgr, ctx, m_info);
  return new Worker(mgr, ctx, m_info);
}

bool EngineFactory::IsExcluded(const qarnstring& full_path) { return InBlackList(full_path.c_str()) != 0; }
