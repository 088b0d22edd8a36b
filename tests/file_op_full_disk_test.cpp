// The full-disk test seam of the file-operation module: armed by test code
// (never by the environment), steered by its control file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "file-op-seam.h"
#include "file-op.h"
#include "test-support.h"
#include "utility.h"

namespace {

qarnstring W(const std::string& s) { return Utf8ToWide(s); }

class FullDiskSeamTest : public ::testing::Test {
 protected:
  // The "sign" folder exists before any row runs, so rows whose control text names "/sign/" write
  // into a real folder and differ from "other" only in that text.
  void SetUp() override {
    mkdir((dir / "sign").c_str(), 0700);
    Arm();
  }
  // An empty control path disarms the module, so no later test in this process inherits a limit.
  void TearDown() override { FSSetFullDiskControl(""); }
  // The control path is set before FSInit; the control file itself is written or removed per test,
  // and while it is absent nothing fails.
  void Arm() {
    FSSetFullDiskControl(control);
    ASSERT_EQ(FSInit(dir.wpath()), 0);
  }

  // Writes `n` bytes to `path` through FSOpenWrite; 0, or the errno of the
  // failure.
  static int WriteThrough(const std::string& path, size_t n) {
    // A refusal at open and a cut during writing both come back as one errno, so a row compares
    // either with its expected error.
    FILE* fp = FSOpenWrite(W(path));
    if (!fp) return errno;
    const std::string data = RandomBytes(n, 7);
    const bool wrote = fwrite(data.data(), 1, data.size(), fp) == data.size();
    int err = wrote ? 0 : errno;
    // A cut held in the stream's buffer may surface only when fclose flushes it, so fclose
    // supplies the error only when fwrite reported none; with "1000\n" and 100000 bytes, ENOSPC is
    // expected whichever call reports it.
    if (fclose(fp) != 0 && err == 0) err = errno;
    return err;
  }
  static off_t SizeOf(const std::string& path) {
    struct stat st {};
    // -1 tells a file never created apart from one created empty, which the "zero bytes" and
    // "empty control file" rows expect as 0.
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  TempDir dir;
  const std::string control = dir / "full";
};

}  // namespace

TEST_F(FullDiskSeamTest, AFileTakesWhatTheControlFileAllowsAndNoMore) {
  struct Row {
    const char* name;
    const char* control;  // nullptr: no control file
    const char* file;     // relative to the folder
    size_t size;
    int error;            // errno of the failure, 0 for success
    off_t stored;
  } rows[] = {
      {"no control file: nothing fails", nullptr, "a.bin", 100000, 0, 100000},
      {"an empty control file: nothing fits", "", "a.bin", 100000, ENOSPC, 0},
      {"zero bytes: nothing fits", "0\n", "a.bin", 10, ENOSPC, 0},
      {"cut after 1000 bytes", "1000\n", "a.bin", 100000, ENOSPC, 1000},
      {"a file within the limit", "70000", "a.bin", 69999, 0, 69999},
      {"exactly the limit", "4096", "a.bin", 4096, 0, 4096},
      {"a text the path holds", "0 /sign/\n", "sign/qtmp1", 3000, ENOSPC, 0},
      {"a text the path lacks", "0 /sign/\n", "other/qtmp1", 3000, 0, 3000},
  };
  mkdir((dir / "other").c_str(), 0700);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Removing the control file first makes a nullptr row really run without one; otherwise the
    // row writes its own text.
    unlink(control.c_str());
    if (r.control) WriteFile(control, r.control);
    const std::string path = dir / r.file;
    EXPECT_EQ(WriteThrough(path, r.size), r.error);
    EXPECT_EQ(SizeOf(path), r.stored) << "what reached the disk";
  }
}

TEST_F(FullDiskSeamTest, RemovingTheControlFileGivesTheSpaceBack) {
  WriteFile(control, "0");
  EXPECT_EQ(WriteThrough(dir / "a.bin", 5000), ENOSPC);
  // A stream opened while the disk is full writes once space is back.
  FILE* fp = FSOpenWrite(W(dir / "b.bin"));
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(unlink(control.c_str()), 0);
  const std::string data = RandomBytes(20000, 3);
  EXPECT_EQ(fwrite(data.data(), 1, data.size(), fp), data.size());
  EXPECT_EQ(FSSyncFile(fp), 0) << "a stream of the seam is synced to its own descriptor";
  EXPECT_EQ(fclose(fp), 0);
  EXPECT_EQ(ReadFile(dir / "b.bin"), data);
  EXPECT_EQ(WriteThrough(dir / "a.bin", 5000), 0);
  EXPECT_EQ(SizeOf(dir / "a.bin"), 5000);
}

TEST_F(FullDiskSeamTest, ADiskFullAtSyncTakesEveryWriteAndRefusesTheSync) {
  // "sync 1000" lets every write through but fails the sync of a file above 1000 bytes with
  // ENOSPC: big.bin at 5000 bytes is refused, small.bin at exactly 1000 passes.
  WriteFile(control, "sync 1000\n");
  ASSERT_EQ(WriteThrough(dir / "big.bin", 5000), 0);
  EXPECT_EQ(SizeOf(dir / "big.bin"), 5000);
  errno = 0;
  EXPECT_EQ(FSSyncPath(W(dir / "big.bin")), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(WriteThrough(dir / "small.bin", 1000), 0);
  EXPECT_EQ(FSSyncPath(W(dir / "small.bin")), 0) << "a file within the limit";

  // With a path text after the limit, only paths holding "/sign/" are refused at sync, and big.bin
  // lies outside it.
  WriteFile(control, "sync 0 /sign/\n");
  EXPECT_EQ(FSSyncPath(W(dir / "big.bin")), 0) << "a path without the text";
  ASSERT_EQ(unlink(control.c_str()), 0);
  EXPECT_EQ(FSSyncPath(W(dir / "big.bin")), 0) << "space is back";
}

TEST_F(FullDiskSeamTest, ACopyIsCutLikeAnyOtherWrite) {
  const std::string source = RandomBytes(50000, 5);
  WriteFile(dir / "source.bin", source);
  // A limit of 12345 bytes stops the 50000-byte move there, returns -1 and leaves the source
  // whole; without the control file the same copy completes.
  WriteFile(control, "12345");
  errno = 0;
  EXPECT_EQ(FSCopy(W(dir / "source.bin"), W(dir / "copy.bin"), true), -1);
  EXPECT_EQ(SizeOf(dir / "copy.bin"), 12345);
  EXPECT_EQ(ReadFile(dir / "source.bin"), source) << "a failed move keeps its source";
  unlink(control.c_str());
  EXPECT_EQ(FSCopy(W(dir / "source.bin"), W(dir / "copy.bin"), false), 0);
  EXPECT_EQ(ReadFile(dir / "copy.bin"), source);
}

TEST_F(FullDiskSeamTest, AppendedFilesAndAnUnarmedModuleNeverFail) {
  WriteFile(control, "0");
  FILE* log = FSOpenAppend(W(dir / "log.txt"));
  ASSERT_NE(log, nullptr);
  EXPECT_GE(fputs("a log line\n", log), 0);
  EXPECT_EQ(fclose(log), 0);
  EXPECT_EQ(ReadFile(dir / "log.txt"), "a log line\n");

  FSSetFullDiskControl("");
  EXPECT_EQ(WriteThrough(dir / "a.bin", 5000), 0) << "a disarmed seam cuts nothing";
  EXPECT_EQ(SizeOf(dir / "a.bin"), 5000);

  // The environment arms nothing: only test code does.
  setenv("QARN_FAIL_WRITES", control.c_str(), 1);
  // FSInit runs again with the variable set, after the disarm above, to show that neither the
  // environment nor a fresh FSInit arms the module.
  ASSERT_EQ(FSInit(dir.wpath()), 0);
  unsetenv("QARN_FAIL_WRITES");
  EXPECT_EQ(WriteThrough(dir / "b.bin", 5000), 0) << "the module must not read QARN_FAIL_WRITES";
  EXPECT_EQ(SizeOf(dir / "b.bin"), 5000);
}
