#ifndef QARN_TEST_TASK_MANAGER_FIXTURE_H
#define QARN_TEST_TASK_MANAGER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client-task-mgr.h"
#include "sysinfo-mgr.h"
#include "test-support.h"
#include "ui-peer.h"

// A factory of no tasks: the manager runs none, the test drives what it needs.
class NoTasks : public TaskFactory {
 public:
  Task* NewExpander(TaskManager*) override { return nullptr; }
  Task* NewSyncer(TaskManager*, int) override { return nullptr; }
  Task* NewWorker(TaskManager*, TaskContext*, int, int) override { return nullptr; }
  bool IsExcluded(const qarnstring&) override { return false; }
};

// The daemon's surroundings for tests of the task manager and its workers:
// a configuration whose watched folder ("w") and database folder ("db") lie
// in a temporary folder, the file-status database, and the user interface's
// peer with the daemon's end of the event socket connected to it.
class TaskManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // Closes the daemon's end of the user-interface channel; a derived
  // fixture deletes its task manager first.
  void TearDown() override;

  // The status of the file-status row of `path` (relative to the watched
  // folder); 0 when there is none. Waits while a task writes the database.
  int Row(const std::wstring& path);

  TempDir dir;
  UiPeer peer{dir / ""};
  std::unique_ptr<TMSysInfo> info;
};

#endif
