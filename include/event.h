#ifndef QARN_EVENT_H
#define QARN_EVENT_H

#include <cstdint>
#include <string>
#include <utility>

#include "qarn-types.h"

// One change of one path, local or from the server. Copied by value through
// every queue, mailbox and exception record of the daemon.
class Event {
 public:
  enum Type : int32_t {
    EV_EMPTY = 0,   // no event
    EV_CREATE = 1,
    EV_REMOVE = 2,
    EV_MODIFY = 3,
    EV_RENAME = 4,  // m_path is the old path, m_opt the new one
  };

  // Flag bits of m_mode. Only setFile clears a flag (F_DIR).
  enum : uint32_t {
    F_DIR = 1,       // a directory (else a file)
    F_SERVER = 2,    // reported by the server (else seen locally)
    F_EXPAND = 4,    // a directory event for the expander
    F_RESCAN = 8,    // compare the folder with the event database
    F_MERGE = 16,    // rescan in merge mode: missing local paths are downloaded
    F_EXCEP = 32,    // failed lastingly; kept in the exception list and retried
  };

  Type m_type = EV_EMPTY;
  uint32_t m_mode = 0;
  uint64_t m_syncID = 0;  // server sync id; 0 for local events
  uint64_t m_size = 0;
  int32_t m_time = 0;     // seconds since 1970-01-01 UTC
  qarnstring m_hash;      // server's MD4 of the content, where given
  qarnstring m_path;      // relative to the watched folder, begins with "/"
  qarnstring m_opt;       // new path of an EV_RENAME

  Event() = default;
  Event(const Event&) = default;
  Event& operator=(const Event&) = default;

  bool isValid() const { return m_type != EV_EMPTY; }
  bool isServerEvent() const { return (m_mode & F_SERVER) != 0; }
  bool isLocalEvent() const { return !isServerEvent(); }
  bool isDir() const { return (m_mode & F_DIR) != 0; }
  bool isFile() const { return !isDir(); }
  bool isExpand() const { return (m_mode & F_EXPAND) != 0; }
  bool isRescan() const { return (m_mode & F_RESCAN) != 0; }
  bool isMerge() const { return (m_mode & F_MERGE) != 0; }
  bool isExcep() const { return (m_mode & F_EXCEP) != 0; }

  void setServerEvent() { m_mode |= F_SERVER; }
  void setDir() { m_mode |= F_DIR; }
  void setFile() { m_mode &= ~static_cast<uint32_t>(F_DIR); }
  void setExpand() { m_mode |= F_EXPAND; }
  void setRescan() { m_mode |= F_RESCAN; }
  void setMerge() { m_mode |= F_MERGE; }
  void setExcep() { m_mode |= F_EXCEP; }

  void swap(Event& other) {
    std::swap(m_type, other.m_type);
    std::swap(m_mode, other.m_mode);
    std::swap(m_syncID, other.m_syncID);
    std::swap(m_size, other.m_size);
    std::swap(m_time, other.m_time);
    m_hash.swap(other.m_hash);
    m_path.swap(other.m_path);
    m_opt.swap(other.m_opt);
  }

  // One line for the log, e.g. "Event<EV_MODIFY>: [42] /docs/a.txt (server,file)"
  // or "Event<EV_RENAME>: from '/a', to '/b'".
  qarnstring toString() const {
    if (m_type == EV_RENAME) {
      return L"Event<EV_RENAME>: from '" + m_path + L"', to '" + m_opt + L"'";
    }
    qarnstring s = L"Event<";
    s += TypeName(m_type);
    s += L">: [";
    s += std::to_wstring(m_syncID);
    s += L"] ";
    s += m_path;
    s += isServerEvent() ? L" (server" : L" (local";
    s += isDir() ? L",dir" : L",file";
    if (isExpand()) s += L",expand";
    s += L")";
    return s;
  }

 private:
  static const wchar_t* TypeName(Type t) {
    switch (t) {
      case EV_EMPTY: return L"EV_EMPTY";
      case EV_CREATE: return L"EV_ADD";
      case EV_REMOVE: return L"EV_REMOVE";
      case EV_MODIFY: return L"EV_MODIFY";
      case EV_RENAME: return L"EV_RENAME";
    }
    return L"EV_UNKNOWN";
  }
};

#endif
