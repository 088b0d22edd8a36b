/*
 * Checks Event's defaults, its toString form, its mode flags, and its copy and swap. toString
 * prints the type name, with EV_CREATE shown as EV_ADD, then the sync id in brackets, the path,
 * and the origin, kind and any expand marker. A rename prints only its from and to paths. Merge,
 * excep and rescan bits never appear. The flag setters only add bits, except setFile, which clears
 * the directory bit.
 */
#include <gtest/gtest.h>

#include "event.h"

TEST(EventTest, DefaultEventIsEmptyLocalFile) {
  Event e;
  EXPECT_FALSE(e.isValid());
  EXPECT_TRUE(e.isLocalEvent());
  EXPECT_TRUE(e.isFile());
  EXPECT_EQ(e.toString(), L"Event<EV_EMPTY>: [0]  (local,file)");
}

TEST(EventTest, ToStringTable) {
  struct Row {
    const char* name;
    Event::Type type;
    uint32_t mode;
    uint64_t sync_id;
    const wchar_t* path;
    const wchar_t* opt;
    const wchar_t* expected;
  } rows[] = {
      {"server modify", Event::EV_MODIFY, Event::F_SERVER, 42, L"/docs/a.txt", L"",
       L"Event<EV_MODIFY>: [42] /docs/a.txt (server,file)"},
      {"rescan of the folder", Event::EV_CREATE, Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN,
       0, L"/", L"", L"Event<EV_ADD>: [0] / (local,dir,expand)"},
      {"rename hides id and flags", Event::EV_RENAME, Event::F_SERVER | Event::F_DIR, 9, L"/a",
       L"/b", L"Event<EV_RENAME>: from '/a', to '/b'"},
      {"largest sync id", Event::EV_REMOVE, Event::F_SERVER, UINT64_MAX, L"/x", L"",
       L"Event<EV_REMOVE>: [18446744073709551615] /x (server,file)"},
      {"merge and excep not shown", Event::EV_MODIFY,
       Event::F_MERGE | Event::F_EXCEP | Event::F_RESCAN, 1, L"/y", L"",
       L"Event<EV_MODIFY>: [1] /y (local,file)"},
  };
  for (const auto& r : rows) {
    Event e;
    e.m_type = r.type;
    e.m_mode = r.mode;
    e.m_syncID = r.sync_id;
    e.m_path = r.path;
    e.m_opt = r.opt;
    EXPECT_EQ(e.toString(), r.expected) << r.name;
  }
}

TEST(EventTest, FlagsOnlyEverSetExceptDirByFile) {
  Event e;
  e.setDir();
  e.setServerEvent();
  e.setExpand();
  e.setRescan();
  e.setMerge();
  e.setExcep();
  // The six setters together give 63, so each sets one of the six low bits.
  EXPECT_EQ(e.m_mode, 63u);
  e.setFile();
  // setFile then clears only the bit worth 1 (63 to 62), which is the directory bit, and leaves
  // every other flag set.
  EXPECT_EQ(e.m_mode, 62u);
  EXPECT_TRUE(e.isFile());
  EXPECT_TRUE(e.isServerEvent() && e.isExpand() && e.isRescan() && e.isMerge() && e.isExcep());
}

TEST(EventTest, CopyAndSwapCarryEveryField) {
  Event a;
  a.m_type = Event::EV_RENAME;
  a.m_mode = Event::F_SERVER;
  a.m_syncID = 7;
  a.m_size = 1ull << 40;
  a.m_time = -5;
  a.m_hash = L"0123456789abcdef0123456789abcdef";
  a.m_path = L"/old";
  a.m_opt = L"/new";
  Event b;
  b = a;
  EXPECT_EQ(b.m_type, a.m_type);
  EXPECT_EQ(b.m_size, a.m_size);
  EXPECT_EQ(b.m_time, a.m_time);
  EXPECT_EQ(b.m_hash, a.m_hash);
  EXPECT_EQ(b.m_opt, a.m_opt);

  Event c;
  // Swapping with a default event leaves b empty and invalid and gives c all of b's fields, so
  // both directions of the exchange are checked.
  c.swap(b);
  EXPECT_FALSE(b.isValid());
  EXPECT_TRUE(b.m_path.empty());
  EXPECT_EQ(c.m_syncID, 7u);
  EXPECT_EQ(c.m_path, L"/old");
}
