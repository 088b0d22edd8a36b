/*
 * Checks the conversions between wide strings and UTF-8, their bounded native forms, line reading,
 * path resolution, the TempFile owner and CriticalSection. TempFile is tested as a shared handle:
 * create reserves a unique name under a folder, assignment shares that name among owners, and the
 * file goes with its last owner unless some owner made it permanent, while remove deletes it at
 * once. CriticalSection is tested as a guard that locks a pthread mutex at most once, unlocks it
 * on end or destruction and writes nothing to the log.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "log.h"
#include "test-support.h"
#include "utility.h"

TEST(Utf8Test, RoundTrips) {
  const qarnstring samples[] = {
      L"",
      L"plain ascii",
      L"Zoë, naïve, straße",
      L"日本語のファイル名",
      L"emoji 😀 and 𝄞 outside the basic plane",
      std::wstring(1, static_cast<wchar_t>(0x10FFFF)),
      L"\x7f\x80\x7ff\x800\xffff\x10000",
  };
  for (const auto& s : samples) {
    const std::string utf8 = WideToUtf8(s);
    EXPECT_EQ(Utf8ToWide(utf8), s);
  }
  EXPECT_EQ(WideToUtf8(L"😀"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToWide("\xE2\x82\xAC"), L"€");
}

TEST(Utf8Test, MalformedInputBecomesReplacementCharacter) {
  struct Row {
    const char* name;
    std::string in;
    qarnstring out;
  } rows[] = {
      {"lone continuation", "a\x80z", L"a\xFFFDz"},
      {"truncated sequence at end", "a\xE2\x82", L"a\xFFFD"},
      {"truncated sequence before ascii", "\xE2\x82z", L"\xFFFDz"},
      {"overlong slash", "\xC0\xAF", L"\xFFFD\xFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", L"\xFFFD"},
      {"surrogate", "\xED\xA0\x80", L"\xFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", L"\xFFFD"},
      {"invalid lead", "\xFF", L"\xFFFD"},
  };
  // An overlong pair yields one replacement per byte, while the three-byte overlong, the surrogate
  // and the value above U+10FFFF each yield a single one.
  for (const auto& r : rows) EXPECT_EQ(Utf8ToWide(r.in), r.out) << r.name;
  // The form that fills a reused string gives the same, whatever it held.
  qarnstring reused(40, L'#');
  for (const auto& r : rows) {
    // Forty '#' characters outlast every expected output, so leftovers from them or from the
    // previous row would show.
    Utf8ToWide(r.in, reused);
    EXPECT_EQ(reused, r.out) << r.name << " (into a reused string)";
  }
  // Wide values that are not characters are written as U+FFFD.
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
  // The literal is split so b is not read as a further hex digit of the escape.
  EXPECT_EQ(WideToUtf8(std::wstring(L"a") + static_cast<wchar_t>(-1) + L"b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8Test, BoundedConversionsKeepTheirLimits) {
  qarnstring w = L"unchanged";
  EXPECT_EQ(UTF8ToNativeStr("", w), 0);
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(UTF8ToNativeStr(std::string(8191, 'a'), w), 0);
  EXPECT_EQ(w.size(), 8191u);
  w = L"unchanged";
  // 8191 bytes fit but 8192 are refused with -1, and the target keeps its old value.
  EXPECT_EQ(UTF8ToNativeStr(std::string(8192, 'a'), w), -1);
  EXPECT_EQ(w, L"unchanged");
  EXPECT_EQ(UTF8ToNativeStr(std::string("ab\0cd", 5), w), 0);  // up to the first NUL
  EXPECT_EQ(w, L"ab");

  std::string n = "unchanged";
  // 'é' is two UTF-8 bytes, so 4095 of them give 8190 bytes and pass, while 4096 give 8192 and are
  // refused, leaving n untouched.
  EXPECT_EQ(NativeStrToUTF8(std::wstring(4095, L'é'), n), 0);  // 8190 bytes
  EXPECT_EQ(n.size(), 8190u);
  n = "unchanged";
  EXPECT_EQ(NativeStrToUTF8(std::wstring(4096, L'é'), n), -1);  // 8192 bytes
  EXPECT_EQ(n, "unchanged");
}

TEST(TextLineTest, KeepsAtMostTheLimitAndReadsEachLineToItsEnd) {
  TempDir dir;
  const std::string path = dir / "lines";
  // With a limit of 4, 'abcdefgh' yields 'abcd' with too_long set and the rest of that line is
  // dropped, so the next read returns 'next'; the final line lacks a newline and is still read.
  WriteFile(path, "abc\n\nabcd\nabcdefgh\nnext\nlast");
  FILE* fp = std::fopen(path.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  struct Row {
    const char* line;
    bool too_long;
  } rows[] = {{"abc", false}, {"", false}, {"abcd", false}, {"abcd", true}, {"next", false}, {"last", false}};
  std::string line;
  // Starts true so the empty and short lines prove each call resets it.
  bool too_long = true;
  for (const auto& r : rows) {
    ASSERT_TRUE(ReadTextLine(fp, 4, line, too_long)) << r.line;
    EXPECT_EQ(line, r.line);
    EXPECT_EQ(too_long, r.too_long) << r.line;
  }
  EXPECT_FALSE(ReadTextLine(fp, 4, line, too_long));
  std::fclose(fp);
}

TEST(PathTest, AbsoluteAndWithin) {
  EXPECT_EQ(MakeAbsolutePath(L"db", L"/home/u"), L"/home/u/db");
  EXPECT_EQ(MakeAbsolutePath(L".", L"/home/u"), L"/home/u");
  // The base's last component is dropped by '..', empty and '.' parts vanish and the trailing
  // slash is removed.
  EXPECT_EQ(MakeAbsolutePath(L"../x//y/./", L"/home/u"), L"/home/x/y");
  // An absolute input ignores the base, and '..' at the root stays at the root.
  EXPECT_EQ(MakeAbsolutePath(L"/a/../../b", L"/ignored"), L"/b");
  EXPECT_EQ(MakeAbsolutePath(L"/", L"/x"), L"/");
  EXPECT_TRUE(IsPathWithin(L"/w/db", L"/w"));
  EXPECT_TRUE(IsPathWithin(L"/w", L"/w"));
  // Containment goes by whole components, so /wx is not inside /w.
  EXPECT_FALSE(IsPathWithin(L"/wx/db", L"/w"));
  EXPECT_FALSE(IsPathWithin(L"/", L"/w"));
  EXPECT_TRUE(IsPathWithin(L"/anything", L"/"));
}

class TempFileTest : public ::testing::Test {
 protected:
  // Writes data at the reserved name so PathExists can show when the file is deleted.
  std::string Touch(const TempFile& t) {
    const std::string p = WideToUtf8(t.getPath());
    WriteFile(p, "data");
    return p;
  }
  TempDir dir;
};

TEST_F(TempFileTest, LifeOfOneOwner) {
  std::string kept, dropped;
  {
    TempFile never(dir.wpath());  // never created: deletes nothing
  }
  {
    TempFile t(dir.wpath());
    ASSERT_EQ(t.create(), 0);
    const qarnstring first = t.getPath();
    EXPECT_EQ(t.create(), -1);  // already holds a name
    EXPECT_EQ(t.getPath(), first);
    // This owner is the only one and is not permanent, so its end deletes the file.
    dropped = Touch(t);
  }
  EXPECT_FALSE(PathExists(dropped));
  {
    TempFile t(dir.wpath());
    ASSERT_EQ(t.create(), 0);
    kept = Touch(t);
    t.convert_permanent();
  }
  EXPECT_TRUE(PathExists(kept));
}

TEST_F(TempFileTest, AssignmentSharesUntilTheLastOwner) {
  std::string p;
  TempFile target(dir.wpath());
  {
    TempFile source(dir.wpath());
    ASSERT_EQ(source.create(), 0);
    p = Touch(source);
    target = source;
    EXPECT_EQ(target.getPath(), source.getPath());
  }
  EXPECT_TRUE(PathExists(p)) << "the source's end must leave the shared file";
  target = target;  // self-assignment changes nothing
  EXPECT_TRUE(PathExists(p));
  EXPECT_EQ(WideToUtf8(target.getPath()), p);
  {
    TempFile other(dir.wpath());
    target = other;  // the last owner gives the file up
  }
  EXPECT_FALSE(PathExists(p));
  // Giving up the file leaves target empty, so create can reserve a new name.
  EXPECT_TRUE(target.getPath().empty());
  EXPECT_EQ(target.create(), 0);
}

TEST_F(TempFileTest, RemoveWhileSharedReleasesOnce) {
  std::string p;
  {
    TempFile a(dir.wpath());
    ASSERT_EQ(a.create(), 0);
    p = Touch(a);
    TempFile b(dir.wpath());
    b = a;
    a.remove();
    EXPECT_FALSE(PathExists(p));
    EXPECT_TRUE(a.getPath().empty());
    EXPECT_EQ(a.create(), 0);  // free to reserve again
    // b still holds this name, so b's end deletes even this rewritten file, as the check after the
    // block shows.
    WriteFile(p, "rewritten by another owner");
  }  // both end here; the shared counter is released exactly once (checked by ASan)
  EXPECT_FALSE(PathExists(p));
}

// The engines hand a new signature from a local TempFile to one kept in
// their working state by assignment, and commit the record through either
// of them: whichever owner is made permanent, and whichever goes last, a
// committed file stays, and an uncommitted one goes with its last owner.
TEST_F(TempFileTest, PermanenceBelongsToTheSharedFile) {
  enum Who { kNobody, kFirst, kSecond };
  struct Row {
    const char* name;
    Who committed_by;
    bool first_ends_first;
    bool kept;
  } rows[] = {
      {"source committed, source ends first", kFirst, true, true},
      {"source committed, copy ends first", kFirst, false, true},
      {"copy committed, source ends first", kSecond, true, true},
      {"copy committed, copy ends first", kSecond, false, true},
      {"not committed, source ends first", kNobody, true, false},
      {"not committed, copy ends first", kNobody, false, false},
  };
  for (const Row& r : rows) {
    // The copy is default-constructed and gets its name only by assignment.
    auto first = std::make_unique<TempFile>(dir.wpath());
    auto second = std::make_unique<TempFile>();
    ASSERT_EQ(first->create(), 0) << r.name;
    *second = *first;
    const std::string p = Touch(*first);
    if (r.committed_by == kFirst) first->convert_permanent();
    if (r.committed_by == kSecond) second->convert_permanent();
    (r.first_ends_first ? first : second).reset();
    EXPECT_TRUE(PathExists(p)) << r.name << ": the other owner still holds the file";
    (r.first_ends_first ? second : first).reset();
    EXPECT_EQ(PathExists(p), r.kept) << r.name;
  }
}

// Each reserved name starts out temporary, whatever the object held before.
TEST_F(TempFileTest, PermanenceIsOfTheFileNotOfTheObject) {
  TempFile t(dir.wpath());
  // fresh never reserves a name, so each t = fresh drops t's file and leaves t free to create
  // again.
  const TempFile fresh(dir.wpath());
  t.convert_permanent();  // no name yet: nothing to keep
  ASSERT_EQ(t.create(), 0);
  const std::string first = Touch(t);
  t = fresh;
  EXPECT_FALSE(PathExists(first)) << "made permanent before it had a name";

  ASSERT_EQ(t.create(), 0);
  const std::string kept = Touch(t);
  t.convert_permanent();
  t = fresh;
  EXPECT_TRUE(PathExists(kept)) << "a permanent file outlives its last owner's reassignment";

  ASSERT_EQ(t.create(), 0);
  const std::string next = Touch(t);
  t = fresh;
  EXPECT_FALSE(PathExists(next)) << "the previous file's permanence carried over";
}

TEST_F(TempFileTest, RemoveDeletesAPermanentSharedFileAtOnce) {
  TempFile a(dir.wpath());
  ASSERT_EQ(a.create(), 0);
  TempFile b;
  b = a;
  const std::string p = Touch(a);
  b.convert_permanent();
  // b made the shared file permanent, yet a's remove deletes it now and clears only a's own name.
  a.remove();
  EXPECT_FALSE(PathExists(p)) << "remove is explicit: permanence does not stop it";
  EXPECT_TRUE(a.getPath().empty());
  EXPECT_EQ(WideToUtf8(b.getPath()), p) << "the other owner keeps the name";
}

TEST_F(TempFileTest, RemoveOfUnwrittenNameIsQuiet) {
  TempFile t(dir.wpath());
  ASSERT_EQ(t.create(), 0);
  // Nothing was written at the reserved name; remove still clears it.
  t.remove();
  EXPECT_TRUE(t.getPath().empty());
}

TEST_F(TempFileTest, NamesAreUniqueAcrossThreads) {
  std::vector<std::vector<qarnstring>> names(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads each reserve 200 names; 1600 distinct results show no two creates returned the
    // same name.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        TempFile t(dir.wpath());
        if (t.create() == 0) names[i].push_back(t.getPath());
        t.convert_permanent();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<qarnstring> all;
  for (auto& v : names) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 1600u);
  // rfind with position 0 checks only a prefix: every name lies directly under the folder given.
  for (const auto& n : all) EXPECT_EQ(n.rfind(dir.wpath() + L"/", 0), 0u);
}

// A permanent file sits on disk at taken; 50 later reservations never return that name.
TEST_F(TempFileTest, NameAlreadyOnDiskIsSkipped) {
  TempFile a(dir.wpath());
  ASSERT_EQ(a.create(), 0);
  Touch(a);
  a.convert_permanent();
  const qarnstring taken = a.getPath();
  for (int i = 0; i < 50; ++i) {
    TempFile t(dir.wpath());
    ASSERT_EQ(t.create(), 0);
    EXPECT_NE(t.getPath(), taken);
  }
}

TEST(CriticalSectionTest, StartTwiceEndOnceUnlocks) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  {
    CriticalSection cs(&m);
    cs.end();  // without start: nothing
    cs.start();
    cs.start();  // does not lock twice
    // On this default mutex, trylock from the holding thread returns EBUSY, showing the double
    // start locked once and still holds.
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    cs.end();
    // One end releases it despite two starts.
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
    // Left started so the destructor has a section to end.
    cs.start();
  }  // the destructor ends the section
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);
  pthread_mutex_unlock(&m);
  EXPECT_EQ(CriticalSection::lock(3), -1);
  EXPECT_EQ(CriticalSection::unlock(3), -1);
}

// A guard sits on the path of every state read: it never takes the log's
// mutex, even with the module's debug messages switched on.
TEST(CriticalSectionTest, LogsNothing) {
  TempDir dir;
  // Level 7 switches on the module's debug messages, which the TempFile line below confirms reach
  // the log.
  WriteFile(dir / "levels", "utility_debug = 7\n");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "log", dir / "levels", 20), 0);
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  {
    CriticalSection cs(&m);
    cs.start();
    cs.end();
    cs.start();
  }
  TempFile t(dir.wpath());
  ASSERT_EQ(t.create(), 0);  // a debug message of the same module that does get through
  Logger::Destroy();
  const std::string text = ReadFile(dir / "log");
  EXPECT_NE(text.find("creating TempFile"), std::string::npos) << text;
  // No line naming a critical section was written, though start and end ran with debug on.
  EXPECT_EQ(text.find("critical section"), std::string::npos) << text;
}
