// The other names of a file in the watched folder: found by a walk, kept
// while they hold, found again after any name is added, moved or removed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "file-op.h"
#include "hard-links.h"
#include "test-support.h"
#include "utility.h"

namespace {

class HardLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(FSInit(dir.wpath()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    WriteFile(dir / "one.txt", "shared");
    WriteFile(dir / "alone.txt", "alone");
  }
  std::vector<std::string> Others(const std::string& rel) {
    std::vector<std::string> names;
    for (const qarnstring& p : links.OthersOf(Utf8ToWide(rel))) names.push_back(WideToUtf8(p));
    std::sort(names.begin(), names.end());
    return names;
  }
  void Link(const std::string& from, const std::string& to) {
    ASSERT_EQ(link((dir / from).c_str(), (dir / to).c_str()), 0) << to;
  }

  TempDir dir;
  HardLinks links{dir.wpath(), L"work"};
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(HardLinksTest, AFileOfOneNameHasNoOthers) {
  EXPECT_EQ(Others("/alone.txt"), Names{});
  EXPECT_EQ(Others("/missing.txt"), Names{});
}

TEST_F(HardLinksTest, EveryOtherNameInTheFolderIsFoundAndTheWorkingDirectoryIsLeftOut) {
  Link("one.txt", "sub/two.txt");
  Link("one.txt", "work/held.txt");
  EXPECT_EQ(Others("/one.txt"), (Names{"/sub/two.txt"}));
  EXPECT_EQ(Others("/sub/two.txt"), (Names{"/one.txt"}));
}

TEST_F(HardLinksTest, NamesAddedMovedOrRemovedAreFoundAgain) {
  Link("one.txt", "sub/two.txt");
  ASSERT_EQ(Others("/one.txt"), (Names{"/sub/two.txt"}));
  Link("one.txt", "three.txt");  // a name added
  EXPECT_EQ(Others("/one.txt"), (Names{"/sub/two.txt", "/three.txt"}));
  ASSERT_EQ(std::rename((dir / "sub/two.txt").c_str(), (dir / "sub/moved.txt").c_str()), 0);  // moved
  EXPECT_EQ(Others("/one.txt"), (Names{"/sub/moved.txt", "/three.txt"}));
  ASSERT_EQ(unlink((dir / "three.txt").c_str()), 0);  // removed
  EXPECT_EQ(Others("/one.txt"), (Names{"/sub/moved.txt"}));
  // A name removed and another of a new file made in its place: not the same file.
  ASSERT_EQ(unlink((dir / "sub/moved.txt").c_str()), 0);
  WriteFile(dir / "sub/moved.txt", "another file");
  EXPECT_EQ(Others("/one.txt"), Names{});
}
