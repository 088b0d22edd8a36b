#ifndef QARN_SYSINFO_MGR_H
#define QARN_SYSINFO_MGR_H

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qarn-types.h"

typedef struct _TM_SYSINFO_tag {
  qarnstring strUser;
  qarnstring strPass;         // stored, never used
  qarnstring strClient;       // shown in conflict-copy names
  qarnstring strSession;      // sent in every request
  qarnstring strIP;           // server address; changes on reload
  qarnstring strFolderLoc;    // the watched folder
  qarnstring strDBLoc;        // the database folder (absolute)
  qarnstring strCFEDBLoc;     // <db>/event-db.sqlite
  qarnstring strSignLoc;      // <db>/sign
  qarnstring strCFSTATDBLoc;  // <db>/file-status.sqlite
  qarnstring strCWINFODBLoc;  // <db>/watch-info.sqlite
  qarnstring strEXCEPLISTLoc; // <db>/excep.list
  int32_t port = 0;           // changes on reload
  int32_t workerCount = 0;
  int32_t version = 0;        // 1 and 2 select their engines, anything else 3
  bool isSSL = false;         // stored, never used
  bool nativeClient = false;
  uint64_t syncId = 0;
} TM_SYSINFO;

// The daemon's settings, read once from its configuration file. Only the
// server address and port change afterwards (ReloadIP, on the main thread);
// everything else is fixed after construction, so the text getters hand out
// references without a lock. Relative watch and database folders are made
// absolute against the current directory when the file is read.
class TMSysInfo {
 public:
  // The process-wide object, built from `path` on the first call; later
  // calls return it and ignore their argument.
  static TMSysInfo* TMSystemInfoGet(const char* path);

  // What keeps configuration file `path` from being used, in words naming
  // the file ("the configuration file '/x/client.conf' is missing"); empty
  // when it can be read, parses, its `port` is a number from 1 to 65535 and
  // its `proto_version` one from 1 to 3 (each when given and not empty: a
  // missing server or port is no error, the daemon waits for a reload).
  // Each key the daemon does not know, and each value of `native_client`,
  // `ssl` or `worker_count` it cannot read (the default is then taken),
  // adds a warning line to `warnings`. The constructor takes a file with a
  // syntax error as the built-in settings: the daemon checks first and
  // refuses such a file.
  // The file must be the user's own (or root's) and writable by no one else:
  // whoever may write it steers the daemon. A password in a file others may
  // read, and `ssl = true` (nothing is enciphered), are warned; a missing
  // `watch` or `db_loc` ends start-up, naming the unknown keys ignored.
  static std::string CheckFile(const char* path, std::vector<std::string>* warnings);

  // Why the configuration file open as `fp` must not be used, in words
  // ("belongs to another user (uid 65534) ..."); empty when it belongs to
  // this user or root and neither its group nor others may write it.
  static std::string TrustProblem(FILE* fp);

  // Reads `path` into a new object (tests make their own this way).
  explicit TMSysInfo(const char* path);
  ~TMSysInfo();
  TMSysInfo(const TMSysInfo&) = delete;
  TMSysInfo& operator=(const TMSysInfo&) = delete;

  const qarnstring& ClientGet() const { return m_info.strClient; }
  const qarnstring& SessionGet() const { return m_info.strSession; }
  const qarnstring& UserGet() const { return m_info.strUser; }
  const qarnstring& FolderLocGet() const { return m_info.strFolderLoc; }
  const qarnstring& DBLocGet() const { return m_info.strDBLoc; }
  const qarnstring& CFEDBLocGet() const { return m_info.strCFEDBLoc; }
  const qarnstring& SignLocGet() const { return m_info.strSignLoc; }
  const qarnstring& CFSTATDBLocGet() const { return m_info.strCFSTATDBLoc; }
  const qarnstring& CWINFODBLocGet() const { return m_info.strCWINFODBLoc; }
  const qarnstring& EXCEPLISTLocGet() const { return m_info.strEXCEPLISTLoc; }

  // A copy taken under the lock: a reload may replace the address meanwhile.
  qarnstring IPGet();
  int PortGet();
  int WorkerCountGet();
  int ProtoVersionGet();
  bool IsNativeClient();

  // Whether a server address and a port (1 to 65535) are configured: the
  // engines have something to connect to.
  bool HasServer();

  // Re-reads `server` and `port` from `path`. A file with a syntax error
  // changes nothing; a missing file or key gives an empty address / port 0,
  // and so does a port that is not a number from 1 to 65535 (logged).
  void ReloadIP(const char* path);

  // Logs the settings (at L_INFO); once the log is open.
  void LogSettings();

 private:
  void DerivePaths();

  TM_SYSINFO m_info;
  pthread_mutex_t m_lock;
};

#endif
