#include "pulled-events.h"

#include "client-task-mgr.h"
#include "error-code.h"
#include "log.h"
#include "place.h"
#include "utility.h"

namespace {

const wchar_t* const kComponent = L"syncer_debug";

void LogRefused(const wchar_t* module, uint64_t sync_id, const qarnstring& path, const wchar_t* reason) {
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] %s(%d): Refused server event %llu '%s' (%s), skipped\n", module,
                 __LINE__, static_cast<unsigned long long>(sync_id), EscapedForLog(path).c_str(), reason);
}

// Why the daemon will not apply an event the reader accepted, or null.
const wchar_t* LocalRefusal(const qarnstring& folder, const Event& e) {
  if (!ServerPathAcceptable(e.m_path)) return L"outside the watched folder or in its working folder";
  if (!PathStorableHere(folder + e.m_path)) return L"too long for this system";
  return nullptr;
}

}  // namespace

size_t KeepApplicableEvents(const wchar_t* module, TaskManager* owner, const qarnstring& folder, EventVector& events,
                            const RefusedVector& refused) {
  for (const RefusedEvent& r : refused) LogRefused(module, r.sync_id, r.path, r.reason);
  size_t left_out = refused.size();
  EventVector kept;
  kept.reserve(events.size());
  for (Event& e : events) {
    if (const wchar_t* why = LocalRefusal(folder, e)) {
      LogRefused(module, e.m_syncID, e.m_path, why);
      ++left_out;
      continue;
    }
    kept.push_back(std::move(e));
  }
  events.swap(kept);
  if (left_out > 0 && owner) {
    // Told once for this pull; forgotten at once, so that a later pull
    // that refuses another event tells it again.
    owner->ReportError(ERR_PROTO);
    owner->ClearLastError(ERR_PROTO);
  }
  return left_out;
}
