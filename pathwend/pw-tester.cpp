// The concurrent connection tester: one thread per candidate address.

#include <atomic>

#include "log.h"
#include "pw-utils.h"
#include "utility.h"

namespace PW {

namespace {
const wchar_t* const kComponent = L"pathwend_debug";
}  // namespace

SyncTester::SyncTester(const std::vector<IPPair>& list, const qarnstring& servID, Probe probe)
    : m_list(list), m_servID(servID), m_probe(probe) {
  pthread_mutex_init(&m_mutex, nullptr);
}

SyncTester::~SyncTester() {
  // Probes still running are asked to stop through the flag and joined; no
  // thread is cancelled in the middle of C++ frames or with a lock held.
  std::atomic_ref<int>(m_abort).store(1);
  for (pthread_t thread : m_hndList) pthread_join(thread, nullptr);
  pthread_mutex_destroy(&m_mutex);
}

int SyncTester::Test() {
  CriticalSection cs(&m_mutex);
  cs.start();
  m_idx = 0;
  // The threads wait on m_mutex until every one has been started.
  for (size_t i = 0; i < m_list.size(); ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Run, this) == 0) m_hndList.push_back(thread);
  }
  return 0;
}

void* SyncTester::Run(void* arg) {
  if (arg) static_cast<SyncTester*>(arg)->Tester();
  return nullptr;
}

int SyncTester::Tester() {
  CriticalSection cs(&m_mutex);
  cs.start();
  const qarnstring expected = m_servID;
  const size_t idx = static_cast<size_t>(m_idx++);
  if (idx >= m_list.size()) return -1;
  const IPPair candidate = m_list[idx];
  cs.end();

  const qarnstring address = Utf8ToWide(candidate.ip);
  Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] pw-utils(%d): Try HV IP (%s) ...\n", __LINE__,
                 address.c_str());
  qarnstring reported;
  const bool passed = std::atomic_ref<int>(m_abort).load() == 0 &&
                      m_probe(candidate.ip, candidate.port, &m_abort, reported) == 0 &&
                      reported == expected;
  if (!passed) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] pw-utils(%d): Failed to connect HV IP (%s)!\n",
                   __LINE__, address.c_str());
  }

  cs.start();
  m_result.push_back(TestResult{candidate, passed ? TR_SUCCESS : TR_FAIL});
  return 0;
}

int SyncTester::ResultGet(std::vector<TestResult>& results) {
  results.clear();
  CriticalSection cs(&m_mutex);
  cs.start();
  results = m_result;
  return results.size() == m_list.size() ? TR_FINISH : TR_TESTING;
}

}  // namespace PW
