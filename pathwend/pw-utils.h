#ifndef PATHWEND_PW_UTILS_H
#define PATHWEND_PW_UTILS_H

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "qarn-types.h"

// The server locator's building blocks: control servers by time zone, the
// HTTP client for a control server, name resolution and the concurrent
// connection tester.
namespace PW {

// The kind of a candidate address, printed as a word in the result line.
enum RelayChMode {
  LAN = 1,         // an interface address of the server
  WAN = 2,         // the server's external address
  Zentrabind = 3,  // the relay service
};

// An address: a control server (address or host name) or a candidate
// (dotted IPv4 address) with its port and kind. An empty `ip` means none.
struct IPPair {
  std::string ip;  // UTF-8
  int port = 0;
  int mode = LAN;

  IPPair() = default;
  IPPair(const std::string& ip_, int port_, int mode_ = LAN) : ip(ip_), port(port_), mode(mode_) {}
  bool operator==(const IPPair&) const = default;
};

// ---- JSON members, every type checked ---------------------------------------
// JsonCpp throws when a value is read as the wrong type; a malformed answer or
// file must never end the program. A member that is missing or of another
// type reads as absent: the getters then return false and leave `out`
// untouched. `obj` itself may be of any type.
bool JsonGetObject(const Json::Value& obj, const std::string& key, const Json::Value*& out);
bool JsonGetArray(const Json::Value& obj, const std::string& key, const Json::Value*& out);
bool JsonGetString(const Json::Value& obj, const std::string& key, std::string& out);
bool JsonGetInt(const Json::Value& obj, const std::string& key, int& out);

// Parses `text` (comments allowed) into `out`. 0, or -1 for text that is not
// JSON (input nested too deeply included: the parser's own exception is
// caught here).
int JsonParse(const std::string& text, Json::Value& out);

// ---- Time zone and control servers ------------------------------------------
// The built-in control server, used when the time-zone file names none for
// the local offset.
extern const char* const kDefaultCtrlServHost;
constexpr int kDefaultCtrlServPort = 80;

// 0 with the standard (non-daylight) offset in minutes east of UTC, or -1
// (`offset` untouched).
int TimezoneGet(int& offset);

// Replaces `servers` with the control servers that the time-zone file at
// `path` names for the local offset, in the file's order of preference; when
// it names none (or cannot be read) the list holds the built-in server.
// Always 0; the list is never empty afterwards.
int QarnCtrlServIpGet(const std::string& path, std::vector<IPPair>& servers);

// What keeps the time-zone file at `path` from being used, in words that
// name it ("the time-zone file '/x/tz.conf' is missing"): a file that cannot
// be read, is not JSON, or lacks the object "serv_info" or the array
// "tz_map". Empty when it can be used.
std::string TzFileProblem(const std::string& path);

// ---- HTTP ---------------------------------------------------------------------
// The receive buffer of one request. After every piece `length` < `size` and
// data[length] is NUL.
typedef struct _tag_CharStream {
  char* data = nullptr;
  size_t length = 0;
  size_t size = 0;
} CharStream;

// The most reply bytes one request keeps; a longer reply aborts its transfer.
constexpr size_t kMaxReplyBytes = 1 << 20;

// The transfer's write callback: appends the piece, keeping the NUL after
// it. Returns the bytes taken, or 0 to abort the transfer (no memory, or the
// reply outgrew kMaxReplyBytes); the buffer is then freed.
size_t write_char_stream(void* ptr, size_t size, size_t nmemb, void* stream);

// A small HTTP client bound to one control server: posts a body to one path
// and hands the whole reply text to a callback. Each request uses a transfer
// of its own; a client is used by one thread at a time.
class HttpResMgr {
 public:
  enum HTTP_ACT { HA_GET = 0, HA_POST = 1 };
  // Receives the reply text (NUL-terminated; null when no memory was left
  // for the terminator) and the caller's pointer; negative means failure.
  typedef int (*HTTP_CB)(const char* reply, void* arg);

  // A new client, or null for an empty `ip`, a port <= 0 or a failed global
  // start-up of the HTTP library (tried again by the next call). `path`
  // comes without its leading "/"; `timeout` bounds a whole request, in
  // seconds. The caller frees the client with MgrFree.
  static HttpResMgr* MgrGet(const std::string& ip, int port, const std::string& path,
                            int timeout);
  static void MgrFree(HttpResMgr* mgr);

  // Sends one request. 0; -1 no transfer handle; -2 the transfer failed
  // (unreachable, timed out, reply aborted); -3 the callback returned a
  // negative value.
  int ReqSnd(HTTP_ACT act, const std::string& body, HTTP_CB cb, void* arg);
  // Why the last request's transfer failed, in the HTTP library's words
  // ("Couldn't connect to server", "Timeout was reached" ...); empty after
  // one that did not fail so.
  const std::string& LastFailure() const { return m_failure; }

  // The user agent every request carries.
  static const char* const kUserAgent;

 private:
  HttpResMgr(const std::string& ip, int port, const std::string& path, int timeout)
      : m_ip(ip), m_port(port), m_path(path), m_to(timeout) {}

  std::string m_ip;
  int m_port;
  std::string m_path;
  int m_to;
  std::string m_failure;

  static pthread_mutex_t m_lock;
  static bool m_init;
};

// ---- Name resolution ------------------------------------------------------
// Appends every IPv4 address of `name` as dotted text. 0; -1 for an empty
// name; -2 when resolution fails.
int IPResolve(const std::string& name, std::vector<std::string>& list);

// ---- Concurrent connection tester --------------------------------------------
// Probes every candidate at once, one thread each, with the protocol's
// connection test; a candidate passes when its server answers with the
// expected server ID. The owner polls ResultGet from one thread; the
// destructor raises the abort flag handed to every probe and joins all
// threads (none is ever cancelled).
class SyncTester {
 public:
  enum { TR_SUCCESS = 0, TR_FAIL = 1 };
  enum { TR_FINISH = 0, TR_TESTING = 1 };

  struct TestResult {
    IPPair ip;
    int result = TR_FAIL;
  };

  // The probe run on each thread: 0 when the connection test passed, with
  // the server ID the server reported. `abort` becomes non-zero (written
  // atomically, read with std::atomic_ref or the channel's flag check) when
  // the tester is being destroyed; a probe should then return soon.
  typedef int (*Probe)(const std::string& ip, int port, int* abort, qarnstring& servID);

  // The production probe: the protocol's connection test, on a channel of its
  // own with `abort` installed as the channel's abort flag, so a raised flag
  // ends it within about 100 ms; otherwise it lasts at most the channel's
  // connect and read budgets (12 s each).
  static int ConnectionTestProbe(const std::string& ip, int port, int* abort,
                                 qarnstring& servID);

  // Starts `entry(arg)` on a new thread, storing its handle: 0, or an error
  // number as pthread_create gives it. Tests put in one that fails.
  typedef std::function<int(pthread_t* thread, void* (*entry)(void*), void* arg)> ThreadStarter;
  // The production starter: pthread_create with default attributes.
  static int StartThread(pthread_t* thread, void* (*entry)(void*), void* arg);

  SyncTester(const std::vector<IPPair>& list, const qarnstring& servID, Probe probe,
             ThreadStarter start = StartThread);
  SyncTester(const SyncTester&) = delete;
  SyncTester& operator=(const SyncTester&) = delete;
  ~SyncTester();

  // Starts one thread per candidate. Always 0. A thread that cannot be
  // started counts one candidate as failed at once (logged), so the
  // results still reach the number of candidates.
  int Test();

  // Copies the results so far (in finishing order) into `results`.
  // TR_FINISH when every candidate has reported, else TR_TESTING.
  int ResultGet(std::vector<TestResult>& results);

 private:
  static void* Run(void* arg);
  int Tester();

  int m_idx = 0;
  pthread_mutex_t m_mutex;
  std::vector<IPPair> m_list;
  std::vector<TestResult> m_result;
  std::vector<pthread_t> m_hndList;
  qarnstring m_servID;
  Probe m_probe;
  ThreadStarter m_start;
  int m_abort = 0;  // the channels' abort flag; written through std::atomic_ref
};

}  // namespace PW

#endif
