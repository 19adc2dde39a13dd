#include "slots.h"

#include <stdint.h>
#include <string.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bit.h"
#include "diag.h"
#include "procs.h"

namespace {

// Offsets in the statistics record.
constexpr size_t statHost = 32;
constexpr size_t statStream = 48;
constexpr size_t statConnector = 148;
constexpr size_t statCrc = 168;
constexpr size_t statSync = 172;
constexpr size_t statPid = 173;

constexpr unsigned long userEntries = 10;
constexpr size_t userEntrySize = 6;

// The series has one page per letter, "A" to "Z"; clients look no further.
constexpr size_t maxPages = 26;
constexpr unsigned int firstPageSize = 16384;
constexpr unsigned int largestPageSize = 33554432;

// Counter values with a meaning of their own.
constexpr unsigned char askFinish = 60;
constexpr unsigned char processGone = 125;
constexpr unsigned char timedOut = 126;
constexpr unsigned char wantsDisconnect = 127;
constexpr unsigned char countBit = 0x80;

// Counter bytes are written by other processes at any time, always as a
// single byte; relaxed atomics keep the compiler from caching or tearing
// them.
inline unsigned char loadByte(const char* p) {
  return (unsigned char)__atomic_load_n(p, __ATOMIC_RELAXED);
}
inline void storeByte(char* p, unsigned char v) { __atomic_store_n(p, (char)v, __ATOMIC_RELAXED); }

// The first non-zero byte in [p, end), or end. Free slots are all zero
// bytes, so a pass spends its time here; 128 bytes per step keeps it near
// memory speed.
const char* firstNonZero(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 128) {
    __m128i a = _mm_loadu_si128((const __m128i*)p);
    __m128i b = _mm_loadu_si128((const __m128i*)(p + 16));
    __m128i c = _mm_loadu_si128((const __m128i*)(p + 32));
    __m128i d = _mm_loadu_si128((const __m128i*)(p + 48));
    __m128i e = _mm_loadu_si128((const __m128i*)(p + 64));
    __m128i f = _mm_loadu_si128((const __m128i*)(p + 80));
    __m128i g = _mm_loadu_si128((const __m128i*)(p + 96));
    __m128i h = _mm_loadu_si128((const __m128i*)(p + 112));
    __m128i all = _mm_or_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)),
                               _mm_or_si128(_mm_or_si128(e, f), _mm_or_si128(g, h)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_setzero_si128())) != 0xFFFF) break;
    p += 128;
  }
#endif
  while (end - p >= 8) {
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    if (w) break;
    p += 8;
  }
  while (p < end && !*p) ++p;
  return p;
}

// A payload must hold the owner's process id in counter mode, be at least
// one byte in plain mode, and fit the first page so that a client can
// always get a slot there.
bool validLength(int len, bool withCounter) {
  if (len < (withCounter ? 4 : 1)) return false;
  return (unsigned int)len + (withCounter ? 1u : 0u) <= firstPageSize;
}

int32_t slotPid(const char* slot, unsigned int payLen) {
  int32_t pid;
  memcpy(&pid, slot + 1 + payLen - 4, sizeof(pid));  // host order
  return pid;
}

// finishEach's request: counter value 60, the count flag kept.
void askToFinish(char* data, unsigned long, unsigned int) {
  storeByte(data - 1, (unsigned char)((loadByte(data - 1) & countBit) | askFinish));
}

}  // namespace

// ---------------------------------------------------------------- IPC::statExchange

IPC::statExchange::statExchange(char* data) : data_(data) {}

void IPC::statExchange::now(long long time) { Bit::htobll(data_, (unsigned long long)time); }
long long IPC::statExchange::now() const { return (long long)Bit::btohll(data_); }

void IPC::statExchange::time(long time) { Bit::htobl(data_ + 8, (unsigned long)time); }
long IPC::statExchange::time() const { return (long)Bit::btohl(data_ + 8); }

void IPC::statExchange::lastSecond(long time) { Bit::htobl(data_ + 12, (unsigned long)time); }
long IPC::statExchange::lastSecond() const { return (long)Bit::btohl(data_ + 12); }

void IPC::statExchange::down(long long bytes) {
  Bit::htobll(data_ + 16, (unsigned long long)bytes);
}
long long IPC::statExchange::down() const { return (long long)Bit::btohll(data_ + 16); }

void IPC::statExchange::up(long long bytes) { Bit::htobll(data_ + 24, (unsigned long long)bytes); }
long long IPC::statExchange::up() const { return (long long)Bit::btohll(data_ + 24); }

void IPC::statExchange::host(const std::string& name) {
  if (name.size() < 16) memset(data_ + statHost, 0, 16);
  memcpy(data_ + statHost, name.data(), name.size() < 16 ? name.size() : 16);
}
std::string IPC::statExchange::host() const { return std::string(data_ + statHost, 16); }

void IPC::statExchange::streamName(const std::string& name) {
  char* field = data_ + statStream;
  const size_t n = name.size() < 99 ? name.size() : 99;
  memcpy(field, name.data(), n);
  // Only the first "+" or space counts: a space after a "+" stays.
  const size_t mark = name.find_first_of("+ ");
  if (mark < n) field[mark] = '+';
  field[n] = 0;
}
std::string IPC::statExchange::streamName() const {
  const char* field = data_ + statStream;
  return std::string(field, strnlen(field, 100));
}

void IPC::statExchange::connector(const std::string& name) {
  char* field = data_ + statConnector;
  const size_t n = name.size() < 19 ? name.size() : 19;
  memcpy(field, name.data(), n);
  field[n] = 0;
}
std::string IPC::statExchange::connector() const {
  const char* field = data_ + statConnector;
  return std::string(field, strnlen(field, 20));
}

void IPC::statExchange::crc(unsigned int sum) { Bit::htobl(data_ + statCrc, sum); }
long IPC::statExchange::crc() const { return (long)Bit::btohl(data_ + statCrc); }

void IPC::statExchange::setSync(char s) { data_[statSync] = s; }
long IPC::statExchange::getSync() const { return (unsigned char)data_[statSync]; }

long IPC::statExchange::getPID() const {
  uint32_t pid;
  memcpy(&pid, data_ + statPid, sizeof(pid));
  return (long)pid;
}

// ---------------------------------------------------------------- IPC::userConnection

IPC::userConnection::userConnection(char* data) : data_(data) {
  if (!data_) DIAG_MSG(DIAG_WARN, "userConnection created with null pointer!");
}

unsigned long IPC::userConnection::getTrackId(unsigned long entry) const {
  if (entry >= userEntries) {
    DIAG_MSG(DIAG_WARN,
             "Trying to get track id for entry %lu, while there are only %d entries allowed", entry,
             (int)userEntries);
    return 0;
  }
  return data_ ? Bit::btohl(data_ + userEntrySize * entry) : 0;
}

void IPC::userConnection::setTrackId(unsigned long entry, unsigned long trackId) const {
  if (entry >= userEntries) {
    DIAG_MSG(DIAG_WARN,
             "Trying to set track id for entry %lu, while there are only %d entries allowed", entry,
             (int)userEntries);
    return;
  }
  if (data_) Bit::htobl(data_ + userEntrySize * entry, trackId);
}

unsigned long IPC::userConnection::getKeynum(unsigned long entry) const {
  if (entry >= userEntries) {
    DIAG_MSG(DIAG_WARN,
             "Trying to get keynum for entry %lu, while there are only %d entries allowed", entry,
             (int)userEntries);
    return 0;
  }
  return data_ ? Bit::btohs(data_ + userEntrySize * entry + 4) : 0;
}

void IPC::userConnection::setKeynum(unsigned long entry, unsigned long keynum) const {
  if (entry >= userEntries) {
    DIAG_MSG(DIAG_WARN,
             "Trying to set keynum for entry %lu, while there are only %d entries allowed", entry,
             (int)userEntries);
    return;
  }
  if (data_) Bit::htobs(data_ + userEntrySize * entry + 4, (unsigned short)keynum);
}

// ---------------------------------------------------------------- IPC::sharedServer

IPC::sharedServer::sharedServer() {}

IPC::sharedServer::sharedServer(const std::string& name, int len, bool withCounter) {
  init(name, len, withCounter);
}

IPC::sharedServer::~sharedServer() {
  mySemaphore_.unlink();
  pages_.clear();
}

void IPC::sharedServer::init(const std::string& name, int len, bool withCounter) {
  mySemaphore_.close();
  if (!baseName_.empty()) mySemaphore_.unlink();
  pages_.clear();
  amount_ = 0;
  flagged_ = 0;
  baseName_.clear();
  payLen_ = 0;
  hasCounter_ = withCounter;
  if (name.empty()) return;
  if (!validLength(len, withCounter)) {
    DIAG_MSG(DIAG_FAIL, "Invalid payload length %d for %s", len, name.c_str());
    return;
  }
  baseName_ = "/" + name;
  payLen_ = (unsigned int)len;
  mySemaphore_.open(baseName_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0777, 1);
  if (!mySemaphore_) mySemaphore_.open(baseName_.c_str(), O_CREAT | O_RDWR, 0777, 1);
  if (!mySemaphore_) {
    DIAG_MSG(DIAG_FAIL, "Creating semaphore failed: %s", strerror(errno));
    return;
  }
  // A lock held this long is either stale or held by a slow live process.
  // Releasing it by force would let two processes change the series at
  // once, so keep waiting: a holder that died is detected by the lock
  // itself and the wait then takes it over.
  if (!mySemaphore_.tryWaitOneSecond()) {
    DIAG_MSG(DIAG_WARN, "Force unlocking sharedServer semaphore to prevent deadlock");
    mySemaphore_.wait();
  }
  amount_ = 0;
  newPage();
  mySemaphore_.post();
}

IPC::sharedServer::operator bool() const { return !pages_.empty(); }

void IPC::sharedServer::newPage() {
  const size_t n = pages_.size();
  if (n >= maxPages) {
    DIAG_MSG(DIAG_FAIL, "No more pages for %s", baseName_.c_str());
    return;
  }
  const unsigned int size = n >= 11 ? largestPageSize : firstPageSize << n;
  const std::string name = baseName_.substr(1) + (char)('A' + n);
  pages_.emplace_back();
  sharedPage& page = pages_.back();
  // Clients of an earlier server may still hold the page, slots and all.
  page.init(name, 0, false, false);
  if (!page) page.init(name, size, true, true);
  if (!page) {  // sharedPage said why
    pages_.pop_back();
    return;
  }
  page.master = true;
  DIAG_MSG(DIAG_VERYHIGH, "Created a new page: %s", name.c_str());
}

void IPC::sharedServer::deletePage() {
  if (pages_.size() <= 1) {
    DIAG_MSG(DIAG_WARN, "Can't remove last page for %s", baseName_.c_str());
    return;
  }
  pages_.pop_back();
}

void IPC::sharedServer::raiseCount(unsigned int index) {
  if (index < amount_) return;
  amount_ = index + 1;
  DIAG_MSG(DIAG_VERYHIGH, "Shared memory %s is now at count %u", baseName_.c_str(), amount_);
}

// One slot in use. The decisions use the counter value as read on entry,
// also after the disappearance check or the callback changed the byte.
void IPC::sharedServer::checkSlot(sharedPage& page, char* slot, unsigned int index,
                                  slotCallback callback, slotCallback disconnect) {
  char* payload = hasCounter_ ? slot + 1 : slot;
  if (!hasCounter_) {
    if (callback) callback(payload, payLen_, index);
    return;
  }
  const unsigned char byte = loadByte(slot);
  if (byte & countBit) ++flagged_;
  const unsigned char value = byte & 0x7f;
  const int32_t pid = slotPid(slot, payLen_);
  // The id is whatever the slot holds: 0, 1 and negative ids would signal
  // process groups, init or every process, and pages we do not own are
  // none of our business.
  const bool mayAct = pid > 1 && page.master;
  if (mayAct && value != timedOut && value != wantsDisconnect && !Util::Procs::isRunning(pid)) {
    DIAG_MSG(DIAG_WARN, "process disappeared, timing out. (pid %lu)", (unsigned long)pid);
    storeByte(slot, (unsigned char)((loadByte(slot) & countBit) | processGone));
  }
  if (callback) callback(payload, payLen_, index);
  if (value == timedOut) {
    DIAG_MSG(DIAG_HIGH, "Client %u timed out", index);
  } else if (value == wantsDisconnect) {
    DIAG_MSG(DIAG_HIGH, "Client %u requested disconnect", index);
  } else if (mayAct) {
    if (value >= 11 && value <= 15) {
      Util::Procs::Stop(pid);
    } else if (value >= 16 && value <= 29) {
      DIAG_MSG(DIAG_WARN, "Process %d is unresponsive", (int)pid);
      Util::Procs::Stop(pid);
    } else if (value >= 30 && value <= 59) {
      DIAG_MSG(DIAG_ERROR, "Killing unresponsive process %d", (int)pid);
      Util::Procs::Murder(pid);
    } else if (value >= 71 && value <= 75) {
      Util::Procs::Stop(pid);
    } else if (value >= 76 && value <= 89) {
      DIAG_MSG(DIAG_WARN, "Stopping process %d is unresponsive", (int)pid);
      Util::Procs::Stop(pid);
    } else if (value >= 90 && value <= 125) {
      DIAG_MSG(DIAG_ERROR, "Killing unresponsive stopping process %d", (int)pid);
      Util::Procs::Murder(pid);
    }
  }
  if (value == timedOut || value == wantsDisconnect) {
    semGuard guard(&mySemaphore_);
    if (disconnect) disconnect(payload, payLen_, index);
    memset(slot, 0, stride());
    return;
  }
  // Count up from the byte as it is now, so that finishEach's 60 becomes
  // 61; a slot emptied meanwhile stays free, and 127 never wraps to free.
  const unsigned char now = loadByte(slot);
  if (now && (now & 0x7f) < 0x7f) storeByte(slot, (unsigned char)(now + 1));
}

void IPC::sharedServer::walkPage(size_t pageNo, unsigned int& index, unsigned int& lastFilled,
                                 bool& anyFilled, unsigned int& usedInPage, slotCallback callback,
                                 slotCallback disconnect) {
  sharedPage& page = pages_[pageNo];
  const unsigned int step = stride();
  const size_t slots = (size_t)(page.len / step);
  char* base = page.mapped;
  const char* end = base + slots * step;
  const unsigned int first = index;
  size_t k = 0;
  // Every whole slot is visited, whatever the count says, so that clients
  // behind free slots are seen also right after a restart. Runs of free
  // slots are skipped by looking for their first non-zero byte.
  while (k < slots) {
    const char* hit = firstNonZero(base + k * step, end);
    if (hit == end) break;
    k = (size_t)(hit - base) / step;
    char* slot = base + k * step;
    // A stray byte in a free slot's payload does not make it used.
    if (hasCounter_ ? loadByte(slot) != 0 : true) {
      const unsigned int at = first + (unsigned int)k;
      ++usedInPage;
      lastFilled = at;
      anyFilled = true;
      raiseCount(at);
      checkSlot(page, slot, at, callback, disconnect);
    }
    ++k;
  }
  index = first + (unsigned int)slots;
}

void IPC::sharedServer::parseEach(slotCallback callback, slotCallback disconnect) {
  flagged_ = 0;
  unsigned int index = 0;
  unsigned int lastFilled = 0;
  bool anyFilled = false;
  unsigned int emptyRun = 0;
  for (size_t p = 0; p < pages_.size(); ++p) {
    if (!pages_[p] || pages_[p].len == 0) {
      DIAG_MSG(DIAG_FAIL, "Something went terribly wrong?");
      break;
    }
    unsigned int usedInPage = 0;
    walkPage(p, index, lastFilled, anyFilled, usedInPage, callback, disconnect);
    if (!usedInPage) {
      ++emptyRun;
      continue;
    }
    emptyRun = 0;
    if (p + 1 == pages_.size()) {
      semGuard guard(&mySemaphore_);
      const bool master = pages_[p].master;
      const size_t before = pages_.size();
      newPage();
      // An abandoned series stays abandoned as it grows.
      if (pages_.size() > before && !master) pages_.back().master = false;
    }
  }
  if (emptyRun > 1) {
    semGuard guard(&mySemaphore_);
    deletePage();
  }
  const unsigned int count = anyFilled ? lastFilled + 1 : 0;
  if (count < amount_) {
    amount_ = count;
    DIAG_MSG(DIAG_VERYHIGH, "Shared memory %s is now at count %u", baseName_.c_str(), amount_);
  }
}

void IPC::sharedServer::finishEach() {
  if (!hasCounter_) return;
  for (int pass = 0; pass < 11; ++pass) {
    parseEach(&askToFinish, nullptr);
    Util::wait(250);
    if (amount_ < 2) break;
  }
}

char* IPC::sharedServer::slotAt(unsigned int index) {
  const unsigned int step = stride();
  for (sharedPage& page : pages_) {
    if (!page || page.len == 0) {
      DIAG_MSG(DIAG_FAIL, "Something went terribly wrong?");
      return nullptr;
    }
    const uint64_t slots = page.len / step;
    if (index < slots) return page.mapped + (uint64_t)index * step;
    index -= (unsigned int)slots;
  }
  return nullptr;
}

bool IPC::sharedServer::slotInUse(const char* slot) const {
  if (hasCounter_) return loadByte(slot) != 0;
  return firstNonZero(slot, slot + payLen_) != slot + payLen_;
}

bool IPC::sharedServer::isInUse(unsigned int index) {
  const char* slot = slotAt(index);
  return slot && slotInUse(slot);
}

char* IPC::sharedServer::getIndex(unsigned int index) {
  char* slot = slotAt(index);
  if (!slot || !slotInUse(slot)) return nullptr;
  return hasCounter_ ? slot + 1 : slot;
}

void IPC::sharedServer::abandon() {
  if (pages_.empty()) return;
  DIAG_MSG(DIAG_VERYHIGH, "Abandoning %llu memory pages, leaving them behind on purpose",
           (unsigned long long)pages_.size());
  for (sharedPage& page : pages_) page.master = false;
}

// ---------------------------------------------------------------- IPC::sharedClient

IPC::sharedClient::sharedClient() {}

IPC::sharedClient::sharedClient(const std::string& name, int len, bool withCounter)
    : payLen_(len), hasCounter_(withCounter) {
  if (name.empty()) return;
  baseName_ = "/" + name;
  if (!validLength(len, withCounter)) {
    DIAG_MSG(DIAG_FAIL, "Invalid payload length %d for %s", len, name.c_str());
    return;
  }
  mySemaphore_.open(baseName_.c_str(), O_RDWR, 0, 0);
  if (!mySemaphore_) {
    DIAG_MSG(DIAG_FAIL, "Creating semaphore %s failed: %s", baseName_.c_str(), strerror(errno));
    return;
  }
  const unsigned int step = withCounter ? (unsigned int)len + 1 : (unsigned int)len;
  for (;;) {
    for (size_t n = 0; n < maxPages; ++n) {
      myPage_.init(name + (char)('A' + n), 0, false, false);
      if (!myPage_) break;
      const size_t slots = (size_t)(myPage_.len / step);
      for (size_t k = 0; k < slots; ++k) {
        char* slot = myPage_.mapped + k * step;
        const bool looksFree =
            withCounter ? loadByte(slot) == 0 : firstNonZero(slot, slot + len) == slot + len;
        if (!looksFree) continue;
        semGuard guard(&mySemaphore_);
        const bool isFree =
            withCounter ? loadByte(slot) == 0 : firstNonZero(slot, slot + len) == slot + len;
        if (!isFree) continue;
        offset_ = (int)(k * step);
        if (withCounter) {
          // The id goes in first, so that a server never sees the slot in
          // use without its owner.
          const int32_t pid = (int32_t)getpid();
          memcpy(slot + 1 + len - 4, &pid, sizeof(pid));
          __atomic_store_n(slot, (char)1, __ATOMIC_RELEASE);
        }
        DIAG_MSG(DIAG_HIGH, "sharedClient received ID %d", (int)k);
        return;
      }
    }
    myPage_.close();
    Util::wait(500);
  }
}

IPC::sharedClient::sharedClient(const sharedClient& rhs) { copyFrom(rhs, false); }

IPC::sharedClient& IPC::sharedClient::operator=(const sharedClient& rhs) {
  if (this != &rhs) copyFrom(rhs, true);
  return *this;
}

IPC::sharedClient::~sharedClient() {
  mySemaphore_.close();
  myPage_.close();
}

void IPC::sharedClient::copyFrom(const sharedClient& rhs, bool assigning) {
  mySemaphore_.close();
  myPage_.close();
  offset_ = -1;
  countAsViewer_ = rhs.countAsViewer_;
  baseName_ = rhs.baseName_;
  payLen_ = rhs.payLen_;
  hasCounter_ = rhs.hasCounter_;
  if (baseName_.empty()) return;
  mySemaphore_.open(baseName_.c_str(), O_RDWR, 0, 0);
  if (!mySemaphore_) {
    if (assigning) {
      DIAG_MSG(DIAG_FAIL, "Creating copy of semaphore %s failed: %s", baseName_.c_str(),
               strerror(errno));
    } else {
      DIAG_MSG(DIAG_FAIL, "Creating semaphore failed: %s", strerror(errno));
    }
    return;
  }
  if (!rhs.holdsSlot()) return;
  myPage_.init(rhs.myPage_.name, (unsigned int)rhs.myPage_.len, rhs.myPage_.master, true);
  if (myPage_) offset_ = rhs.offset_;
}

bool IPC::sharedClient::holdsSlot() const {
  return myPage_ && offset_ >= 0 &&
         (uint64_t)offset_ + (hasCounter_ ? 1u : 0u) + (unsigned int)payLen_ <= myPage_.len;
}

void IPC::sharedClient::write(const char* data, int len) {
  if (hasCounter_) keepAlive();
  char* payload = getData();
  if (!payload || !data || len <= 0) return;
  memcpy(payload, data, (size_t)(len < payLen_ ? len : payLen_));
}

void IPC::sharedClient::finish() {
  if (!holdsSlot()) return;
  if (hasCounter_) {
    char* slot = myPage_.mapped + offset_;
    {
      semGuard guard(&mySemaphore_);
      // A slot the server freed already may belong to someone else by now.
      if (loadByte(slot))
        storeByte(slot, (unsigned char)(countAsViewer_ ? (countBit | timedOut) : timedOut));
    }
    DIAG_MSG(DIAG_HIGH, "sharedClient finished ID %d", offset_ / (payLen_ + 1));
  } else {
    DIAG_MSG(DIAG_WARN, "Trying to time-out an element without counters");
  }
  myPage_.close();
  offset_ = -1;
}

void IPC::sharedClient::keepAlive() {
  if (!hasCounter_) {
    DIAG_MSG(DIAG_WARN, "Trying to keep-alive an element without counters");
    return;
  }
  if (isAlive()) storeByte(myPage_.mapped + offset_, countAsViewer_ ? (countBit | 1) : 1);
}

bool IPC::sharedClient::isAlive() const {
  if (!holdsSlot()) return false;
  if (!hasCounter_) return true;
  // A freed slot is no longer ours: refreshing it would take it back
  // behind the lock's back.
  const unsigned char byte = loadByte(myPage_.mapped + offset_);
  return byte != 0 && (byte & 0x7f) < askFinish;
}

char* IPC::sharedClient::getData() const {
  if (!holdsSlot()) return nullptr;
  return myPage_.mapped + offset_ + (hasCounter_ ? 1 : 0);
}

unsigned int IPC::sharedClient::getCounter() const {
  if (!hasCounter_) return 4294967295u;
  if (!holdsSlot()) return 0;
  return loadByte(myPage_.mapped + offset_);
}
