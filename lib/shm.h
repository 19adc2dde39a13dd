// Named locks, shared pages and file-backed pages shared between the
// processes of one machine.
//
// A named lock is a process-shared robust mutex kept in a small POSIX
// shared-memory object of its own name space ("/vornlock." plus the lock
// name without its first slash; later slashes are written "%2F" and "%" as
// "%25"), so that the death of a holder is detected and the
// next waiter takes the lock over. Lock objects persist until unlink().
//
// A shared page is a POSIX shared-memory object named after the page. It
// lives exactly as long as some process holds it open: when the last holder
// closes it or ends, crashes included, the page and its contents are gone.
// Every open page object keeps a shared open-file-description lock on its
// descriptor; the closer that finds no other holder removes the name. An
// object that nobody holds (left by holders that died, or some other
// program's) is not a page: a client finds it missing and leaves it
// untouched, and a master takes it over as a new, zeroed page.
#ifndef VORN_SHM_H
#define VORN_SHM_H
#include <fcntl.h>
#include <stdint.h>

#include <string>

// Befriended below but the library's own: declared before the exported
// region, so that it stays hidden.
namespace IPC {
struct PageRegistry;
}

#pragma GCC visibility push(default)

namespace IPC {

// A named lock with the interface of a POSIX named semaphore, used as a
// lock with two states: free and held. The holder is a thread; the thread
// that acquired it releases it. Copies are not allowed. No internal locking:
// one thread at a time per object; any number of objects, threads and
// processes may use the same name.
class semaphore {
 public:
  semaphore();
  // Starts closed and calls open() with the same arguments.
  semaphore(const char* name, int oflag, unsigned int mode = 0, unsigned int value = 0,
            bool noRetry = false);
  // close(): never releases a held lock, never removes the name.
  ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // True while the lock object is open.
  explicit operator bool() const;

  // Opens the lock name (beginning with "/") with the flags O_CREAT, O_EXCL
  // (with O_CREAT: fail at once if the lock exists) and O_RDWR. A newly
  // created lock starts free for a value other than 0 and held by the
  // calling thread for 0; mode gives its permission bits (the umask
  // applies). A lock that does not exist is retried 10 times with 500 ms
  // waits (about 5 s) unless noRetry is set. Prints nothing; on failure the
  // object is not open and errno tells why. The name is stored either way.
  void open(const char* name, int oflag, unsigned int mode = 0, unsigned int value = 0,
            bool noRetry = false);
  // 1 if the lock is free, 0 if it is held (also by the caller), -1 when not
  // open. Probes by taking and releasing the lock, so it takes over a lock
  // whose holder died.
  int getVal() const;
  // Blocks until acquired; silently takes over a lock whose holder died.
  // Does nothing when not open or when the caller already holds it.
  void wait();
  // Acquires without waiting. True if acquired; a lock whose holder died is
  // taken over with the WARN "Consistency error caught on semaphore %s".
  // False when held by anyone (the caller included) or not open.
  bool tryWait();
  // As tryWait(), waiting at most 1000 ms.
  bool tryWaitOneSecond();
  // Releases the lock the calling thread holds; does nothing otherwise.
  void post();
  // Gives up the object without releasing a held lock. A held lock's memory
  // stays mapped in this process until released, so that if this process
  // dies first the next waiter still sees the lock as abandoned. The name
  // stays stored.
  void close();
  // close(), then removes the name, so that a later O_CREAT | O_EXCL
  // succeeds; holders that have it open keep using the old object.
  void unlink();

 private:
  void* handle_ = nullptr;  // the process-wide mapping of the lock object
  std::string myName_;
};

// Holds a semaphore for the length of a scope: waits on construction and
// posts on destruction. Neither owns nor closes the semaphore, which must
// outlive the guard.
class semGuard {
 public:
  explicit semGuard(semaphore* thisSemaphore);
  ~semGuard();
  semGuard(const semGuard&) = delete;
  semGuard& operator=(const semGuard&) = delete;

 private:
  semaphore* mySemaphore_;
};

// A named page of shared memory: 4 bytes of usable size (host order) and
// then the content. A master creates the page with a size (or joins the
// existing one, growing it when it is smaller); a client finds an existing
// page and takes its size from it, never more than the object really holds.
// Copies open the same page anew and never share a descriptor or mapping.
// One thread at a time per object.
class sharedPage {
 public:
  // Calls init(); an empty name opens nothing.
  sharedPage(const std::string& name = "", unsigned int len = 0, bool master = false,
             bool autoBackoff = true);
  // init() with the source's name, size and master flag, auto-backoff on.
  sharedPage(const sharedPage& rhs);
  ~sharedPage();
  // As the copy, then clears the source's master flag: the role passes on.
  sharedPage& operator=(sharedPage& rhs);

  // Opens the page after closing what was open. Master: creates the page
  // with len usable bytes (zeroed) or joins the existing one. Client: opens
  // an existing page, up to 10 attempts 1000 ms apart with autoBackoff, one
  // without. Failure to open logs MEDIUM "%s for page %s failed with error
  // code %u" ("CreateFileMapping" or "OpenFileMapping", errno); failure to
  // map logs FAIL "MapViewOfFile for page %s failed with error code %u" and
  // keeps the descriptor. Names beginning with "vornlock." (the locks' name
  // space) or containing "/" are refused with EINVAL. Waits for another
  // opener or closer at most 3 s (EAGAIN), so that an object some other
  // program keeps locked cannot make it hang.
  void init(const std::string& name, unsigned int len, bool master = false,
            bool autoBackoff = true);
  // True while mapped.
  explicit operator bool() const;
  // Unmaps the view; the descriptor and this process's hold stay.
  void unmap();
  // Unmaps and gives up this process's hold; when no other process holds
  // the page, its name is removed and its contents are gone.
  void close();

  int handle = -1;         // descriptor of the shared-memory object; -1 while not open
  std::string name;        // page name, no prefix
  uint64_t len = 0;        // usable size in bytes
  bool master = false;     // opened in master mode
  char* mapped = nullptr;  // start of the content, 4 bytes into the view; null while not mapped

 private:
  friend struct PageRegistry;
  size_t mapLen_ = 0;  // length of the whole view (size field included)
  int ownerPid_ = 0;   // process whose open file description handle refers to
};

// A page backed by an ordinary file in Util::getTmpFolder(), mapped shared.
// The file is exactly as long as the page and has no size field. Only the
// master removes the file, when it closes. Copies open the same file anew;
// a copy of a master keeps the contents. One thread at a time per object.
class sharedFile {
 public:
  sharedFile(const std::string& name = "", unsigned int len = 0, bool master = false,
             bool autoBackoff = true);
  sharedFile(const sharedFile& rhs);
  ~sharedFile();
  // As the copy, then clears the source's master flag.
  sharedFile& operator=(sharedFile& rhs);

  // Master: creates the file anew with len zero bytes (HIGH "Overwriting old
  // file for %s" when one existed). Client: opens the existing file, up to
  // 11 attempts 1000 ms apart with autoBackoff; its size is the file's
  // length. Failures are written with perror: "open for file <name> failed"
  // and "ftruncate to len for file <name> failed".
  void init(const std::string& name, unsigned int len, bool master = false,
            bool autoBackoff = true);
  explicit operator bool() const;
  void unmap();
  // Unmaps and closes; a master with a name also removes the file.
  void close();

  int handle = 0;  // file descriptor; 0 while not open, -1 after a failed open
  std::string name;
  uint64_t len = 0;
  bool master = false;
  char* mapped = nullptr;  // the file's first byte; null while not mapped

 private:
  void open(const std::string& name, unsigned int len, bool master, bool autoBackoff,
            bool keepContents);
};

// Keeps the existing page name open in this process (client mode, no
// back-off) until releasePage(name) or the end of the process. Not
// thread-safe: use from one thread at a time.
void preservePage(const std::string& name);
// Closes the page that preservePage(name) kept; nothing if there is none.
void releasePage(const std::string& name);

}  // namespace IPC

#pragma GCC visibility pop
#endif  // VORN_SHM_H
