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

// Printed whole on standard output for --help or -h, with exit status 0, and on standard error
// when no argument at all is given, with exit status 2; a usage error prints only a one-line
// pointer to --help.
const char* const kUsage =
    "usage: sync-server --listen IP:PORT --root DIR [options]\n"
    "\n"
    "Serves the synchronisation wire protocol on IP:PORT (PORT 0 lets the system\n"
    "choose; the line \"listening on IP:PORT\" on standard output tells which).\n"
    "Keeps the synchronised tree as plain files under DIR, the content of the last\n"
    "4 versions of every file (the current one included; hard links where the\n"
    "file system allows) under DIR.versions, named by sync id, content being\n"
    "received under DIR.incoming (emptied at start), and the metadata (the sync-id\n"
    "counter, every path's type, existence, sync id, time, size and MD4, and the\n"
    "event log, which lists every version) in an SQLite database beside DIR; a\n"
    "restart keeps all of it.\n"
    "\n"
    "options:\n"
    "  --db FILE           the database (default: DIR.sqlite)\n"
    "  --server-id ID      identifier sent in the connection test (default sync-server)\n"
    "  --serial TEXT       serial number sent in the connection test (default QSS-0001)\n"
    "  --alive SECONDS     keep-alive time granted to connections (default 60; 0 refuses)\n"
    "  --fsync             a change (an upload, a folder made, a removal) is\n"
    "                      answered only once it is on the disk: content, folder\n"
    "                      entries and records (as rsync --fsync; without it a\n"
    "                      power loss may take what was answered last, a crash of\n"
    "                      the server never does). Changes of connections running\n"
    "                      at the same time share one trip to the disk\n"
    "faults, for tests:\n"
    "  --result KEY=CODE   answer result byte CODE instead of doing the work, for the\n"
    "                      path KEY (uploads, downloads, node operations, removals)\n"
    "                      or for \":pull\", \":connect\" or \":test\"; may be repeated\n"
    "  --cut-after N       close every connection after sending it N bytes\n"
    "  --stall-after N     send nothing more after N bytes, keeping the connection\n"
    "  --hold-commit FILE  with --fsync: while FILE exists, a group of changes\n"
    "                      waits before its commit, its folders synced (printing\n"
    "                      \"commit held\" once; a request that waits for it prints\n"
    "                      \"waiting for the held commit\"); FILE holding \"fail\"\n"
    "                      fails the group, as a folder that cannot be synced does\n"
    "  --faults FILE       play the faults FILE lists, read again at every request:\n"
    "                      one per line, EXCHANGE [/PATH] ACTION [ARGUMENT]\n"
    "                        EXCHANGE connect, pull, upload, download, remove\n"
    "                        ACTION   drop STAGE, stall STAGE (until the line goes),\n"
    "                                 pause STAGE (as stall, then goes on whole),\n"
    "                                 result CODE, corrupt, wrong-hash, longer,\n"
    "                                 shorter (downloads), path \"TEXT\" (\\0 a NUL)\n"
    "                        STAGE    request, header, sections, content, answer,\n"
    "                                 grant\n"
    "                      each fault played prints \"fault: \" and its line\n"
    "\n"
    "Served: the connection test, the channel request, the event pull in the forms\n"
    "of protocols 1, 2 and 3 (chosen by the version byte of the request header),\n"
    "creating a folder and removing a file or folder, file uploads and downloads\n"
    "(protocols 1 and 2; content checked against its size and MD4 before it is\n"
    "stored), and the upload, download and removal of protocol 3. A\n"
    "request of any other kind is answered with 3 and the connection is closed;\n"
    "so is one whose sections cannot be read.\n"
    "\n"
    "Choices where the protocol leaves them open:\n"
    "  - the connection test answers protocol version 3;\n"
    "  - any session is accepted; it is recorded as the updater of what it changes;\n"
    "  - a pull answers the latest event of each path changed after the client's\n"
    "    sync id, in sync-id order, with the current sync id as the new one; paths\n"
    "    go out with a leading \"/\" in protocol 3 and without in 1 and 2;\n"
    "  - protocol 2 follows every answer with a connection status (the connection\n"
    "    request's answer), refusals included; every protocol-3 answer ends with\n"
    "    the grant, and a refused upload is first acknowledged with 0, so the\n"
    "    client always reads a whole answer;\n"
    "  - creating a folder makes missing parents; an existing folder is answered\n"
    "    with its description; a file in the way is a conflict (9) in protocols 1\n"
    "    and 2;\n"
    "  - protocol-3 upload of a folder (type 1, time only) makes it and its missing\n"
    "    parents, taking the client's time; an existing folder is answered with its\n"
    "    description;\n"
    "  - protocol-3 upload of a file asks for the content only when it differs from\n"
    "    the content held at the path: a file whose size and MD4 the server already\n"
    "    holds there is acknowledged with 0 and answered OK with the current\n"
    "    version, whatever the client's base (two clients with the same file make\n"
    "    no conflict). The content, whole or a delta applied to the version named\n"
    "    by the base sync id, is written to DIR.incoming, checked against the\n"
    "    announced size and MD4, and only then recorded and renamed into place;\n"
    "    missing parent folders are made. The Mac block is never asked for;\n"
    "  - the result bytes of a refused upload, chosen by what the client does\n"
    "    with them:\n"
    "      17 a parent is a file on the server (the client drops the upload; 9\n"
    "         would make it rename its copy aside beside that file, where the same\n"
    "         refusal meets it again, for ever);\n"
    "      9  the path changed or was removed on the server after the client's\n"
    "         base, a folder and a file meet, the base version of a delta is no\n"
    "         longer kept, or a delta does not give the announced content (the\n"
    "         client renames its file aside as a conflict copy and uploads that\n"
    "         whole, with no base, which is accepted; 11 would make it retry the\n"
    "         same delta at once, for ever);\n"
    "      16 whole content that does not match its announced size or MD4 (the\n"
    "         client counts a local failure: three more tries 3 s apart, then it\n"
    "         parks the event; 9 would rename copy after copy of a file it cannot\n"
    "         send right);\n"
    "      3  a path that is not allowed, a file without content, a folder with\n"
    "         content, content whose kind differs from the one described;\n"
    "  - protocol-3 download: nothing at the path is 11 (no entry); a folder\n"
    "    carries its time; a file carries no content when the client's base\n"
    "    version has the current content, an rsync delta against the base version\n"
    "    when that version is kept, else the whole file;\n"
    "  - removing: nothing there is 11 (no entry); anything at or beneath the path\n"
    "    changed after the client's sync id keeps the object: 9 (conflict) in\n"
    "    protocols 1 and 2, where a type other than the request's is 9 as well,\n"
    "    and 17 in protocol 3 (the client drops a file's record and keeps a\n"
    "    folder's; 9 would be retried every 3 s for ever). A folder goes with\n"
    "    everything beneath it, each removal an event; a removed file's kept\n"
    "    versions go too;\n"
    "  - a path that is empty, holds a NUL before its end, or has an empty, \".\"\n"
    "    or \"..\" component is refused with 3 (invalid);\n"
    "  - a connection idle for longer than the keep-alive time plus 30 seconds is\n"
    "    closed.\n";

bool ParseListen(const std::string& text, ServerOptions& opt) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  opt.listen_ip = text.substr(0, colon);
  char* end = nullptr;
  // strtol skips leading white space and takes a sign, so "ip:+80" is port 80; the checks that
  // follow reject an empty number, trailing text and values outside 0 to 65535.
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || port < 0 || port > 65535) return false;
  opt.port = static_cast<int>(port);
  return true;
}

// Accepts only a whole decimal string from 0 to max, leaving out untouched on failure; the callers
// pass the bound their field can hold, so the casts after it cannot wrap.
bool ParseNumber(const char* text, int64_t max, int64_t& out) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  out = v;
  return true;
}

// What is wrong with the command line, naming the argument; "" when it is
// usable.
std::string ParseArgs(int argc, char** argv, ServerOptions& opt) {
  // Options may come in any order; a repeated option overwrites the earlier value, except
  // --result, which adds one key per use.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The only option without a value, so it is handled before a value is taken.
    if (arg == "--fsync") {
      opt.fsync = true;
      continue;
    }
    const bool known = arg == "--listen" || arg == "--root" || arg == "--db" || arg == "--server-id" ||
                       arg == "--serial" || arg == "--alive" || arg == "--result" || arg == "--cut-after" ||
                       arg == "--stall-after" || arg == "--hold-commit" || arg == "--faults";
    // Checked before the value, so an unknown last argument is named as unknown rather than as
    // lacking a value.
    if (!known) return "unknown argument '" + arg + "'";
    if (i + 1 >= argc) return arg + " needs a value";
    // Advancing i here consumes the value, so the loop goes on with the next option; a value
    // starting with "--" is still taken as a value.
    const char* value = argv[++i];
    const std::string bad = "bad value '" + std::string(value) + "' for " + arg;
    int64_t n = 0;
    if (arg == "--listen") {
      if (!ParseListen(value, opt)) return bad + " (IP:PORT, PORT from 0 to 65535)";
    } else if (arg == "--root") {
      opt.root = value;
    } else if (arg == "--db") {
      opt.db_path = value;
    } else if (arg == "--server-id") {
      opt.server_id = value;
    } else if (arg == "--serial") {
      opt.serial = value;
    } else if (arg == "--alive") {
      // The bound keeps the session's idle timeout, the sum alive + 30, within 32 bits: the
      // largest value, 4294967265, gives exactly 4294967295.
      if (!ParseNumber(value, UINT32_MAX - 30, n)) return bad + " (seconds)";
      opt.alive = static_cast<uint32_t>(n);
    } else if (arg == "--result") {
      const std::string kv = value;
      // The last "=" splits, so a key may itself hold "=": "a=b=9" scripts code 9 for the key
      // "a=b"; an empty key (eq 0) is refused, which also makes key[0] below exist.
      const size_t eq = kv.rfind('=');
      if (eq == std::string::npos || eq == 0 || !ParseNumber(kv.c_str() + eq + 1, 255, n)) {
        return bad + " (KEY=CODE, CODE from 0 to 255)";
      }
      std::string key = kv.substr(0, eq);
      // One leading "/" is dropped so that "/dir/f=16" and "dir/f=16" name the same key, the store
      // form of a path the session looks up; keys such as ":pull" are unchanged.
      if (key[0] == '/') key.erase(0, 1);
      opt.results[key] = static_cast<int>(n);
    } else if (arg == "--cut-after") {
      // 0 is allowed: with --cut-after 0 the client gets not one byte before its connection ends.
      if (!ParseNumber(value, INT64_MAX, opt.cut_after)) return bad + " (a byte count)";
    } else if (arg == "--stall-after") {
      if (!ParseNumber(value, INT64_MAX, opt.stall_after)) return bad + " (a byte count)";
    } else if (arg == "--hold-commit") {
      opt.hold_commit = value;
    } else {
      // Only --faults reaches this branch, since the known list admits no other option.
      opt.faults_file = value;
    }
  }
  // Required options are checked after the loop, so their place on the command line does not
  // matter.
  if (opt.listen_ip.empty()) return "--listen IP:PORT is missing";
  if (opt.root.empty()) return "--root DIR is missing";
  while (opt.root.size() > 1 && opt.root.back() == '/') opt.root.pop_back();
  // Derived after the trim, so --root /srv/tree/ gives /srv/tree.sqlite rather than a file inside
  // the tree.
  if (opt.db_path.empty()) opt.db_path = opt.root + ".sqlite";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions opt;
  // Help asked for is the answer, on standard output; a command line it
  // cannot use is named in one line, with where to find the usage.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Any argument equal to --help or -h wins, even one given as another option's value or next to
    // errors, because this scan runs before parsing.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc == 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string problem = ParseArgs(argc, argv, opt);
  if (!problem.empty()) {
    // Status 2 marks a command line that cannot be used; 1, below, a store or socket that cannot
    // be opened.
    std::fprintf(stderr, "sync-server: %s (sync-server --help tells the usage)\n", problem.c_str());
    return 2;
  }
  // Ignored for the whole process so that writing to a connection the peer has closed fails with
  // an error on that connection instead of ending the server.
  std::signal(SIGPIPE, SIG_IGN);
  Store store;
  std::string error;
  // The store is opened once and shared by every connection thread; a nonzero return leaves its
  // reason in error.
  if (store.Open(opt.root, opt.db_path, error, opt.fsync) != 0) {
    std::fprintf(stderr, "sync-server: %s\n", error.c_str());
    return 1;
  }
  store.HoldCommitWhile(opt.hold_commit);
  const int listen_fd = SockListenTcp4(opt.listen_ip, opt.port, 64);
  if (listen_fd < 0) {
    std::fprintf(stderr, "sync-server: cannot listen on %s:%d: %s\n", opt.listen_ip.c_str(), opt.port,
                 SockErrorText(errno).c_str());
    return 1;
  }
  // The port is read back from the socket, so with port 0 this prints the one the system chose;
  // the flush makes the line visible at once to a test reading standard output through a pipe,
  // where it would otherwise wait in the buffer.
  std::printf("listening on %s:%d\n", opt.listen_ip.c_str(), SockLocalPort(listen_fd));
  std::fflush(stdout);
  // The loop has no exit: the server runs until a signal ends it.
  for (;;) {
    const int fd = SockAccept(listen_fd);
    if (fd < 0) {
      // Out of descriptors, say: let running connections end first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      // Capturing opt and store by reference holds only because main never returns, so both
      // outlive every detached thread.
      std::thread([fd, &opt, &store] {
        if (opt.cut_after >= 0 || opt.stall_after >= 0) {
          // With both limits set, the cut limit is used and the stall limit ignored.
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
      // The pause keeps a lasting shortage from turning the loop into a busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}
