// How the upload filter's refusals are logged: the user's own exclusions
// quietly, the limits of the server once a path, in words.

#include "upload-filter.h"

#include <gtest/gtest.h>

#include "log.h"
#include "test-support.h"
#include "utility.h"

// Each row logs the same refusal twice. Rule-file exclusions (extension, prefix, name) write the
// same INFO line both times; the server's limits and max_size write a WARNING first and a NOTE
// after, so the expected counts follow from whether first equals repeat.
TEST(UploadFilterLogTest, ExclusionsOfTheRuleFileAreInfoAndLimitsAWarningOnceAPath) {
  struct Row {
    const char* name;
    int rule;
    bool is_dir;
    std::string first;   // the line of the first refusal
    std::string repeat;  // the line of the second refusal of the same path
  };
  const Row rows[] = {
      {"an extension", FILTER_BLACK_EXT, false,
       "[INFO] worker-v3(7): UploadLocal: file '/a.swp' is not uploaded: the exclusion rules leave it out (blocked: -5)\n",
       "[INFO] worker-v3(7): UploadLocal: file '/a.swp' is not uploaded: the exclusion rules leave it out (blocked: -5)\n"},
      {"a prefix", FILTER_BLACK_PREFIX, false,
       "[INFO] worker-v3(7): UploadLocal: file '/~$a' is not uploaded: the exclusion rules leave it out (blocked: -3)\n",
       "[INFO] worker-v3(7): UploadLocal: file '/~$a' is not uploaded: the exclusion rules leave it out (blocked: -3)\n"},
      {"a folder name", FILTER_BLACK_NAME, true,
       "[INFO] worker-v3(7): UploadLocal: folder '/@xaDir' is not uploaded: the exclusion rules leave it out (blocked: -4)\n",
       "[INFO] worker-v3(7): UploadLocal: folder '/@xaDir' is not uploaded: the exclusion rules leave it out (blocked: -4)\n"},
      {"a character", FILTER_BLACK_CHAR, false,
       "[WARNING] worker-v3(7): UploadLocal: file '/bad:name.txt' is not uploaded: its name holds a character the "
       "server does not take (black_char)\n",
       "[NOTE] worker-v3(7): UploadLocal: file '/bad:name.txt' is not uploaded: its name holds a character the "
       "server does not take (black_char)\n"},
      {"a long name", FILTER_MAX_LENGTH, true,
       "[WARNING] worker-v3(7): UploadLocal: folder '/long' is not uploaded: a name in its path is longer than the "
       "server takes (max_length)\n",
       "[NOTE] worker-v3(7): UploadLocal: folder '/long' is not uploaded: a name in its path is longer than the "
       "server takes (max_length)\n"},
      {"a size", FILTER_MAX_SIZE, false,
       "[WARNING] worker-v3(7): UploadLocal: file '/big.iso' is not uploaded: it is larger than the rule file allows "
       "(max_size)\n",
       "[NOTE] worker-v3(7): UploadLocal: file '/big.iso' is not uploaded: it is larger than the rule file allows "
       "(max_size)\n"},
  };
  for (const Row& r : rows) {
    TempDir tmp;
    // The rows expect INFO lines to be written at the worker level set here.
    WriteFile(tmp / "levels", "worker_debug = 6\n");
    // A fresh log per row; Destroy below closes it before the file is read.
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, tmp / "log", tmp / "levels", 20), 0);
    const size_t quote = r.first.find('\'');
    // The path is cut from the expected line between its first two quotes, for example /a.swp,
    // then made wide.
    const qarnstring path = Utf8ToWide(r.first.substr(quote + 1, r.first.find('\'', quote + 1) - quote - 1));
    UploadFilter::LogNotUploaded(L"worker-v3", 7, path, r.is_dir, r.rule);
    UploadFilter::LogNotUploaded(L"worker-v3", 7, path, r.is_dir, r.rule);
    Logger::Destroy();
    const std::string log = ReadFile(tmp / "log");
    // For the extension row both lines are the same, so each count is 2; for the character row the
    // WARNING line and the NOTE line each appear once.
    EXPECT_EQ(CountOf(log, r.first), r.first == r.repeat ? 2 : 1) << r.name << "\n" << log;
    EXPECT_EQ(CountOf(log, r.repeat), r.first == r.repeat ? 2 : 1) << r.name << "\n" << log;
    // Exactly two lines: nothing else is logged for the two calls.
    EXPECT_EQ(CountOf(log, "\n"), 2) << r.name << "\n" << log;
  }
}

// Reasons are matched with their trailing newline; 'bad dir' shares FILTER_BLACK_NAME with 'bad
// name', and an unknown reason or null gives 0.
TEST(UploadFilterLogTest, TheFixedTestsReasonsMapToTheirRules) {
  EXPECT_EQ(UploadFilter::FixedRule("bad ext\n"), FILTER_BLACK_EXT);
  EXPECT_EQ(UploadFilter::FixedRule("bad name\n"), FILTER_BLACK_NAME);
  EXPECT_EQ(UploadFilter::FixedRule("bad dir\n"), FILTER_BLACK_NAME);
  EXPECT_EQ(UploadFilter::FixedRule("bad prefix\n"), FILTER_BLACK_PREFIX);
  EXPECT_EQ(UploadFilter::FixedRule("bad char\n"), FILTER_BLACK_CHAR);
  EXPECT_EQ(UploadFilter::FixedRule("bad attribute\n"), 0);
  EXPECT_EQ(UploadFilter::FixedRule(nullptr), 0);
}
