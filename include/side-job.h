#ifndef QARN_SIDE_JOB_H
#define QARN_SIDE_JOB_H

#include <pthread.h>

#include <functional>
#include <utility>

// Runs a job on a thread of its own from construction until the object
// goes (or Join), which waits for it; on the calling thread, at once, when
// no thread can be made. The job must not throw.
class SideJob {
 public:
  explicit SideJob(std::function<void()> job) : job_(std::move(job)) {
    started_ = pthread_create(&tid_, nullptr, &SideJob::Run, this) == 0;
    if (!started_) job_();
  }
  ~SideJob() { Join(); }
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;

  void Join() {
    if (started_) pthread_join(tid_, nullptr);
    started_ = false;
  }

 private:
  static void* Run(void* self) {
    static_cast<SideJob*>(self)->job_();
    return nullptr;
  }
  std::function<void()> job_;
  pthread_t tid_{};
  bool started_ = false;
};

#endif  // QARN_SIDE_JOB_H
