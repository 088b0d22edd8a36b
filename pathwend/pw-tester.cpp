// The concurrent connection tester: one thread per candidate address.

#include <atomic>
#include <utility>

#include "log.h"
#include "pw-utils.h"
#include "utility.h"

namespace PW {

namespace {
const wchar_t* const kComponent = L"pathwend_debug";
}  // namespace

int SyncTester::StartThread(pthread_t* thread, void* (*entry)(void*), void* arg) {
  return pthread_create(thread, nullptr, entry, arg);
}

SyncTester::SyncTester(const std::vector<IPPair>& list, const qarnstring& servID, Probe probe,
                       ThreadStarter start)
    : m_list(list), m_servID(servID), m_probe(probe), m_start(std::move(start)) {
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
  std::vector<IPPair> not_started;
  {
    CriticalSection cs(&m_mutex);
    cs.start();
    m_idx = 0;
    // The threads wait on m_mutex until every one has been started, so a
    // start that fails can take its candidate here before any thread takes
    // one. Its failure is recorded at once: otherwise the results could
    // never reach the number of candidates and the wait would run out its
    // polls.
    for (size_t i = 0; i < m_list.size(); ++i) {
      pthread_t thread;
      if (m_start(&thread, Run, this) == 0) {
        m_hndList.push_back(thread);
      } else {
        const IPPair& candidate = m_list[static_cast<size_t>(m_idx++)];
        m_result.push_back(TestResult{candidate, TR_FAIL});
        not_started.push_back(candidate);
      }
    }
  }
  // Logged outside the lock, as the testers log.
  for (const IPPair& candidate : not_started) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] pw-utils(%d): Cannot start a test of HV IP (%s)!\n",
                   __LINE__, Utf8ToWide(candidate.ip).c_str());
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
  Logger::LogMsg(Logger::L_INFO, kComponent, L"[INFO] pw-utils(%d): Try HV IP (%s) ...\n", __LINE__,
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
