// Client slots in a growing series of shared pages, and the fixed-layout
// statistics and user-connection records that such slots carry.
//
// A server owns the series "<name>A", "<name>B", ... (page n holds
// min(16384 * 2^n, 33554432) usable bytes) and one named lock "/<name>"
// that serialises every change of slot ownership and of the series. Clients
// in other processes claim a slot, write their payload into it and, in
// counter mode, keep refreshing the slot's counter byte; the server walks
// every slot regularly, hands each payload in use to a callback, grows and
// shrinks the series, and stops, kills and frees clients that stop
// refreshing. Once the server and every client have closed, nothing of the
// series is left in /dev/shm.
//
// Slot bytes are written by other processes and are read as untrusted:
// every counter value gives a bounded action, and stop and kill requests go
// only to process ids above 1 on pages this server is master of.
#ifndef VORN_SLOTS_H
#define VORN_SLOTS_H
#include <deque>
#include <string>

#include "shm.h"

#pragma GCC visibility push(default)

namespace IPC {

// One connection's statistics record, 177 bytes, in memory someone else
// owns: the accessor only keeps the address, never allocates, never checks
// the block's size and never locks. Integers are big-endian except the
// process id at 173, which is in host order and read only (it is where a
// counter-mode slot of payload length 177 keeps its owner's id). Copies
// point at the same record.
class statExchange {
 public:
  // Points into data, which must hold 177 bytes and outlive the accessor.
  explicit statExchange(char* data);
  void now(long long time);
  long long now() const;
  // Stores the low 32 bits; reads back 0 to 4294967295.
  void time(long time);
  long time() const;
  void lastSecond(long time);
  long lastSecond() const;
  void down(long long bytes);
  long long down() const;
  void up(long long bytes);
  long long up() const;
  // Raw 16 bytes: a shorter name is zero-padded, a longer one cut, with no
  // terminator. The getter returns all 16 bytes, zero bytes included.
  void host(const std::string& name);
  std::string host() const;
  // The first "+" or space of the name is stored as "+"; the text is cut to
  // 99 bytes and zero-terminated. The getter reads at most the 100 bytes.
  void streamName(const std::string& name);
  std::string streamName() const;
  // Cut to 19 bytes and zero-terminated; read at most its 20 bytes.
  void connector(const std::string& name);
  std::string connector() const;
  void crc(unsigned int sum);
  // 0 to 4294967295.
  long crc() const;
  void setSync(char s);
  // 0 to 255.
  long getSync() const;
  // 0 to 4294967295.
  long getPID() const;

 private:
  char* data_;
};

// One user connection's table of 10 (track id, key number) entries, 60
// bytes, in memory someone else owns; big-endian. Entry numbers 10 and above
// are refused with a WARN, read as 0 and write nothing. Copies point at the
// same record.
class userConnection {
 public:
  // Points into data (60 bytes), which must outlive the accessor. A null
  // address logs WARN "userConnection created with null pointer!" and gives
  // an accessor that must not be used.
  explicit userConnection(char* data);
  unsigned long getTrackId(unsigned long entry) const;
  // Stores the low 32 bits.
  void setTrackId(unsigned long entry, unsigned long trackId) const;
  unsigned long getKeynum(unsigned long entry) const;
  // Stores the low 16 bits.
  void setKeynum(unsigned long entry, unsigned long keynum) const;

 private:
  char* data_;
};

// Called with a slot's payload, the payload length and the slot's index.
typedef void (*slotCallback)(char* data, unsigned long len, unsigned int index);

// The server side of a series of client-slot pages. In counter mode every
// slot is a counter byte (bit 7: the client counts as flagged; bits 0-6:
// the counter value) followed by the payload, whose last 4 bytes hold the
// client's process id in host order; in plain mode a slot is the payload
// alone and is in use while any of its bytes is non-zero. Slot indexes run
// across the pages in order and stay where a client claimed them.
// Not copyable. One thread at a time; clients live in other processes (or
// other objects), never inside this object.
class sharedServer {
 public:
  sharedServer();
  // Calls init().
  sharedServer(const std::string& name, int len, bool withCounter = false);
  // Removes the lock's name, then closes every page; each page vanishes
  // when its last client has closed it too.
  ~sharedServer();
  sharedServer(const sharedServer&) = delete;
  sharedServer& operator=(const sharedServer&) = delete;

  // Opens (or creates) the lock "/<name>" and the first page; pages left by
  // an earlier server and still held by its clients are taken over, slots
  // and all. A lock held by a live process is waited for after WARN "Force
  // unlocking sharedServer semaphore to prevent deadlock"; one whose holder
  // died is taken over. Failure (FAIL "Creating semaphore failed: %s", or
  // FAIL "Invalid payload length %d for %s" for a length below 1 (plain) or
  // 4 (counter), or one whose slot does not fit the first page) leaves the
  // server without pages.
  void init(const std::string& name, int len, bool withCounter = false);
  // True while the series has at least one page.
  explicit operator bool() const;

  // Appends the next page (VERYHIGH "Created a new page: %s"), found if it
  // exists, created otherwise, and marked master. Needs the lock held.
  // The series stops at page "Z" (FAIL "No more pages for %s").
  void newPage();
  // Removes the last page; the only page stays (WARN "Can't remove last
  // page for %s"). Needs the lock held.
  void deletePage();

  // One pass over every slot of every page: calls callback for each slot in
  // use; in counter mode counts it up, stops, kills and frees it by its
  // counter value, and calls disconnect (may be null) under the lock for
  // each slot it frees. Grows the series by one page when the last page has
  // a slot in use and drops the last page while two or more at the end are
  // empty. The lock is taken only to free a slot and to add or remove a
  // page, never for the walk itself: callbacks see payloads that clients
  // may be writing, and must not take the lock.
  void parseEach(slotCallback callback, slotCallback disconnect = nullptr);
  // Counter mode: sets every counter in use to 60 (asking its client to
  // finish) and passes again, 250 ms apart, while 2 or more slots are
  // counted, 11 passes at most. Plain mode: nothing.
  void finishEach();
  // Whether the slot exists and is in use; false for a slot past the series.
  bool isInUse(unsigned int index);
  // The payload of the slot when it is in use, else null.
  char* getIndex(unsigned int index);
  // Leaves the pages behind for another server (VERYHIGH "Abandoning %llu
  // memory pages, leaving them behind on purpose"): from now on this server
  // signals no client.
  void abandon();

  // One more than the highest slot index in use, as of the last pass.
  unsigned int slotCount() const { return amount_; }
  // Slots in use with bit 7 of their counter set, as of the last pass.
  unsigned int flaggedCount() const { return flagged_; }
  size_t pageCount() const { return pages_.size(); }

 private:
  unsigned int stride() const { return hasCounter_ ? payLen_ + 1 : payLen_; }
  // The slot with that index, or null past the series.
  char* slotAt(unsigned int index);
  bool slotInUse(const char* slot) const;
  void raiseCount(unsigned int index);
  void walkPage(size_t page, unsigned int& index, unsigned int& lastFilled, bool& anyFilled,
                unsigned int& usedInPage, slotCallback callback, slotCallback disconnect);
  void checkSlot(sharedPage& page, char* slot, unsigned int index, slotCallback callback,
                 slotCallback disconnect);

  unsigned int amount_ = 0;   // slot count
  unsigned int flagged_ = 0;  // slots in use with bit 7 set
  std::string baseName_;      // with the leading "/"
  unsigned int payLen_ = 0;
  std::deque<sharedPage> pages_;
  semaphore mySemaphore_;
  bool hasCounter_ = false;
};

// One process's claim on one slot of a server's series. Copies refer to the
// same slot (each with its own page mapping and lock handle); destroying a
// client closes its handles but does not finish the slot, which the server
// then reclaims by counting. One thread at a time per object.
class sharedClient {
 public:
  // Empty: no slot; getData() is null.
  sharedClient();
  // Claims the first free slot of the series "<name>", waiting 500 ms
  // between sweeps for as long as it takes. A lock that cannot be opened
  // (retried for about 5 s) gives FAIL "Creating semaphore %s failed: %s"
  // and no slot; so does an invalid payload length (FAIL "Invalid payload
  // length %d for %s").
  sharedClient(const std::string& name, int len, bool withCounter = false);
  // Refers to the same slot; FAIL "Creating semaphore failed: %s" and no
  // slot if the lock cannot be opened. An empty source gives an empty copy.
  sharedClient(const sharedClient& rhs);
  // As the copy; FAIL "Creating copy of semaphore %s failed: %s".
  sharedClient& operator=(const sharedClient& rhs);
  ~sharedClient();

  // Counter mode: keepAlive() first. Copies at most the payload length.
  void write(const char* data, int len);
  // Marks the slot finished (126, bit 7 by the count flag) under the lock
  // (HIGH "sharedClient finished ID %d") and closes the page; a slot the
  // server has already freed is left alone.
  // Plain mode: WARN "Trying to time-out an element without counters" and
  // closes the page. Without a slot: nothing.
  void finish();
  // Counter mode: refreshes the counter to 1 (129 with the count flag)
  // while isAlive(). Plain mode: WARN "Trying to keep-alive an element
  // without counters".
  void keepAlive();
  // Counter mode: the slot is still this client's (not freed) and its
  // counter value is below 60. Plain mode: a slot is held.
  bool isAlive() const;
  // The payload, or null without a slot.
  char* getData() const;
  // Plain mode: 4294967295. Without a slot (also after finish(), which
  // gives the slot back): 0. Otherwise the whole counter byte.
  unsigned int getCounter() const;
  // Whether the client sets bit 7 of its counter byte; true at first.
  void setCountFlag(bool count) { countAsViewer_ = count; }
  bool countFlag() const { return countAsViewer_; }

 private:
  void copyFrom(const sharedClient& rhs, bool assigning);
  bool holdsSlot() const;

  bool countAsViewer_ = true;
  std::string baseName_;  // with the leading "/"
  sharedPage myPage_;
  semaphore mySemaphore_;
  int payLen_ = 0;
  int offset_ = -1;  // of the slot in myPage_; -1 while none is claimed
  bool hasCounter_ = false;
};

}  // namespace IPC

#pragma GCC visibility pop
#endif  // VORN_SLOTS_H
