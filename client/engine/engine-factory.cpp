#include "engine-factory.h"

#include "black-list.h"
#include "expander.h"
#include "proto-common.h"
#include "sysinfo-mgr.h"
#include "syncer3.h"
#include "worker3.h"

Task* EngineFactory::NewExpander(TaskManager* mgr) { return new Expander(mgr, m_info.FolderLocGet()); }

Task* EngineFactory::NewSyncer(TaskManager* mgr, int version) {
  if (ProtoVersionInEffect(version) == 3) return new Syncer3(mgr, m_info);
  return nullptr;
}

Task* EngineFactory::NewWorker(TaskManager* mgr, TaskContext* ctx, int, int version) {
  if (ProtoVersionInEffect(version) == 3) return new Worker3(mgr, ctx, m_info);
  return nullptr;
}

bool EngineFactory::IsExcluded(const qarnstring& full_path) { return InBlackList(full_path.c_str()) != 0; }
