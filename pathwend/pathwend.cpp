/*
 * Builds the tunnel request for a server id and asks the control servers in turn until one answers
 * with errno 0. That answer becomes candidate addresses: LAN interfaces, then the external WAN
 * address, then the relay. ResultWait polls a SyncTester over them and keeps the best one that
 * connected, and ResultLineGet turns the outcome into the single result line.
 */
#include "pathwend.h"

#include <strings.h>

#include <cstdio>

#include "log.h"
#include "process.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"pathwend_debug";

}  // namespace

// Indexed by result code in ResultLineGet, which first maps any code outside 0 to PW_RET_NUM-1 to
// PW_RET_SYSTEMERR.
const char* const gPWResultStr[PW_RET_NUM] = {
    "ok", "errctrl", "errinvalidid", "errnetwork", "errsys",
};

bool gPWLogOnStderr = false;

// ---- Control-server request -------------------------------------------------

std::string RequestBodyGet(const std::string& servID) {
  Json::Value request(Json::objectValue);
  request["version"] = 1;
  request["command"] = "request_tunnel";
  request["serverID"] = servID;
  request["id"] = "bjlovydhq";
  Json::StyledWriter writer;
  return writer.write(request);
}

int HttpResToJson(const char* reply, void* arg) {
  // Returns -1 for a null reply or target; otherwise it returns PW::JsonParse's result into the
  // Json::Value that arg points to, which is the answer in CtrlServAsk.
  if (!reply || !arg) return -1;
  const std::string text(reply);
  qarnstring wide;
  UTF8ToNativeStr(text, wide);  // a reply too long to convert is logged empty
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] pathwend(%d): Control server response: %s ...\n",
                 __LINE__, wide.c_str());
  return PW::JsonParse(text, *static_cast<Json::Value*>(arg));
}

int CtrlServAsk(const std::vector<PW::IPPair>& servers, const std::string& body,
                Json::Value& answer, PW::HttpResMgr*& mgr, int& code, int timeout) {
  // mgr is set only on success and then belongs to the caller, which frees it with MgrFree; every
  // client that failed is freed here.
  mgr = nullptr;
  for (const PW::IPPair& server : servers) {
    const qarnstring address = Utf8ToWide(server.ip);
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] pathwend(%d): Try control server %s ...\n",
                   __LINE__, address.c_str());
    PW::HttpResMgr* client =
        PW::HttpResMgr::MgrGet(server.ip, server.port, kCtrlServPath, timeout);
    if (!client) {
      Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] pathwend(%d): Failed to get http manager!\n",
                     __LINE__);
      code = PW_RET_SYSTEMERR;
      // A client that cannot be built ends the whole search, not just the try of this server.
      return -2;
    }
    // Cleared so that a reply from an earlier server cannot be read as this one's.
    answer = Json::Value();
    int failure = PW_RET_OK;
    int err = 0;
    const int sent = client->ReqSnd(PW::HttpResMgr::HA_POST, body, HttpResToJson, &answer);
    if (sent == -2) {
      // Unreachable (or no whole reply): the caller sees the result word
      // only, so standard error names the server and the reason too.
      const qarnstring why = Utf8ToWide(client->LastFailure());
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] pathwend(%d): Failed to send request to control server %s:%d: %s!\n", __LINE__,
                     address.c_str(), server.port, why.c_str());
      const std::string line = "pathwend: the control server " + server.ip + ":" + std::to_string(server.port) +
                               " cannot be reached: " + client->LastFailure() + "\n";
      // When gPWLogOnStderr is set, the log line above already goes to standard error, so this
      // line is not printed a second time.
      if (!gPWLogOnStderr) std::fputs(line.c_str(), stderr);
      failure = PW_RET_CTRLSERVERR;
    } else if (sent < 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] pathwend(%d): Failed to send request to control server %s:%d!\n", __LINE__,
                     address.c_str(), server.port);
      failure = PW_RET_CTRLSERVERR;
    } else if (!PW::JsonGetInt(answer, "errno", err)) {
      // No errno, or one that is no integer ({"errno":"0"}, an array as the
      // whole answer ...).
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] pathwend(%d): There is no response from control server!\n", __LINE__);
      failure = PW_RET_CTRLSERVERR;
    } else if (err != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] pathwend(%d): Incorrect response from control server (%d)!\n",
                     __LINE__, err);
      failure = err == 4 ? PW_RET_INVALIDID : PW_RET_CTRLSERVERR;
    } else {
      mgr = client;
      return 0;
    }
    // code keeps the first server's failure: if one server is unreachable and the next answers
    // errno 4, code stays PW_RET_CTRLSERVERR. With no servers at all, the result is -3 and code is
    // untouched.
    if (code == PW_RET_OK) code = failure;
    PW::HttpResMgr::MgrFree(client);
  }
  return -3;
}

// ---- Candidate addresses ----------------------------------------------------

bool IsInIPList(const std::vector<PW::IPPair>& list, const PW::IPPair& pair) {
  // Matches on ip and port only, so a pair already listed under another mode counts as present,
  // and the first mode wins.
  for (const PW::IPPair& p : list) {
    if (p.ip == pair.ip && p.port == pair.port) return true;
  }
  return false;
}

namespace {

// Resolves `name` and appends each address with `port` and `mode`, unless
// already listed. (A port no server can have fails its probe.)
void AddCandidates(const std::string& name, int port, int mode, std::vector<PW::IPPair>& list) {
  // An empty name or a failed resolution adds nothing and reports nothing.
  if (name.empty()) return;
  std::vector<std::string> addresses;
  if (PW::IPResolve(name, addresses) != 0) return;
  for (const std::string& address : addresses) {
    PW::IPPair pair(address, port, mode);
    if (!IsInIPList(list, pair)) list.push_back(pair);
  }
}

}  // namespace

int IPListGet(const Json::Value& answer, std::vector<PW::IPPair>& list, std::string& servID) {
  // Without a service object, both ports stay kDefaultSyncPort and no relay is added. The order of
  // the calls below, LAN then WAN then relay, is the list order.
  int lan_port = kDefaultSyncPort;
  int wan_port = kDefaultSyncPort;
  const Json::Value* service = nullptr;
  const bool has_service = PW::JsonGetObject(answer, "service", service);
  if (has_service) {
    // A port that is missing or no integer reads as 0.
    lan_port = 0;
    wan_port = 0;
    PW::JsonGetInt(*service, "port", lan_port);
    PW::JsonGetInt(*service, "ext_port", wan_port);
  }

  const Json::Value* server = nullptr;
  if (PW::JsonGetObject(answer, "server", server)) {
    // servID is cleared only when a server object exists; otherwise it keeps what the caller
    // passed.
    servID.clear();
    PW::JsonGetString(*server, "serverID", servID);
    const Json::Value* interfaces = nullptr;
    if (PW::JsonGetArray(*server, "interface", interfaces)) {
      for (const Json::Value& iface : *interfaces) {
        std::string ip;
        std::string name;
        PW::JsonGetString(iface, "ip", ip);
        PW::JsonGetString(iface, "name", name);
        // Dial-up links are never the way in.
        if (strncasecmp(name.c_str(), "ppp", 3) == 0) continue;
        AddCandidates(ip, lan_port, PW::LAN, list);
      }
    }
    const Json::Value* external = nullptr;
    if (PW::JsonGetObject(*server, "external", external)) {
      std::string ip;
      PW::JsonGetString(*external, "ip", ip);
      AddCandidates(ip, wan_port, PW::WAN, list);
    }
  }

  if (has_service) {
    std::string relay_ip;
    int relay_port = 0;
    PW::JsonGetString(*service, "relay_ip", relay_ip);
    PW::JsonGetInt(*service, "relay_port", relay_port);
    AddCandidates(relay_ip, relay_port, PW::Zentrabind, list);
  }
  return 0;
}

// ---- Wait and choice -----------------------------------------------------------

bool ResultChoose(const std::vector<PW::SyncTester::TestResult>& results, PW::IPPair& chosen) {
  // chosen carries over between polls, and LAN is preferred over WAN over relay. For successes
  // relay then WAN followed by a failed LAN, chosen goes relay, then WAN, and false is returned. A
  // later LAN success replaces it and returns true.
  for (const auto& r : results) {
    if (r.result != PW::SyncTester::TR_SUCCESS) continue;
    if (chosen.ip.empty() || chosen.mode == PW::Zentrabind ||
        (chosen.mode == PW::WAN && r.ip.mode == PW::LAN)) {
      chosen = r.ip;
    }
    if (chosen.mode == PW::LAN) return true;
  }
  return false;
}

PW::IPPair ResultWait(PW::SyncTester& tester, unsigned poll_ms, int max_polls) {
  PW::IPPair chosen;
  for (int polls = 0;;) {
    std::vector<PW::SyncTester::TestResult> results;
    const int state = tester.ResultGet(results);
    // Results are weighed before the finish check, so those of the last poll still count. The wait
    // ends at a LAN, at TR_FINISH, or after max_polls sleeps of poll_ms each.
    if (ResultChoose(results, chosen)) break;
    if (state == PW::SyncTester::TR_FINISH) break;
    SleepMs(poll_ms);
    if (++polls >= max_polls) break;
  }
  return chosen;
}

// ---- The run -------------------------------------------------------------------

std::string ResultLineGet(int ret, int code, const PW::IPPair& chosen) {
  // A failure gives "err:" and the word gPWResultStr holds for code. Success gives mode, ip and
  // port joined by colons, with "err" as the word for an unknown mode.
  if (ret != 0) {
    if (code < 0 || code >= PW_RET_NUM) code = PW_RET_SYSTEMERR;
    return std::string("err:") + gPWResultStr[code];
  }
  const char* word = "err";
  switch (chosen.mode) {
    case PW::LAN: word = "LAN"; break;
    case PW::WAN: word = "WAN"; break;
    case PW::Zentrabind: word = "Zentrabind"; break;
    default: break;
  }
  return std::string(word) + ":" + chosen.ip + ":" + std::to_string(chosen.port);
}
