/*
 * Reads the watchinfo table of an SQLite file, opened read-only, into (watchpath, daestatus) pairs
 * in rowid order. If the open or the prepare fails, the result is empty.
 */
#include "watch-info-rows.h"

#include <sqlite3.h>

WatchInfoRows ReadWatchInfoRows(const std::string& path) {
  WatchInfoRows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select watchpath, daestatus from watchinfo order by rowid", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // A NULL watchpath becomes "".
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "", sqlite3_column_int(stmt, 1));
      }
    }
    sqlite3_finalize(stmt);
  }
  // This runs even when the open failed, releasing any handle that sqlite3_open_v2 returned.
  sqlite3_close(db);
  return rows;
}
