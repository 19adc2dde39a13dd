/*
 * Checks the big-endian readers and writers, the time conversions, and the clocks and pauses. Byte
 * tests compare against literal bytes or read back what was written. Clock tests take readings
 * around a call and allow for a tick in between, while pause tests measure elapsed milliseconds.
 */
#include "bit.h"

#include <sys/time.h>
#include <time.h>

#include <random>

#include "test_util.h"

// Bytes with the top bit set would turn negative if a reader widened them as signed char.
TEST(Bit, ReadersAreUnsigned) {
  const char ff[] = "\xFF\xFF\xFF\xFF";
  EXPECT_EQ(Bit::btohl(ff), 4294967295ul);
  EXPECT_EQ(Bit::btoh24(ff), 16777215ul);
  EXPECT_EQ(Bit::btohs("\x80\x00"), 32768);
  EXPECT_EQ(Bit::btohll("\x80\0\0\0\0\0\0\x01"), 0x8000000000000001ull);
}

// Bits above the written width are dropped: 0x1234567 in 24 bits becomes 23 45 67.
TEST(Bit, WritersKeepLowBits) {
  char buf[8] = {};
  Bit::htob24(buf, 0x1234567);
  EXPECT_EQ(std::string(buf, 3), "\x23\x45\x67");
  Bit::htobl(buf, 0x1AABBCCDDul);
  EXPECT_EQ(std::string(buf, 4), "\xAA\xBB\xCC\xDD");
  Bit::htobs(buf, 0xBEEF);
  EXPECT_EQ(std::string(buf, 2), "\xBE\xEF");
}

TEST(Bit, RoundTripsAtUnalignedPositions) {
  std::mt19937_64 rng(7);
  char buf[16];
  for (int i = 0; i < 1000; ++i) {
    uint64_t v = rng();
    // Offsets run from 1 to 7, so the last byte written is buf[14]. The fixed seed repeats the
    // same values on each run.
    Bit::htobll(buf + 1 + i % 7, v);
    EXPECT_EQ(Bit::btohll(buf + 1 + i % 7), v);
    EXPECT_EQ((unsigned char)buf[1 + i % 7], v >> 56);
  }
}

TEST(Clock, UTCString) {
  EXPECT_EQ(Util::getUTCString(86400), "1970-01-02T00:00:00");
  EXPECT_EQ(Util::getUTCString(951782400), "2000-02-29T00:00:00");
  long long before = Util::epoch();
  std::string now = Util::getUTCString(0);
  long long after = Util::epoch();
  EXPECT_EQ(now.size(), 19u);
  // A second boundary may pass between the calls.
  EXPECT_TRUE(now == Util::getUTCString(before) || now == Util::getUTCString(after)) << now;
}

TEST(Clock, NTPCarriesSecondsSince1900) {
  long long before = Util::epoch();
  unsigned long long ntp = (unsigned long long)Util::getNTP();
  // The upper 32 bits hold whole seconds; 2208988800 is the distance from 1900 to 1970.
  long long secs = (long long)(ntp >> 32) - 2208988800ll;
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, before + 1);
}

TEST(Clock, ClocksAgree) {
  long long ms = Util::getMS(), us = Util::getMicros(), s = Util::epoch();
  EXPECT_NEAR(ms / 1000, s, 1);
  EXPECT_NEAR(us / 1000, ms, 50);
  EXPECT_GE(Util::getMicros((unsigned long long)us), 0);
  EXPECT_GE(Util::bootSecs(), 0);
}

TEST(Clock, SleepAndWait) {
  long long t0 = Util::getMS();
  Util::sleep(-5);
  Util::wait(-5);
  Util::wait(0);
  EXPECT_LT(Util::getMS() - t0, 20);
  t0 = Util::getMS();
  Util::wait(120);
  EXPECT_GE(Util::getMS() - t0, 120);
  t0 = Util::getMS();
  Util::sleep(50);
  // One millisecond of slack covers rounding in the clock readings.
  EXPECT_GE(Util::getMS() - t0, 49);
}

namespace {
void onAlarm(int) {}
}  // namespace

TEST(Clock, WaitSurvivesSignals) {
  struct sigaction sa = {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: nanosleep returns early
  sigaction(SIGALRM, &sa, nullptr);
  // Fires every 20 ms, so a wait of 200 ms is interrupted several times and must resume for the
  // remainder.
  struct itimerval every = {{0, 20000}, {0, 20000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  long long t0 = Util::getMS();
  Util::wait(200);
  long long waited = Util::getMS() - t0;
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_GE(waited, 200);
}
