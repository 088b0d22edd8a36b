// The server locator's entry point: the run order, the command line, the
// result line and the exit code.

#include <cstdio>

#include "file-op.h"
#include "log.h"
#include "pathwend.h"
#include "process.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"pathwend_debug";

// The command line, as given (UTF-8) and as wide strings.
struct Arguments {
  std::string servID, tzPath, logFolder;
  qarnstring wServID, wTzPath, wLogFolder;
};

// The standard streams carry narrow text only: the usage text is converted
// here rather than written through a wide stream.
void PrintNarrow(FILE* stream, const qarnstring& text) {
  const std::string bytes = WideToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

// Prints the usage text on standard error: standard output belongs to the
// caller, which parses it for the one result line, and stays empty.
// Returns the exit code 1.
int Usage(const char* argv0) {
  qarnstring program;
  if (UTF8ToNativeStr(argv0 ? argv0 : "", program) != 0) return 1;
  PrintNarrow(stderr, L"Usage: " + program + L" [server id] [tz conf path] [log folder]\n");
  PrintNarrow(stderr, L"Parameters:\n");
  PrintNarrow(stderr, L"\tserver id: server id for HV.\n");
  PrintNarrow(stderr, L"\ttz config path: path for time zone configuration file.\n");
  PrintNarrow(stderr, L"\ttz log folder: path for log folder.\n");
  return 1;
}

// 0, or -1 when an argument cannot be converted.
int ArgParse(char** argv, Arguments& args) {
  args.servID = argv[1];
  args.tzPath = argv[2];
  args.logFolder = argv[3];
  if (UTF8ToNativeStr(args.servID, args.wServID) != 0 ||
      UTF8ToNativeStr(args.tzPath, args.wTzPath) != 0 ||
      UTF8ToNativeStr(args.logFolder, args.wLogFolder) != 0) {
    return -1;
  }
  return 0;
}

// Replaces the old log and opens the new one. A log that cannot be opened
// does not stop the run: its lines go to standard error, which says why.
void EnvSetup(const Arguments& args) {
  const qarnstring log = args.wLogFolder + L"/pathwend.log";
  // Only a file of that name is the old log: a folder of that name is not
  // removed with its contents, nor a file another user put there (in a log
  // folder others may write in), which the logger then refuses.
  FILE_INFO info;
  unsigned owner = 0;
  if (FSStat(log, info) == 0 && info.isExist && info.type != FT_DIR &&
      PathOwner(args.logFolder + "/pathwend.log", &owner) == 0 && owner == UserId()) {
    FSRemove(log, false);
  }
  std::string why;
  if (Logger::Initialize(Logger::FILE_LOGGER, args.logFolder + "/pathwend.log",
                         args.logFolder + "/tallowmere_c.debug", 20, &why) != 0) {
    gPWLogOnStderr = true;
    PrintNarrow(stderr, L"pathwend: cannot open the log '" + log + L"': " + Utf8ToWide(why) +
                            L"; the log goes to standard error\n");
  }
}

// Steps after the log is open. Returns `ret` (0 or negative) and sets `code`
// and `chosen`.
int Locate(const Arguments& args, int& code, PW::IPPair& chosen) {
  // No server has an empty id: asking the control servers for one is no use.
  if (args.servID.empty()) {
    static const wchar_t kEmptyId[] = L"the server id is empty: not a valid id";
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] pathwend(%d): %s\n", __LINE__, kEmptyId);
    PrintNarrow(stderr, qarnstring(L"pathwend: ") + kEmptyId + L"\n");
    code = PW_RET_INVALIDID;
    return -3;
  }
  // A time-zone file that cannot be used is the caller's error: said on
  // standard error and in the log, never taken for a file that names no
  // control server for this offset.
  const std::string problem = PW::TzFileProblem(args.tzPath);
  if (!problem.empty()) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] pathwend(%d): %s\n", __LINE__, Utf8ToWide(problem).c_str());
    PrintNarrow(stderr, L"pathwend: " + Utf8ToWide(problem) + L"\n");
    code = PW_RET_SYSTEMERR;
    return -1;
  }
  std::vector<PW::IPPair> servers;
  PW::QarnCtrlServIpGet(args.tzPath, servers);

  Json::Value answer;
  PW::HttpResMgr* mgr = nullptr;
  const int asked = CtrlServAsk(servers, RequestBodyGet(args.servID), answer, mgr, code);
  if (asked == -2) return -2;
  if (asked != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   L"[ERROR] pathwend(%d): Failed to get HV ip list from all of control servers!\n",
                   __LINE__);
    return -3;
  }

  std::vector<PW::IPPair> candidates;
  std::string reported;
  IPListGet(answer, candidates, reported);
  const qarnstring expected = reported.empty() ? args.wServID : Utf8ToWide(reported);
  {
    PW::SyncTester tester(candidates, expected, PW::SyncTester::ConnectionTestProbe);
    tester.Test();
    chosen = ResultWait(tester);
  }  // every probe has ended here
  PW::HttpResMgr::MgrFree(mgr);

  if (chosen.ip.empty()) {
    code = PW_RET_NEWTORKERR;
    return -4;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The socket library needs no start-up or clean-up on this platform.
  if (argc != 4) return Usage(argc > 0 ? argv[0] : nullptr);

  int code = PW_RET_OK;
  int ret = 0;
  PW::IPPair chosen;
  Arguments args;
  if (ArgParse(argv, args) != 0) {
    ret = -1;
    code = PW_RET_SYSTEMERR;
  } else {
    EnvSetup(args);
    ret = Locate(args, code, chosen);
  }
  const std::string line = ResultLineGet(ret, code, chosen);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return -ret;
}
