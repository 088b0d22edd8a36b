// sync-server: a synchronisation server for tests and trials.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "relay.h"
#include "session.h"
#include "socket.h"
#include "store.h"

namespace {

const char* const kUsage =
    "usage: sync-server --listen IP:PORT --root DIR [options]\n"
    "\n"
    "Serves the synchronisation wire protocol on IP:PORT (PORT 0 lets the system\n"
    "choose; the line \"listening on IP:PORT\" on standard output tells which).\n"
    "Keeps the synchronised tree as plain files under DIR and its metadata (the\n"
    "sync-id counter, every path's type, existence, sync id, time, size and hash,\n"
    "and the event log) in an SQLite database beside DIR; a restart keeps both.\n"
    "\n"
    "options:\n"
    "  --db FILE           the database (default: DIR.sqlite)\n"
    "  --server-id ID      identifier sent in the connection test (default sync-server)\n"
    "  --serial TEXT       serial number sent in the connection test (default QSS-0001)\n"
    "  --alive SECONDS     keep-alive time granted to connections (default 60; 0 refuses)\n"
    "faults, for tests:\n"
    "  --result KEY=CODE   answer result byte CODE instead of doing the work, for the\n"
    "                      path KEY (node operations, removals) or for \":pull\",\n"
    "                      \":connect\" or \":test\"; may be repeated\n"
    "  --cut-after N       close every connection after sending it N bytes\n"
    "  --stall-after N     send nothing more after N bytes, keeping the connection\n"
    "\n"
    "Served: the connection test, the channel request, the event pull in the forms\n"
    "of protocols 1, 2 and 3 (chosen by the version byte of the request header),\n"
    "creating a folder and removing a file or folder (protocols 1 and 2), and the\n"
    "protocol-3 removal. Anything else is answered with result 3 (invalid) and\n"
    "the connection is closed.\n"
    "\n"
    "Choices where the protocol leaves them open:\n"
    "  - the connection test answers protocol version 3;\n"
    "  - any session is accepted; it is recorded as the updater of what it changes;\n"
    "  - a pull answers the latest event of each path changed after the client's\n"
    "    sync id, in sync-id order, with the current sync id as the new one; paths\n"
    "    go out with a leading \"/\" in protocol 3 and without in 1 and 2;\n"
    "  - protocol 2 follows every answer with a connection status (the connection\n"
    "    request's answer); protocol 3 ends pull and removal answers with the grant;\n"
    "  - creating a folder makes missing parents; an existing folder is answered\n"
    "    with its description; a file in the way is a conflict (9);\n"
    "  - removing: nothing there is 11 (no entry); a type other than the request's,\n"
    "    or anything at or beneath the path changed after the client's sync id, is\n"
    "    a conflict (9), so no client removes a change it has not seen; a folder\n"
    "    goes with everything beneath it, each removal an event;\n"
    "  - a path that is empty, holds a NUL before its end, or has an empty, \".\"\n"
    "    or \"..\" component is refused with 3 (invalid);\n"
    "  - a connection idle for longer than the keep-alive time plus 30 seconds is\n"
    "    closed.\n";

bool ParseListen(const std::string& text, ServerOptions& opt) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  opt.listen_ip = text.substr(0, colon);
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || port < 0 || port > 65535) return false;
  opt.port = static_cast<int>(port);
  return true;
}

bool ParseNumber(const char* text, int64_t max, int64_t& out) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  out = v;
  return true;
}

bool ParseArgs(int argc, char** argv, ServerOptions& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    int64_t n = 0;
    if (arg == "--listen") {
      if (!ParseListen(value, opt)) return false;
    } else if (arg == "--root") {
      opt.root = value;
    } else if (arg == "--db") {
      opt.db_path = value;
    } else if (arg == "--server-id") {
      opt.server_id = value;
    } else if (arg == "--serial") {
      opt.serial = value;
    } else if (arg == "--alive") {
      if (!ParseNumber(value, UINT32_MAX - 30, n)) return false;
      opt.alive = static_cast<uint32_t>(n);
    } else if (arg == "--result") {
      const std::string kv = value;
      const size_t eq = kv.rfind('=');
      if (eq == std::string::npos || eq == 0 || !ParseNumber(kv.c_str() + eq + 1, 255, n)) return false;
      std::string key = kv.substr(0, eq);
      if (key[0] == '/') key.erase(0, 1);
      opt.results[key] = static_cast<int>(n);
    } else if (arg == "--cut-after") {
      if (!ParseNumber(value, INT64_MAX, opt.cut_after)) return false;
    } else if (arg == "--stall-after") {
      if (!ParseNumber(value, INT64_MAX, opt.stall_after)) return false;
    } else {
      return false;
    }
  }
  if (opt.listen_ip.empty() || opt.root.empty()) return false;
  while (opt.root.size() > 1 && opt.root.back() == '/') opt.root.pop_back();
  if (opt.db_path.empty()) opt.db_path = opt.root + ".sqlite";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions opt;
  if (!ParseArgs(argc, argv, opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Store store;
  std::string error;
  if (store.Open(opt.root, opt.db_path, error) != 0) {
    std::fprintf(stderr, "sync-server: %s\n", error.c_str());
    return 1;
  }
  const int listen_fd = SockListenTcp4(opt.listen_ip, opt.port, 64);
  if (listen_fd < 0) {
    std::fprintf(stderr, "sync-server: cannot listen on %s:%d: %s\n", opt.listen_ip.c_str(), opt.port,
                 SockErrorText(errno).c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", opt.listen_ip.c_str(), SockLocalPort(listen_fd));
  std::fflush(stdout);
  for (;;) {
    const int fd = SockAccept(listen_fd);
    if (fd < 0) {
      // Out of descriptors, say: let running connections end first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      std::thread([fd, &opt, &store] {
        if (opt.cut_after >= 0 || opt.stall_after >= 0) {
          const bool cut = opt.cut_after >= 0;
          ServeThroughRelay(fd, cut ? opt.cut_after : opt.stall_after, cut,
                            [&](int inner) { ServeConnection(inner, opt, store); });
        } else {
          ServeConnection(fd, opt, store);
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: refuse this connection, keep serving the others.
      SockClose(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}
