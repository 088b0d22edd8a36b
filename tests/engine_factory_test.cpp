// The engine factory's own messages.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "engine-factory.h"
#include "log.h"
#include "sysinfo-mgr.h"
#include "task.h"
#include "test-support.h"

TEST(EngineFactoryDeathTest, TheNativeClientWarningLeavesStandardErrorReadyForLaterLines) {
  TempDir dir;
  WriteFile(dir / "client.conf", "watch=\"" + dir / "w" + "\"\ndb_loc=\"" + dir / "db" +
                                     "\"\nproto_version=1\nnative_client=true\n");
  const std::string err = dir / "stderr.txt";
  // In a child: the orientation of standard error belongs to the process. As
  // in the daemon, the log is a file and standard error is still unused.
  EXPECT_EXIT(
      {
        Logger::Initialize(Logger::FILE_LOGGER, dir / "log.txt", dir / "none.debug", 20);
        if (!std::freopen(err.c_str(), "w", stderr)) std::_Exit(2);
        TMSysInfo info((dir / "client.conf").c_str());
        EngineFactory factory(info);
        Task* syncer = factory.NewSyncer(nullptr, 1);
        (void)syncer;  // the child ends here
        std::fputs("a later start-up error\n", stderr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = ReadFile(err);
  EXPECT_NE(text.find("protocol 1 cannot reach the server as a native client"), std::string::npos) << text;
  EXPECT_NE(text.find("a later start-up error\n"), std::string::npos) << text;
}
