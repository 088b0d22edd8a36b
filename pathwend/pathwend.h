#ifndef PATHWEND_PATHWEND_H
#define PATHWEND_PATHWEND_H

#include <string>
#include <vector>

#include <json/json.h>

#include "pw-utils.h"

// The server locator's run: given a server ID, ask the control servers of the
// local time zone for the server's addresses, probe them all at once and
// print the best reachable one.

// Result codes; each indexes its word in gPWResultStr.
enum {
  PW_RET_OK = 0,
  PW_RET_CTRLSERVERR = 1,
  PW_RET_INVALIDID = 2,
  PW_RET_NEWTORKERR = 3,
  PW_RET_SYSTEMERR = 4,
  PW_RET_NUM = 5,
};
extern const char* const gPWResultStr[PW_RET_NUM];

// True once the log could not be opened and its lines go to standard error:
// what the log says is then not said there a second time.
extern bool gPWLogOnStderr;

// The request the locator posts to a control server, and its parameters.
constexpr const char* kCtrlServPath = "Serv.php";
constexpr int kCtrlServTimeout = 15;
// Port of candidates when the answer names no service ports.
constexpr int kDefaultSyncPort = 6690;

// The JSON body asking for the addresses of server `servID` (UTF-8).
std::string RequestBodyGet(const std::string& servID);

// Reply callback: logs `reply` and parses it into the Json::Value that `arg`
// points to. 0, or -1 for a null pointer or a reply that is not JSON.
int HttpResToJson(const char* reply, void* arg);

// Posts `body` to each control server in turn until one answers with errno
// 0. Returns 0 with that server's client in `mgr` (the caller frees it with
// MgrFree) and its answer in `answer`; -2 when a client cannot be made
// (`code` is then PW_RET_SYSTEMERR); -3 when every server failed (`code` is
// that of the first server that failed). `code` is PW_RET_OK on entry.
// `timeout` bounds each request, in seconds.
int CtrlServAsk(const std::vector<PW::IPPair>& servers, const std::string& body,
                Json::Value& answer, PW::HttpResMgr*& mgr, int& code,
                int timeout = kCtrlServTimeout);

// True when `list` holds a pair with `pair`'s address and port.
bool IsInIPList(const std::vector<PW::IPPair>& list, const PW::IPPair& pair);

// Appends the candidates that `answer` describes to `list`: interface
// addresses, then external ones, then the relay's. Sets `servID` to the
// server ID the answer reports, when it has a `server` object. Always 0.
int IPListGet(const Json::Value& answer, std::vector<PW::IPPair>& list, std::string& servID);

// One step of the choice among finished probes: walks `results` (finishing
// order) and updates `chosen` (empty `ip`: nothing yet), preferring LAN, then
// WAN (the first to pass), then the relay (the last to pass). True when a LAN
// candidate is chosen, which ends the wait.
bool ResultChoose(const std::vector<PW::SyncTester::TestResult>& results, PW::IPPair& chosen);

// Polls `tester` every `poll_ms` until a LAN candidate passes, every probe
// has reported or `max_polls` polls have passed; returns the choice (empty
// `ip` when nothing passed).
PW::IPPair ResultWait(PW::SyncTester& tester, unsigned poll_ms = 1000, int max_polls = 60);

// The line printed for a run result `ret` (0 or negative) with result code
// `code` and the chosen address. No line end.
std::string ResultLineGet(int ret, int code, const PW::IPPair& chosen);

#endif
