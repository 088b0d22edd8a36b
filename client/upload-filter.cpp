/*
 * Turns the filter's results into log lines. Limit gives the words for a rule, or null for the
 * user's own exclusions. FixedRule maps the reason lines of the fixed test to rule numbers.
 * LogNotUploaded logs an exclusion at INFO, and any other rule as one WARNING per path, then as
 * notes, tracked in a set under its own mutex.
 */
#include "upload-filter.h"

#include <mutex>
#include <string>
#include <unordered_set>

#include "log.h"

namespace {

const wchar_t* const kComponent = L"worker_debug";

std::mutex warned_lock;
// Never shrinks: a warned path stays in it for the life of the process.
std::unordered_set<qarnstring> warned;

// Why a rule keeps a path back, in words; null for the user's own
// exclusions (names, prefixes, extensions).
const wchar_t* Limit(int rule) {
  switch (rule) {
    case FILTER_BLACK_PREFIX:
    case FILTER_BLACK_NAME:
    case FILTER_BLACK_EXT: return nullptr;
    case FILTER_BLACK_CHAR: return L"its name holds a character the server does not take (black_char)";
    case FILTER_MAX_LENGTH: return L"a name in its path is longer than the server takes (max_length)";
    case FILTER_MAX_SIZE: return L"it is larger than the rule file allows (max_size)";
    case FILTER_MAX_PATH: return L"its full path is longer than the server takes";
    default: return L"its path cannot be synchronised";
  }
}

}  // namespace

BlackList2 UploadFilter::black_list;

bool UploadFilter::FirstWarning(const qarnstring& path) {
  std::lock_guard<std::mutex> hold(warned_lock);
  // insert's second is true only when the path was absent, so among concurrent callers exactly one
  // gets true.
  return warned.insert(path).second;
}

int UploadFilter::LoadBlackList(const qarnstring& path, std::string* reason) {
  return black_list.Load(path, reason);
}

int UploadFilter::FixedRule(const char* reason) {
  if (reason == nullptr) return 0;
  const std::string why(reason);
  // The texts include the trailing newline; a reason without it maps to 0.
  if (why == "bad ext\n") return FILTER_BLACK_EXT;
  if (why == "bad name\n" || why == "bad dir\n") return FILTER_BLACK_NAME;
  if (why == "bad prefix\n") return FILTER_BLACK_PREFIX;
  if (why == "bad char\n") return FILTER_BLACK_CHAR;
  return 0;
}

void UploadFilter::LogNotUploaded(const wchar_t* module, int line, const qarnstring& path, bool is_dir, int rule) {
  const wchar_t* const kind = is_dir ? L"folder" : L"file";
  const wchar_t* const limit = Limit(rule);
  // FILTER_BLACK_EXT logs only here, with its rule number; FILTER_MAX_SIZE gives a WARNING the
  // first time for a path, then notes.
  if (limit == nullptr) {
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   L"[INFO] %s(%d): UploadLocal: %s '%s' is not uploaded: the exclusion rules leave it out (blocked: %d)\n",
                   module, line, kind, path.c_str(), rule);
    return;
  }
  // Exclusions never reach here, so they never use up a path's single warning.
  const bool first = FirstWarning(path);
  Logger::LogMsg(first ? Logger::L_WARNING : Logger::L_NOTICE, kComponent,
                 first ? L"[WARNING] %s(%d): UploadLocal: %s '%s' is not uploaded: %s\n"
                       : L"[NOTE] %s(%d): UploadLocal: %s '%s' is not uploaded: %s\n",
                 module, line, kind, path.c_str(), limit);
}
