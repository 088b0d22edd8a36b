#include "sysinfo-mgr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "file-op.h"
#include "log.h"
#include "process.h"
#include "proto-client.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"sysinfo_mgr";

// Used when the configuration file has a syntax error.
const wchar_t* const kBuiltinUser = L"tallowmere";
const wchar_t* const kBuiltinClient = L"tallowmere@Torvanhelm";
const wchar_t* const kBuiltinServer = L"192.168.1.100";

// Every key the daemon reads from its configuration file.
const wchar_t* const kKnownKeys[] = {L"user",   L"password", L"client",      L"session",      L"server",
                                     L"watch",  L"db_loc",   L"port",        L"ssl",          L"native_client",
                                     L"worker_count", L"proto_version"};

bool KnownKey(const qarnstring& key) {
  for (const wchar_t* known : kKnownKeys) {
    if (key == known) return true;
  }
  return false;
}

// A TCP port written as decimal digits only, 1 to 65535.
bool IsPortText(const qarnstring& text) {
  if (text.empty() || text.size() > 5) return false;
  long value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + (c - L'0');
  }
  return value >= 1 && value <= 65535;
}

// A whole decimal number, with an optional sign: what Config::get_int reads
// in full.
bool IsWholeNumber(const qarnstring& text) {
  size_t at = !text.empty() && (text[0] == L'+' || text[0] == L'-') ? 1 : 0;
  if (at == text.size()) return false;
  for (; at < text.size(); ++at) {
    if (text[at] < L'0' || text[at] > L'9') return false;
  }
  return true;
}

std::string OpenFailure(int err) {
  switch (err) {
    case ENOENT: return "is missing";
    case EISDIR: return "is a folder, not a file";
    case ELOOP: return "is a symbolic link or lies behind one (not followed)";
    case EINVAL: return "is not a regular file";
    default: return std::string("cannot be read: ") + std::strerror(err);
  }
}

// Permission bits as chmod takes them: "0644".
std::string ModeText(unsigned mode) {
  char octal[16];
  std::snprintf(octal, sizeof(octal), "%04o", mode & 07777);
  return octal;
}

class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
 private:
  pthread_mutex_t* m_;
};

}  // namespace

TMSysInfo* TMSysInfo::TMSystemInfoGet(const char* path) {
  static TMSysInfo* instance = new TMSysInfo(path);
  return instance;
}

std::string TMSysInfo::TrustProblem(FILE* fp) {
  unsigned owner = 0, mode = 0;
  if (OpenFileOwner(fp, &owner, &mode) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  // Whoever may write the file chooses the folder this daemon hands over and
  // the server it hands it to.
  if (owner != UserId() && owner != 0) {
    return "belongs to another user (uid " + std::to_string(owner) +
           "), who could make this daemon sync any of your folders with any server: refused (it must be your own "
           "or root's)";
  }
  if ((mode & 022) != 0) {
    const char* who = (mode & 022) == 022 ? "group and others" : (mode & 020) != 0 ? "its group" : "others";
    return std::string("may be written by ") + who + " (mode " + ModeText(mode) +
           "), who could make this daemon sync any of your folders with any server: refused (chmod go-w)";
  }
  return std::string();
}

std::string TMSysInfo::CheckFile(const char* path, std::vector<std::string>* warnings) {
  const std::string named = std::string("the configuration file '") + path + "'";
  FILE* fp = FSOpenRead(Utf8ToWide(path));
  if (!fp) return named + " " + OpenFailure(errno);
  const std::string untrusted = TrustProblem(fp);
  unsigned owner = 0, mode = 0;
  const bool others_read = OpenFileOwner(fp, &owner, &mode) == 0 && (mode & 004) != 0;
  std::fclose(fp);
  if (!untrusted.empty()) return named + " " + untrusted;
  Config conf;
  int bad_line = 0;
  std::string why;
  if (conf.read(path, &bad_line, &why) != 0) {
    return named + " has a syntax error at line " + std::to_string(bad_line) + ": " + why;
  }
  std::vector<std::string> unknown;
  for (const auto& entry : conf) {
    if (!KnownKey(entry.first)) unknown.push_back(WideToUtf8(entry.first));
  }
  if (warnings) {
    for (const std::string& key : unknown) {
      warnings->push_back(named + " has a key this daemon does not know: '" + key + "' (ignored)");
    }
  }
  // Values the daemon cannot read: the default is taken, and said. An empty
  // value counts as absent.
  const bool native = conf[L"native_client"] == L"true";
  for (const auto& entry : conf) {
    if (!warnings || entry.second.empty()) continue;
    const std::string key = WideToUtf8(entry.first), value = WideToUtf8(entry.second);
    if ((entry.first == L"native_client" || entry.first == L"ssl") && entry.second != L"true" &&
        entry.second != L"false") {
      warnings->push_back(named + ": " + key + " '" + value + "' is neither \"true\" nor \"false\": false is taken");
    } else if (entry.first == L"worker_count" && !IsWholeNumber(entry.second)) {
      warnings->push_back(named + ": " + key + " '" + value + "' is not a whole number: " + (native ? "2" : "3") +
                          " is taken");
    }
  }
  if (warnings && conf.get_bool(L"ssl")) {
    warnings->push_back(named + ": ssl = true, but this daemon enciphers nothing: the session and every file cross "
                                "the network in clear; reach a server beyond a trusted network through a tunnel "
                                "(ssh -L, a VPN)");
  }
  if (warnings && others_read && !conf[L"password"].empty()) {
    warnings->push_back(named + " holds a password and can be read by other users (mode " + ModeText(mode) +
                        "): chmod o-r");
  }
  // A port or protocol that cannot work ends start-up. An empty or missing
  // port (or server) is not an error: the daemon waits for a reload.
  for (const auto& entry : conf) {
    if (entry.first == L"port" && !entry.second.empty() && !IsPortText(entry.second)) {
      return named + ": port '" + WideToUtf8(entry.second) + "' is not a number from 1 to 65535";
    }
    if (entry.first == L"proto_version" && !entry.second.empty() && entry.second != L"1" && entry.second != L"2" &&
        entry.second != L"3") {
      return named + ": proto_version '" + WideToUtf8(entry.second) + "' is not a number from 1 to 3";
    }
    // The engines keep the address in a field of this many characters: a
    // longer one could never be connected to.
    if (entry.first == L"server" && entry.second.size() > kAuthInfoIpMax) {
      return named + ": server '" + WideToUtf8(entry.second) + "' is longer than " + std::to_string(kAuthInfoIpMax) +
             " characters (write its IPv4 address, or a shorter host name)";
    }
  }
  // Protocols 1 and 2 reach the server as a native client only through a
  // local socket, which this platform does not have: such a daemon could
  // never synchronise.
  if (conf.get_bool(L"native_client") && (conf[L"proto_version"] == L"1" || conf[L"proto_version"] == L"2")) {
    return named + ": protocol " + WideToUtf8(conf[L"proto_version"]) +
           " cannot reach the server as a native client (no local socket on this platform): set native_client = "
           "false, or proto_version = 3";
  }
  // The two folders the daemon cannot do without. A misspelt key is the
  // usual cause: the keys ignored are named with the missing one.
  const struct {
    const wchar_t* key;
    const char* what;
  } needed[] = {{L"watch", "the folder to keep in step"}, {L"db_loc", "the folder of the daemon's databases"}};
  for (const auto& n : needed) {
    bool present = false;
    for (const auto& entry : conf) present = present || entry.first == n.key;
    if (present && !conf[n.key].empty()) continue;
    std::string text = named + (present ? " has an empty " : " has no ") + WideToUtf8(n.key) + " key (" + n.what + ")";
    if (!unknown.empty()) {
      text += unknown.size() == 1 ? "; the unknown key '" + unknown[0] + "' was ignored"
                                  : "; the unknown keys were ignored:";
      if (unknown.size() > 1) {
        for (const std::string& key : unknown) text += " '" + key + "'";
      }
    }
    return text;
  }
  return std::string();
}

TMSysInfo::TMSysInfo(const char* path) {
  pthread_mutex_init(&m_lock, nullptr);
  Locked hold(&m_lock);
  Config conf;
  if (conf.read(path) != 0) {
    m_info.strUser = kBuiltinUser;
    m_info.strPass = L"50372916";
    m_info.strClient = kBuiltinClient;
    m_info.strSession = L"ledgerwinter";
    m_info.strIP = kBuiltinServer;
    m_info.strFolderLoc = L"/tallowmere";
    m_info.strDBLoc = L".";
    m_info.port = 6690;
  } else {
    m_info.strUser = conf[L"user"];
    m_info.strPass = conf[L"password"];
    m_info.strClient = conf[L"client"];
    m_info.strSession = conf[L"session"];
    m_info.strIP = conf[L"server"];
    m_info.strFolderLoc = conf[L"watch"];
    m_info.strDBLoc = conf[L"db_loc"];
    m_info.port = conf.get_int(L"port");
    m_info.isSSL = conf.get_bool(L"ssl");
    m_info.nativeClient = conf.get_bool(L"native_client");
    // A count that is not a whole number (warned at start-up) takes the
    // default below, not the digits it begins with.
    m_info.workerCount = IsWholeNumber(conf[L"worker_count"]) ? conf.get_int(L"worker_count") : 0;
    m_info.version = conf.get_int(L"proto_version");
  }
  // The daemon later changes into the watched folder: relative folders are
  // resolved against the directory it was started in.
  const qarnstring cwd = CurrentDir();
  if (!m_info.strFolderLoc.empty()) m_info.strFolderLoc = MakeAbsolutePath(m_info.strFolderLoc, cwd);
  if (!m_info.strDBLoc.empty()) m_info.strDBLoc = MakeAbsolutePath(m_info.strDBLoc, cwd);
  DerivePaths();

  // The client name is written into the names of conflict copies, which
  // every computer of the folder receives: without a `client` key it is
  // built from the user name, else from this computer's name, never from
  // the session, which is a credential.
  if (m_info.strClient.empty()) {
    qarnstring name = m_info.strUser.empty() ? Utf8ToWide(HostName()) : m_info.strUser;
    if (name.empty()) name = L"computer";
    m_info.strClient = name + L"@Torvanhelm";
  }
  if (m_info.strUser.empty()) m_info.strUser = m_info.strSession;
  if (m_info.workerCount < 1) m_info.workerCount = m_info.nativeClient ? 2 : 3;
  if (m_info.version < 1) m_info.version = 3;
}

void TMSysInfo::LogSettings() {
  Locked hold(&m_lock);
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] sysinfo-mgr(%d): CLIENT_INFO:\n", __LINE__);
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] sysinfo-mgr(%d):   watch: %s\n", __LINE__,
                 m_info.strFolderLoc.c_str());
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] sysinfo-mgr(%d):   db_loc: %s\n", __LINE__,
                 m_info.strDBLoc.c_str());
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] sysinfo-mgr(%d):   server: %s\n", __LINE__,
                 m_info.strIP.c_str());
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] sysinfo-mgr(%d):   port: %llu\n", __LINE__,
                 static_cast<unsigned long long>(m_info.port));
  if (m_info.nativeClient) {
    Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] sysinfo-mgr(%d):   native client: no user interface\n",
                   __LINE__);
  }
}

TMSysInfo::~TMSysInfo() { pthread_mutex_destroy(&m_lock); }

void TMSysInfo::DerivePaths() {
  const qarnstring& db = m_info.strDBLoc;
  m_info.strCFEDBLoc = db + L"/event-db.sqlite";
  m_info.strSignLoc = db + L"/sign";
  m_info.strCFSTATDBLoc = db + L"/file-status.sqlite";
  m_info.strCWINFODBLoc = db + L"/watch-info.sqlite";
  m_info.strEXCEPLISTLoc = db + L"/excep.list";
}

qarnstring TMSysInfo::IPGet() {
  Locked hold(&m_lock);
  return m_info.strIP;
}

int TMSysInfo::PortGet() {
  Locked hold(&m_lock);
  return m_info.port;
}

int TMSysInfo::WorkerCountGet() {
  Locked hold(&m_lock);
  return m_info.workerCount;
}

int TMSysInfo::ProtoVersionGet() {
  Locked hold(&m_lock);
  return m_info.version;
}

bool TMSysInfo::IsNativeClient() {
  Locked hold(&m_lock);
  return m_info.nativeClient;
}

bool TMSysInfo::HasServer() {
  Locked hold(&m_lock);
  return !m_info.strIP.empty() && m_info.port >= 1 && m_info.port <= 65535;
}

void TMSysInfo::ReloadIP(const char* path) {
  Locked hold(&m_lock);
  // The file is trusted no more at a reload than at start-up.
  if (FILE* fp = FSOpenRead(Utf8ToWide(path))) {
    const std::string untrusted = TrustProblem(fp);
    std::fclose(fp);
    if (!untrusted.empty()) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     L"[ERROR] sysinfo-mgr(%d): the configuration file '%s' %s: the server is not reloaded\n",
                     __LINE__, Utf8ToWide(path).c_str(), Utf8ToWide(untrusted).c_str());
      return;
    }
  }
  Config conf;
  if (conf.read(path) != 0) return;
  m_info.strIP = conf[L"server"];
  const qarnstring& port = conf[L"port"];
  m_info.port = IsPortText(port) ? conf.get_int(L"port") : 0;
  if (!port.empty() && m_info.port == 0) {
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   L"[WARNING] sysinfo-mgr(%d): the configuration file '%s': port '%s' is not a number from 1 to "
                   L"65535: no port is taken\n",
                   __LINE__, Utf8ToWide(path).c_str(), port.c_str());
  }
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] sysinfo-mgr(%d): CLIENT_INFO Reload ip & port:\n",
                 __LINE__);
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] sysinfo-mgr(%d):   ip: %s\n", __LINE__,
                 m_info.strIP.c_str());
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] sysinfo-mgr(%d):   port: %d\n", __LINE__,
                 m_info.port);
}
