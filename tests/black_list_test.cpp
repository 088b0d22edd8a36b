// The fixed exclusion test on real files in a temporary folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "black-list.h"
#include "test-support.h"
#include "utility.h"

namespace {

// What MakeObject puts at a row's path; with kNothing the path stays absent, so InBlackList can
// judge it by its name alone.
enum Make { kNothing, kFile, kDir, kFifo, kLink };

struct Row {
  std::string name;  // relative to the temporary folder
  Make make;
  // The empty file is grown with resize_file, so even the rows past 4 GiB take almost no disk
  // space.
  uint64_t size;      // for kFile: a sparse file of this size
  // The exact text InBlackList must print on stdout; nullptr means it returns 0 and prints
  // nothing.
  const char* reason;  // nullptr: not excluded
};

struct Outcome {
  int result;
  std::string out;
  std::string err;
};

// Runs InBlackList with stdout and stderr captured; both streams are flushed before the captures
// are read so that buffered C output lands in them.
Outcome Judge(const std::string& path) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome o;
  o.result = InBlackList(Utf8ToWide(path).c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

// Parent folders are made first, so a nested name such as "x/@XADIR/y.txt" can be created; a
// failed mkfifo fails the test and leaves the path unmade.
void MakeObject(const std::string& path, Make make, uint64_t size) {
  namespace fs = std::filesystem;
  if (make == kNothing) return;
  fs::create_directories(fs::path(path).parent_path());
  switch (make) {
    case kNothing: break;
    case kFile:
      WriteFile(path, "");
      fs::resize_file(path, size);
      break;
    case kDir: fs::create_directories(path); break;
    case kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case kLink: fs::create_symlink("/etc/hostname", path); break;
  }
}

}  // namespace

TEST(BlackListTest, Table) {
  const std::string long_component = std::string(511, 'a') + "@xaDir";
  const Row rows[] = {
      {"report.TMP", kFile, 1, "bad ext\n"},
      {"x.Swp", kFile, 1, "bad ext\n"},
      {"link.LNK", kFile, 1, "bad ext\n"},
      {"report.tmp.old", kFile, 1, nullptr},
      {"cache.tmp", kDir, 0, "bad ext\n"},
      {".tmp", kFile, 0, "bad ext\n"},
      {".Ds_Store", kFile, 0, "bad name\n"},
      {"DESKTOP.INI", kFile, 0, "bad name\n"},
      {"@XADIR", kDir, 0, "bad name\n"},
      {"Icon\r", kFile, 0, "bad name\n"},
      {"Icon", kFile, 0, nullptr},
      {"~$budget.xls", kFile, 0, "bad prefix\n"},
      {"._photo.jpg", kFile, 0, "bad prefix\n"},
      {"a:b", kFile, 0, "bad char\n"},
      {"a\\b", kFile, 0, "bad char\n"},
      {"what?", kDir, 0, "bad char\n"},
      {"exactly 1 GiB", kFile, 1073741824, nullptr},
      {"1 GiB and a byte", kFile, 1073741825, "bad attribute\n"},
      {"4 GiB and 10 bytes", kFile, 4294967306, "bad attribute\n"},
      {"pipe", kFifo, 0, "bad attribute\n"},
      {"link", kLink, 0, "bad attribute\n"},
      {"folder", kDir, 0, nullptr},
      {"x/@XADIR/y.txt", kFile, 0, "bad dir\n"},
      {"x/a|b/y.txt", kFile, 0, "bad char\n"},
      {"x/a\\b/y.txt", kFile, 0, "bad char\n"},
      {"x//y///z.txt", kNothing, 0, nullptr},
      {"x/@xadir/", kNothing, 0, "bad dir\n"},
      {"x/ok/", kNothing, 0, nullptr},
      // A long folder component is tested whole, not as a 511-character piece and the rest.
      {long_component + "/y.txt", kNothing, 0, nullptr},
  };
  // Each row gets a fresh TempDir, so no object from one row can affect the next.
  for (const Row& r : rows) {
    TempDir dir;
    const std::string path = dir / r.name;
    MakeObject(path, r.make, r.size);
    const Outcome o = Judge(path);
    EXPECT_EQ(o.result, r.reason ? 1 : 0) << r.name;
    EXPECT_EQ(o.out, r.reason ? r.reason : "") << r.name;
    // Stderr is checked only when an object was made, since a missing path may print an error
    // there (see the next test).
    if (r.make != kNothing) {
      EXPECT_EQ(o.err, "") << r.name;
    }
  }
}

// Every missing path writes the same "No such file or directory" line to stderr, yet the verdict
// still follows the name: "gone/deeper.tmp" is excluded for its extension although the folder
// "gone" does not exist.
TEST(BlackListTest, MissingPathsAreJudgedByName) {
  TempDir dir;
  struct Row {
    const char* name;
    int result;
  } rows[] = {{"~tmp1", 1}, {"notes.txt", 0}, {"gone/deeper.tmp", 1}};
  for (const auto& r : rows) {
    const std::string path = dir / r.name;
    const Outcome o = Judge(path);
    EXPECT_EQ(o.result, r.result) << r.name;
    EXPECT_EQ(o.err, "Can not obtain file info for '" + path + "'. No such file or directory\n")
        << r.name;
  }
}
