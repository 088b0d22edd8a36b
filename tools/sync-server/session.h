#ifndef SYNC_SERVER_SESSION_H
#define SYNC_SERVER_SESSION_H

#include <cstdint>
#include <map>
#include <string>

#include "store.h"

struct ServerOptions {
  std::string listen_ip;
  int port = 0;
  std::string root;
  std::string db_path;
  std::string server_id = "sync-server";
  std::string serial = "QSS-0001";
  uint32_t alive = 60;
  // Result bytes to answer instead of doing the work: by path, or by
  // ":pull", ":connect", ":test".
  std::map<std::string, int> results;
  int64_t cut_after = -1;    // close each connection after this many bytes sent
  int64_t stall_after = -1;  // send nothing more after this many bytes
  std::string faults_file;   // the control file of faults.h; empty: none
  bool fsync = false;        // content and records on the disk before an upload is answered
  std::string hold_commit;   // while this file exists a durable group waits before its commit
};

// Serves the requests of one connection until the client closes it, goes
// silent for longer than the keep-alive time allows, or sends something the
// server cannot follow. Takes ownership of `fd`.
void ServeConnection(int fd, const ServerOptions& options, Store& store);

#endif
