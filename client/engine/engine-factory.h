#ifndef QARN_ENGINE_FACTORY_H
#define QARN_ENGINE_FACTORY_H

#include "client-task-mgr.h"

class TMSysInfo;

// The daemon's tasks: the expander of the watched folder and the workers of
// the configured protocol. `info` must outlive the factory and its tasks.
class EngineFactory : public TaskFactory {
 public:
  explicit EngineFactory(TMSysInfo& info) : m_info(info) {}

  Task* NewExpander(TaskManager* mgr) override;
  Task* NewSyncer(TaskManager* mgr, int version) override;
  Task* NewWorker(TaskManager* mgr, TaskContext* ctx, int index, int version) override;
  // The fixed exclusion test of protocols 1 and 2.
  bool IsExcluded(const qarnstring& full_path) override;

 private:
  TMSysInfo& m_info;
};

#endif
