#include "shm.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "bit.h"
#include "diag.h"
#include "folders.h"

namespace {

// ---------------------------------------------------------------- locks

// Lock objects live in their own part of the shared-memory name space;
// sharedPage refuses page names that begin with it.
constexpr const char lockPrefix[] = "vornlock.";
// Written last when a lock object is initialised, so that an opener that
// sees it knows the mutex is usable.
constexpr uint32_t lockMagic = 0x566b4c31;

struct LockShared {
  std::atomic<uint32_t> ready;
  uint32_t reserved;
  pthread_mutex_t mutex;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "lock flag must be lock-free");

// This process's mapping of one lock object. Every semaphore object of the
// process that opened the same object shares it, so that a lock acquired
// through one object and released through another keeps the robust list of
// its thread consistent, and so that the mapping of a held lock outlives the
// objects: the kernel marks a robust mutex abandoned only while the dead
// holder still had it mapped.
struct LockMap {
  LockShared* shared;
  size_t mapLen;
  dev_t dev;
  ino_t ino;
  int refs;  // open semaphore objects using it
  int held;  // acquisitions by threads of this process not yet posted
};

// The locks the calling thread holds. post() releases only these and leaves
// every other mutex alone: an errorcheck mutex would refuse a release by a
// thread that does not hold it anyway, but ThreadSanitizer reports the
// attempt as an unlock by the wrong thread. Plain arrays, which need no
// destructor, so that post() still works from static destructors. A thread
// that holds more locks than there are slots lets post() try any lock.
constexpr size_t heldSlots = 32;
thread_local const LockMap* heldHere[heldSlots];
thread_local size_t heldCount;
thread_local bool heldOverflow;

void noteHeld(const LockMap* m) {
  if (heldCount < heldSlots) {
    heldHere[heldCount++] = m;
  } else {
    heldOverflow = true;
  }
}

// Whether the calling thread may hold m; forgets it.
bool forgetHeld(const LockMap* m) {
  for (size_t i = 0; i < heldCount; ++i) {
    if (heldHere[i] != m) continue;
    heldHere[i] = heldHere[--heldCount];
    return true;
  }
  return heldOverflow;
}

// Immortal, so that semaphores closed by static destructors still find it.
struct LockRegistry {
  std::mutex mutex;
  std::vector<LockMap*> maps;
};
LockRegistry& lockRegistry();
// Held across fork, so that a child never inherits the mutex locked by a
// thread that does not exist in it.
void lockRegistryPrepare() { lockRegistry().mutex.lock(); }
void lockRegistryRelease() { lockRegistry().mutex.unlock(); }
LockRegistry& lockRegistry() {
  static LockRegistry* r = [] {
    LockRegistry* n = new LockRegistry;
    pthread_atfork(&lockRegistryPrepare, &lockRegistryRelease, &lockRegistryRelease);
    return n;
  }();
  return *r;
}

// A lock name may hold further slashes (a stream's variant after "+" can),
// which a shared-memory object name cannot: they are written as "%2F", and
// "%" itself as "%25", so that distinct lock names stay distinct objects.
std::string hostLockName(const char* name) {
  if (name[0] == '/') ++name;
  std::string host = std::string("/") + lockPrefix;
  for (; *name; ++name) {
    if (*name == '/') {
      host += "%2F";
    } else if (*name == '%') {
      host += "%25";
    } else {
      host += *name;
    }
  }
  return host;
}

// Places or removes an open-file-description lock on one byte. Such locks
// belong to the descriptor's open file description, not to the process, and
// vanish when it is closed, also when the process dies.
int lockByte(int fd, short type, off_t byte, bool block) {
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int r;
  do {
    r = fcntl(fd, block ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (r < 0 && errno == EINTR);
  return r;
}

void releaseMapLocked(LockRegistry& reg, LockMap* m) {
  if (m->refs > 0 || m->held > 0) return;
  for (size_t i = 0; i < reg.maps.size(); ++i) {
    if (reg.maps[i] == m) {
      reg.maps.erase(reg.maps.begin() + (long)i);
      break;
    }
  }
  munmap(m->shared, m->mapLen);
  delete m;
}

// Maps an initialised lock object, or initialises it when it is not and
// oflag has O_CREAT. The creator of a lock takes an exclusive lock on the
// object's descriptor while it initialises, so openers that find it
// uninitialised wait for it; one that then still finds it uninitialised
// (its creator died) initialises it itself if it may create. Returns 0 or
// an errno value (ENOENT for a missing or unusable object).
//
// A creator with value 0 is to be the first holder. It returns with
// *unfinished set: the mutex is initialised but neither held nor marked
// ready, and the descriptor lock is still in place, so that nobody else can
// take the mutex first; the caller takes the hold, marks the lock ready and
// drops the descriptor lock. The hold is left to the caller so that it is
// not taken under the registry mutex: the fork handler takes that mutex
// while named locks are held, and the two orders together could deadlock.
int mapLock(int fd, int oflag, unsigned int value, LockShared** out, size_t* outLen,
            bool* unfinished) {
  const size_t need = sizeof(LockShared);
  const long pageSize = sysconf(_SC_PAGESIZE);
  const size_t mapLen = ((need + (size_t)pageSize - 1) / (size_t)pageSize) * (size_t)pageSize;
  struct stat st;
  if (fstat(fd, &st) < 0) return errno;
  LockShared* shared = nullptr;
  if ((size_t)st.st_size >= need) {
    void* p = mmap(nullptr, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return errno;
    shared = static_cast<LockShared*>(p);
    if (shared->ready.load(std::memory_order_acquire) == lockMagic) {
      *out = shared;
      *outLen = mapLen;
      return 0;
    }
  }
  // Slow path: being created right now, or left half-made by a dead creator.
  if (lockByte(fd, F_WRLCK, 0, true) < 0) {
    int e = errno;
    if (shared) munmap(shared, mapLen);
    return e;
  }
  int err = 0;
  if (fstat(fd, &st) < 0) {
    err = errno;
  } else if ((size_t)st.st_size < need) {
    if (!(oflag & O_CREAT)) {
      err = ENOENT;
    } else if (ftruncate(fd, (off_t)mapLen) < 0) {
      err = errno;
    }
  }
  if (!err && !shared) {
    void* p = mmap(nullptr, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      err = errno;
    } else {
      shared = static_cast<LockShared*>(p);
    }
  }
  if (!err && shared->ready.load(std::memory_order_acquire) != lockMagic) {
    if (!(oflag & O_CREAT)) {
      err = ENOENT;
    } else {
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      // Error-checking: a holder waiting again gets EDEADLK instead of
      // hanging, and a release by a thread that does not hold it is refused.
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
      err = pthread_mutex_init(&shared->mutex, &attr);
      pthread_mutexattr_destroy(&attr);
      if (!err && value == 0) {
        *out = shared;
        *outLen = mapLen;
        *unfinished = true;
        return 0;
      }
      if (!err) shared->ready.store(lockMagic, std::memory_order_release);
    }
  }
  lockByte(fd, F_UNLCK, 0, false);
  if (err) {
    if (shared) munmap(shared, mapLen);
    return err;
  }
  *out = shared;
  *outLen = mapLen;
  return 0;
}

// One attempt to open the lock object. Returns 0 with *handle set, or an
// errno value: EEXIST for O_CREAT | O_EXCL on an existing lock, ENOENT for
// a missing one.
int openLockOnce(const std::string& host, int oflag, unsigned int mode, unsigned int value,
                 void** handle) {
  int shmFlags = O_RDWR;
  if (oflag & O_CREAT) shmFlags |= O_CREAT | (oflag & O_EXCL);
  int fd = shm_open(host.c_str(), shmFlags, (mode_t)(mode & 07777));
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) < 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  LockRegistry& reg = lockRegistry();
  std::unique_lock<std::mutex> g(reg.mutex);
  for (;;) {
    LockMap* found = nullptr;
    for (LockMap* m : reg.maps) {
      if (m->dev == st.st_dev && m->ino == st.st_ino) found = m;
    }
    if (!found) break;
    if (found->shared->ready.load(std::memory_order_acquire) == lockMagic) {
      ++found->refs;
      ::close(fd);
      *handle = found;
      return 0;
    }
    // Another thread of ours is creating it and has yet to take its first
    // hold: wait for its descriptor lock to go, then look again.
    g.unlock();
    lockByte(fd, F_RDLCK, 0, true);
    lockByte(fd, F_UNLCK, 0, false);
    g.lock();
  }
  LockShared* shared = nullptr;
  size_t mapLen = 0;
  bool unfinished = false;
  int err = mapLock(fd, oflag, value, &shared, &mapLen, &unfinished);
  if (err) {
    ::close(fd);
    return err;
  }
  LockMap* m = new LockMap{shared, mapLen, st.st_dev, st.st_ino, 1, unfinished ? 1 : 0};
  reg.maps.push_back(m);
  g.unlock();
  if (unfinished) {
    // Our first hold, outside the registry mutex. The mutex is new and
    // nobody else can reach it before it is marked ready.
    if (pthread_mutex_lock(&shared->mutex) == 0) {
      noteHeld(m);
    } else {
      std::lock_guard<std::mutex> again(reg.mutex);
      m->held = 0;
    }
    shared->ready.store(lockMagic, std::memory_order_release);
    lockByte(fd, F_UNLCK, 0, false);
  }
  ::close(fd);  // the mapping keeps the object
  *handle = m;
  return 0;
}

// Turns a lock result into acquired or not; an abandoned lock is made
// consistent and counts as acquired.
bool lockResult(LockMap* m, int r, bool warn, const std::string& name) {
  if (r == EOWNERDEAD) {
    if (warn) DIAG_MSG(DIAG_WARN, "Consistency error caught on semaphore %s", name.c_str());
    pthread_mutex_consistent(&m->shared->mutex);
    r = 0;
  }
  if (r != 0) return false;
  noteHeld(m);
  LockRegistry& reg = lockRegistry();
  std::lock_guard<std::mutex> g(reg.mutex);
  ++m->held;
  return true;
}

// ---------------------------------------------------------------- pages

// Byte 0 of a page object carries the holders' shared locks; byte 1 is taken
// exclusively by a master that checks and grows the object's size.
constexpr off_t holdByte = 0;
constexpr off_t resizeByte = 1;
// Bound on re-opening a page whose name a closer removed under us.
constexpr int reopenLimit = 32;
// Our own exclusive locks on a page last microseconds (a closer removing the
// name, a master sizing the object). A lock held longer than this belongs to
// some other program, and waiting for it could last for ever.
constexpr long long lockWaitMs = 3000;

// lockByte that waits for a conflicting lock at most lockWaitMs; EAGAIN then.
int lockByteBounded(int fd, short type, off_t byte) {
  const long long until = Util::getMS() + lockWaitMs;
  for (;;) {
    if (lockByte(fd, type, byte, false) == 0) return 0;
    if ((errno != EAGAIN && errno != EACCES) || Util::getMS() >= until) return -1;
    struct timespec pause = {0, 500000};
    nanosleep(&pause, nullptr);
  }
}

// True when some open file description holds a lock on the byte, told
// without placing one: a lock taken only to look would make the looker a
// holder in the eyes of a master opening the page at that moment.
bool byteIsLocked(int fd, off_t byte, bool* locked) {
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) < 0) return false;
  *locked = fl.l_type != F_UNLCK;
  return true;
}

}  // namespace

namespace IPC {
// Every open page of this process, so that a forked child can take holds of
// its own (see child()). Immortal, like the lock registry.
struct PageRegistry {
  std::mutex mutex;
  std::unordered_set<sharedPage*> pages;
  static PageRegistry& get();
  static void prepare();
  static void parent();
  static void child();
  static void add(sharedPage* p);
  static void remove(sharedPage* p);
};
}  // namespace IPC

namespace {
using IPC::PageRegistry;

// Opens the page object and takes this process's hold on it. A master
// creates it; an object no one holds is left over from dead holders (or
// belongs to some other program): a master empties and re-sizes it, a client
// reports ENOENT and leaves it as it is, so that a client never changes or
// removes an object it was only asked to look at.
// Returns the descriptor and the object's size, or -1 with errno set.
int openPageObject(const std::string& shmName, bool master, uint64_t len, size_t* objSize) {
  const off_t want = (off_t)len + 4;
  for (int round = 0; round < reopenLimit; ++round) {
    int fd = shm_open(shmName.c_str(), O_RDWR | (master ? O_CREAT : 0), 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (!master) {
      bool held = false;
      int e = byteIsLocked(fd, holdByte, &held) ? ENOENT : errno;
      if (!held) {
        ::close(fd);
        errno = e;
        return -1;
      }
    } else if (lockByte(fd, F_WRLCK, holdByte, false) == 0) {
      // No other holder. Other openers wait on their shared lock meanwhile.
      if (fstat(fd, &st) < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
      }
      if (st.st_nlink == 0) {  // its last holder removed it before we locked
        ::close(fd);
        continue;
      }
      // The size field goes in before others may join, so that no client
      // ever reads a new page's size as 0.
      const uint32_t field = (uint32_t)len;
      if (ftruncate(fd, 0) < 0 || ftruncate(fd, want) < 0 ||
          pwrite(fd, &field, sizeof(field), 0) != (ssize_t)sizeof(field)) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
      }
      lockByte(fd, F_RDLCK, holdByte, false);  // downgrading never conflicts
      *objSize = (size_t)want;
      return fd;
    } else if (errno != EAGAIN && errno != EACCES) {
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    // Others hold it: join them. This waits only while a closer or a master
    // of a left-over object holds the exclusive lock.
    if (lockByteBounded(fd, F_RDLCK, holdByte) < 0 || fstat(fd, &st) < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    if (st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    if (master && st.st_size < want) {
      // Grow, never shrink: other holders may map the larger size.
      if (lockByteBounded(fd, F_WRLCK, resizeByte) < 0 || fstat(fd, &st) < 0 ||
          (st.st_size < want && ftruncate(fd, want) < 0)) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
      }
      if (st.st_size < want) st.st_size = want;
      lockByte(fd, F_UNLCK, resizeByte, false);
    }
    *objSize = (size_t)st.st_size;
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

bool refusedPageName(const std::string& name) {
  return name.find('/') != std::string::npos ||
         name.compare(0, sizeof(lockPrefix) - 1, lockPrefix) == 0;
}

std::map<std::string, IPC::sharedPage>& preserved() {
  static std::map<std::string, IPC::sharedPage> pages;
  return pages;
}

}  // namespace

// ---------------------------------------------------------------- IPC::PageRegistry

IPC::PageRegistry& IPC::PageRegistry::get() {
  static PageRegistry* r = [] {
    PageRegistry* n = new PageRegistry;
    pthread_atfork(&PageRegistry::prepare, &PageRegistry::parent, &PageRegistry::child);
    return n;
  }();
  return *r;
}
void IPC::PageRegistry::prepare() { get().mutex.lock(); }
void IPC::PageRegistry::parent() { get().mutex.unlock(); }
// A forked child shares its parent's open file descriptions, and with them
// the holds, so its close could not tell whether the parent still holds the
// page. It takes a hold of its own on the same object instead.
void IPC::PageRegistry::child() {
  PageRegistry& r = get();
  for (sharedPage* p : r.pages) {
    if (p->handle < 0) continue;
    int fd = shm_open(("/" + p->name).c_str(), O_RDWR, 0);
    if (fd < 0) continue;
    struct stat mine, old;
    if (fstat(fd, &mine) == 0 && fstat(p->handle, &old) == 0 && mine.st_ino == old.st_ino &&
        mine.st_dev == old.st_dev && lockByteBounded(fd, F_RDLCK, holdByte) == 0 &&
        dup3(fd, p->handle, O_CLOEXEC) >= 0) {
      p->ownerPid_ = getpid();
    }
    ::close(fd);
  }
  r.mutex.unlock();
}
void IPC::PageRegistry::add(sharedPage* p) {
  PageRegistry& r = get();
  std::lock_guard<std::mutex> g(r.mutex);
  r.pages.insert(p);
}
void IPC::PageRegistry::remove(sharedPage* p) {
  PageRegistry& r = get();
  std::lock_guard<std::mutex> g(r.mutex);
  r.pages.erase(p);
}

// ---------------------------------------------------------------- IPC::semaphore

IPC::semaphore::semaphore() {}

IPC::semaphore::semaphore(const char* name, int oflag, unsigned int mode, unsigned int value,
                          bool noRetry) {
  open(name, oflag, mode, value, noRetry);
}

IPC::semaphore::~semaphore() { close(); }

IPC::semaphore::operator bool() const { return handle_ != nullptr; }

void IPC::semaphore::open(const char* name, int oflag, unsigned int mode, unsigned int value,
                          bool noRetry) {
  close();
  if (!name) name = "";
  myName_ = name;
  if (!*name) {
    errno = EINVAL;
    return;
  }
  const std::string host = hostLockName(name);
  int err = 0;
  for (int attempt = 0; attempt < 10 && !handle_; ++attempt) {
    err = openLockOnce(host, oflag, mode, value, &handle_);
    if (handle_ || err != ENOENT || noRetry) break;
    Util::wait(500);
  }
  if (!handle_) errno = err;
}

int IPC::semaphore::getVal() const {
  if (!handle_) return -1;
  LockMap* m = static_cast<LockMap*>(handle_);
  int r = pthread_mutex_trylock(&m->shared->mutex);
  if (r == EOWNERDEAD) {
    pthread_mutex_consistent(&m->shared->mutex);
    r = 0;
  }
  if (r != 0) return 0;
  pthread_mutex_unlock(&m->shared->mutex);
  return 1;
}

void IPC::semaphore::wait() {
  if (!handle_) return;
  LockMap* m = static_cast<LockMap*>(handle_);
  lockResult(m, pthread_mutex_lock(&m->shared->mutex), false, myName_);
}

bool IPC::semaphore::tryWait() {
  if (!handle_) return false;
  LockMap* m = static_cast<LockMap*>(handle_);
  return lockResult(m, pthread_mutex_trylock(&m->shared->mutex), true, myName_);
}

bool IPC::semaphore::tryWaitOneSecond() {
  if (!handle_) return false;
  LockMap* m = static_cast<LockMap*>(handle_);
  // Tries again every millisecond against the monotonic clock. The timed
  // lock calls would be the obvious way, but ThreadSanitizer does not count
  // a hold taken with pthread_mutex_clocklock, nor one that
  // pthread_mutex_timedlock took over from a dead holder, and then reports
  // the release as one of a mutex nobody held; trylock it counts in every
  // case. Setting the real-time clock cannot stretch this wait either.
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int r;
  for (;;) {
    r = pthread_mutex_trylock(&m->shared->mutex);
    if (r != EBUSY) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long waitedNs = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    if (waitedNs >= 1000000000LL) break;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return lockResult(m, r, true, myName_);
}

void IPC::semaphore::post() {
  if (!handle_) return;
  LockMap* m = static_cast<LockMap*>(handle_);
  if (!forgetHeld(m)) return;
  // Refused in a child that fork made of the holder: the hold is the
  // parent's thread's, not ours.
  if (pthread_mutex_unlock(&m->shared->mutex) != 0) return;
  LockRegistry& reg = lockRegistry();
  std::lock_guard<std::mutex> g(reg.mutex);
  if (m->held > 0) --m->held;
}

void IPC::semaphore::close() {
  if (!handle_) return;
  LockMap* m = static_cast<LockMap*>(handle_);
  handle_ = nullptr;
  LockRegistry& reg = lockRegistry();
  std::lock_guard<std::mutex> g(reg.mutex);
  --m->refs;
  releaseMapLocked(reg, m);
}

void IPC::semaphore::unlink() {
  close();
  if (!myName_.empty()) shm_unlink(hostLockName(myName_.c_str()).c_str());
  myName_.clear();
}

IPC::semGuard::semGuard(semaphore* thisSemaphore) : mySemaphore_(thisSemaphore) {
  mySemaphore_->wait();
}

IPC::semGuard::~semGuard() { mySemaphore_->post(); }

// ---------------------------------------------------------------- IPC::sharedPage

IPC::sharedPage::sharedPage(const std::string& name_, unsigned int len_, bool master_,
                            bool autoBackoff) {
  init(name_, len_, master_, autoBackoff);
}

IPC::sharedPage::sharedPage(const sharedPage& rhs) {
  init(rhs.name, (unsigned int)rhs.len, rhs.master, true);
}

IPC::sharedPage::~sharedPage() { close(); }

IPC::sharedPage& IPC::sharedPage::operator=(sharedPage& rhs) {
  if (this != &rhs) {
    init(rhs.name, (unsigned int)rhs.len, rhs.master, true);
    rhs.master = false;
  }
  return *this;
}

void IPC::sharedPage::init(const std::string& name_, unsigned int len_, bool master_,
                           bool autoBackoff) {
  close();
  name = name_;
  len = len_;
  master = master_;
  mapped = nullptr;
  if (name.empty()) return;
  DIAG_MSG(DIAG_INSANE, "Opening page %s in %s mode %s auto-backoff", name.c_str(),
           master ? "master" : "client", autoBackoff ? "with" : "without");
  size_t objSize = 0;
  int fd = -1;
  if (refusedPageName(name)) {
    errno = EINVAL;
  } else {
    const std::string shmName = "/" + name;
    // A master creates the page, so it has one attempt; a client waits for
    // the page to appear only with auto-backoff.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (attempt) Util::wait(1000);
      fd = openPageObject(shmName, master, len, &objSize);
      if (fd >= 0 || master || !autoBackoff) break;
    }
  }
  if (fd < 0) {
    DIAG_MSG(DIAG_MEDIUM, "%s for page %s failed with error code %u",
             master ? "CreateFileMapping" : "OpenFileMapping", name.c_str(), (unsigned)errno);
    return;
  }
  handle = fd;
  ownerPid_ = getpid();
  PageRegistry::add(this);
  void* view = MAP_FAILED;
  if (objSize < 4) {
    errno = EINVAL;  // too small for its size field
  } else {
    view = mmap(nullptr, objSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (view == MAP_FAILED) {
    DIAG_MSG(DIAG_FAIL, "MapViewOfFile for page %s failed with error code %u", name.c_str(),
             (unsigned)errno);
    return;
  }
  mapLen_ = objSize;
  uint32_t field;
  if (master) {
    field = (uint32_t)len;
    memcpy(view, &field, 4);
  } else {
    // The size field is whatever the page's writer put there; never let it
    // reach past the object.
    memcpy(&field, view, 4);
    len = field;
    if (len > objSize - 4) len = objSize - 4;
  }
  mapped = static_cast<char*>(view) + 4;
}

IPC::sharedPage::operator bool() const { return mapped != nullptr; }

// Also unmaps pages of usable size 0: their view is still 4 bytes.
void IPC::sharedPage::unmap() {
  if (!mapped) return;
  munmap(mapped - 4, mapLen_);
  mapped = nullptr;
  mapLen_ = 0;
  len = 0;
}

void IPC::sharedPage::close() {
  unmap();
  if (handle < 0) return;
  DIAG_MSG(DIAG_INSANE, "Closing page %s in %s mode", name.c_str(), master ? "master" : "client");
  PageRegistry::remove(this);
  // The last holder removes the name. Each closer first drops its own hold
  // and then tries for the exclusive lock: of closers that overlap, the last
  // to try finds no holds left, whereas upgrading in place would let two of
  // them block each other and leave the name behind. A child whose own hold
  // could not be taken at fork time shares its parent's and leaves that
  // decision to it.
  if (ownerPid_ == getpid() && lockByte(handle, F_UNLCK, holdByte, false) == 0 &&
      lockByte(handle, F_WRLCK, holdByte, false) == 0) {
    struct stat st;
    if (fstat(handle, &st) == 0 && st.st_nlink > 0) shm_unlink(("/" + name).c_str());
  }
  ::close(handle);
  handle = -1;
}

// ---------------------------------------------------------------- IPC::sharedFile

IPC::sharedFile::sharedFile(const std::string& name_, unsigned int len_, bool master_,
                            bool autoBackoff) {
  init(name_, len_, master_, autoBackoff);
}

IPC::sharedFile::sharedFile(const sharedFile& rhs) {
  open(rhs.name, (unsigned int)rhs.len, rhs.master, true, true);
}

IPC::sharedFile::~sharedFile() { close(); }

IPC::sharedFile& IPC::sharedFile::operator=(sharedFile& rhs) {
  if (this != &rhs) {
    open(rhs.name, (unsigned int)rhs.len, rhs.master, true, true);
    rhs.master = false;
  }
  return *this;
}

void IPC::sharedFile::init(const std::string& name_, unsigned int len_, bool master_,
                           bool autoBackoff) {
  open(name_, len_, master_, autoBackoff, false);
}

// keepContents: a copy of a master opens the existing file without
// truncating it and only grows it to the size, so copying never destroys
// the contents.
void IPC::sharedFile::open(const std::string& name_, unsigned int len_, bool master_,
                           bool autoBackoff, bool keepContents) {
  close();
  name = name_;
  len = len_;
  master = master_;
  mapped = nullptr;
  if (name.empty()) return;
  const std::string path = Util::getTmpFolder() + name;
  if (master && keepContents) {
    handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } else if (master) {
    handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
    if (handle < 0) {
      DIAG_MSG(DIAG_HIGH, "Overwriting old file for %s", name.c_str());
      handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
  } else {
    handle = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    for (int retries = 0; handle < 0 && autoBackoff && retries < 10; ++retries) {
      Util::wait(1000);
      handle = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
  }
  if (handle == 0) {
    // Descriptor 0 reads as "not open" here; move it out of the way.
    int moved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ::close(0);
    handle = moved;
  }
  if (handle < 0) {
    handle = -1;
    perror(("open for file " + name + " failed").c_str());
    return;
  }
  struct stat st;
  if (!master) {
    if (fstat(handle, &st) < 0) return;
    len = (uint64_t)st.st_size;
  } else if (keepContents) {
    if (fstat(handle, &st) < 0) return;
    if ((uint64_t)st.st_size < len && ftruncate(handle, (off_t)len) < 0) {
      perror(("ftruncate to len for file " + name + " failed").c_str());
      return;
    }
  } else if (ftruncate(handle, (off_t)len) < 0) {
    perror(("ftruncate to len for file " + name + " failed").c_str());
    return;
  }
  void* view = mmap(nullptr, (size_t)len, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
  if (view != MAP_FAILED) mapped = static_cast<char*>(view);
}

IPC::sharedFile::operator bool() const { return mapped != nullptr; }

void IPC::sharedFile::unmap() {
  if (mapped && len) {
    munmap(mapped, (size_t)len);
    mapped = nullptr;
    len = 0;
  }
}

void IPC::sharedFile::close() {
  unmap();
  if (handle > 0) {
    ::close(handle);
    if (master && !name.empty()) ::unlink((Util::getTmpFolder() + name).c_str());
  }
  handle = 0;
}

// ---------------------------------------------------------------- preserved pages

void IPC::preservePage(const std::string& name) { preserved()[name].init(name, 0, false, false); }

void IPC::releasePage(const std::string& name) { preserved().erase(name); }
