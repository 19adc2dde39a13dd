// Threads, non-recursive mutexes and their scope guard, on POSIX threads.
// A thread runs a plain function with one pointer argument. A thread object
// must be joined or detached before it is destroyed; destroying one that is
// still joinable ends the process, as with std::thread.
#ifndef VORN_TTHREAD_H
#define VORN_TTHREAD_H
#include <pthread.h>

#include <ostream>

#pragma GCC visibility push(default)

namespace tthread {

// One POSIX mutex with default attributes. Not recursive: a thread that
// locks it twice blocks itself forever. Not copyable; any thread may use it.
class mutex {
 public:
  mutex();
  ~mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t handle_;
};

// Locks the mutex for the lifetime of the guard. The mutex must outlive it.
template <class T>
class lock_guard {
 public:
  explicit lock_guard(T& m) : mutex_(m) { mutex_.lock(); }
  ~lock_guard() { mutex_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  T& mutex_;
};

// A thread of execution. Not copyable. joinable() is true from a successful
// start until join() has waited for the thread, detach() was called, or the
// function has returned. Every method may be called from any thread, except
// that join() and the destructor must not run concurrently with each other.
class thread {
 public:
  // Small process-wide thread number; 0 means "no thread". Numbers are
  // handed out from 1 upwards in the order threads are first asked for.
  class id {
   public:
    id() : value_(0) {}
    id(unsigned long value) : value_(value) {}
    unsigned long value() const { return value_; }
    friend bool operator==(id a, id b) { return a.value_ == b.value_; }
    friend bool operator!=(id a, id b) { return a.value_ != b.value_; }
    friend bool operator<(id a, id b) { return a.value_ < b.value_; }
    friend std::ostream& operator<<(std::ostream& os, id i) { return os << i.value_; }

   private:
    unsigned long value_;
  };

  // Starts a thread running function(arg). If the system refuses to create
  // one, logs at FAIL, the object is not joinable and function never runs.
  // An exception that leaves function ends the process.
  thread(void (*function)(void*), void* arg);
  // Ends the process (std::terminate) if the object is still joinable.
  // A detached thread keeps running and never touches the destroyed object.
  ~thread();
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  // Waits for the thread to end if it is joinable. Must not be called from
  // the thread itself.
  void join();
  bool joinable() const;
  // Lets the thread run on its own; does nothing if it is not joinable.
  void detach();
  // id() when not joinable.
  id get_id() const;
  // Processors online, or 0 when the system cannot tell.
  static unsigned int hardware_concurrency();

 private:
  struct StartInfo;
  static void* wrapper_function(void* info) noexcept;

  pthread_t handle_;
  mutable mutex dataMutex_;  // guards the next three fields
  bool notAThread_;
  StartInfo* startInfo_;  // owned by the running thread; cleared when it ends
  // Whether handle_ still needs pthread_join or pthread_detach. Kept apart
  // from notAThread_ so that a thread whose function returned on its own is
  // still released and its stack is not lost.
  bool needsRelease_;
};

namespace this_thread {
// Number of the calling thread (see thread::id).
thread::id get_id();
}  // namespace this_thread

}  // namespace tthread

#pragma GCC visibility pop
#endif  // VORN_TTHREAD_H
