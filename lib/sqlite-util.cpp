#include "sqlite-util.h"

SqliteHandle::SqliteHandle(const std::string& path, int busy_timeout_ms)
    : rc_(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)) {
  if (rc_ == SQLITE_OK) sqlite3_busy_timeout(db_, busy_timeout_ms);
}

int SqliteHandle::exec(const char* sql) {
  rc_ = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc_;
}

int InitFailed(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return -1;
}

bool OpenedReadOnly(sqlite3* db) { return sqlite3_db_readonly(db, "main") == 1; }

std::string SqlGlobLiteral(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[' || c == '*' || c == '?') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}
