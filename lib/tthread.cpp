#include "tthread.h"

#include <string.h>
#include <unistd.h>

#include <exception>
#include <map>

#include "diag.h"

namespace {
// Guards every start record's back-reference. A finishing thread must read
// the back-reference and lock the owner's data mutex as one step: otherwise
// the owner could be destroyed between the read and the lock. The owner's
// destructor takes this lock before its data mutex, as does the finishing
// thread, so the order is always link lock, then data mutex.
pthread_mutex_t linkMutex = PTHREAD_MUTEX_INITIALIZER;

// Thread numbers by platform handle. Never shrinks: numbers are not reused,
// and a handle that the system reuses for a later thread keeps its number.
struct IdTable {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::map<pthread_t, unsigned long> numbers;
  unsigned long next = 1;
};

IdTable& idTable() {
  static IdTable* table = new IdTable;  // never destroyed: threads may ask during exit
  return *table;
}

tthread::thread::id lookupId(pthread_t handle) {
  IdTable& t = idTable();
  pthread_mutex_lock(&t.lock);
  auto it = t.numbers.find(handle);
  if (it == t.numbers.end()) it = t.numbers.emplace(handle, t.next++).first;
  unsigned long number = it->second;
  pthread_mutex_unlock(&t.lock);
  return tthread::thread::id(number);
}
}  // namespace

namespace tthread {

mutex::mutex() { pthread_mutex_init(&handle_, nullptr); }
mutex::~mutex() { pthread_mutex_destroy(&handle_); }
void mutex::lock() { pthread_mutex_lock(&handle_); }
void mutex::unlock() { pthread_mutex_unlock(&handle_); }

struct thread::StartInfo {
  void (*function)(void*);
  void* arg;
  thread* owner;  // nullptr once the owner no longer wants to hear from us
};

thread::thread(void (*function)(void*), void* arg)
    : handle_(), notAThread_(true), startInfo_(nullptr), needsRelease_(false) {
  lock_guard<mutex> guard(dataMutex_);
  startInfo_ = new StartInfo{function, arg, this};
  notAThread_ = false;
  int err = pthread_create(&handle_, nullptr, wrapper_function, startInfo_);
  if (err != 0) {
    DIAG_MSG(DIAG_FAIL, "Could not start thread: %s", strerror(err));
    handle_ = pthread_t();
    notAThread_ = true;
    delete startInfo_;
    startInfo_ = nullptr;
    return;
  }
  needsRelease_ = true;
}

thread::~thread() {
  pthread_mutex_lock(&linkMutex);
  dataMutex_.lock();
  if (startInfo_) startInfo_->owner = nullptr;
  startInfo_ = nullptr;
  bool stillJoinable = !notAThread_;
  bool release = needsRelease_;
  dataMutex_.unlock();
  pthread_mutex_unlock(&linkMutex);
  if (stillJoinable) std::terminate();
  // The function has returned; the thread is at most freeing its record.
  if (release) pthread_detach(handle_);
}

void thread::join() {
  dataMutex_.lock();
  bool wait = !notAThread_ && needsRelease_;
  // A function that already returned leaves a thread that is still to be
  // released; joining it costs nothing and frees its stack.
  bool reap = notAThread_ && needsRelease_;
  if (wait || reap) needsRelease_ = false;
  dataMutex_.unlock();
  if (!wait && !reap) return;
  pthread_join(handle_, nullptr);
  lock_guard<mutex> guard(dataMutex_);
  notAThread_ = true;
}

bool thread::joinable() const {
  lock_guard<mutex> guard(dataMutex_);
  return !notAThread_;
}

void thread::detach() {
  lock_guard<mutex> guard(dataMutex_);
  if (!needsRelease_) return;
  pthread_detach(handle_);
  needsRelease_ = false;
  notAThread_ = true;
}

thread::id thread::get_id() const {
  pthread_t handle;
  {
    lock_guard<mutex> guard(dataMutex_);
    if (notAThread_) return id();
    handle = handle_;
  }
  return lookupId(handle);
}

unsigned int thread::hardware_concurrency() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (unsigned int)n : 0;
}

// noexcept: an exception leaving the function ends the process here.
void* thread::wrapper_function(void* info) noexcept {
  StartInfo* start = static_cast<StartInfo*>(info);
  start->function(start->arg);
  pthread_mutex_lock(&linkMutex);
  if (thread* owner = start->owner) {
    lock_guard<mutex> guard(owner->dataMutex_);
    owner->notAThread_ = true;
    owner->startInfo_ = nullptr;
  }
  pthread_mutex_unlock(&linkMutex);
  delete start;
  return nullptr;
}

thread::id this_thread::get_id() { return lookupId(pthread_self()); }

}  // namespace tthread
