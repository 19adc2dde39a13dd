#include "bit.h"

#include <stdio.h>
#include <time.h>

long long Util::epoch() { return (long long)time(nullptr); }

long long Util::getMS() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

long long Util::getMicros() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

long long Util::getMicros(unsigned long long previous) {
  return getMicros() - (long long)previous;
}

long long Util::bootSecs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec;
}

long long Util::bootMS() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

long long Util::getNTP() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  // 2208988800 s separate 1900 from 1970. The fraction factor is the
  // rounded 4.2949 that peers expect, not the exact 2^32/10^9.
  long long whole = (long long)(((unsigned long long)t.tv_sec + 2208988800ull) << 32);
  return (long long)((double)whole + (double)t.tv_nsec * 4.2949);
}

std::string Util::getUTCString(long long epochSeconds) {
  time_t when = epochSeconds ? (time_t)epochSeconds : time(nullptr);
  struct tm parts;
  if (!gmtime_r(&when, &parts)) return std::string();
  // Large enough for any year gmtime can yield, so nothing is cut short.
  char buf[64];
  snprintf(buf, sizeof(buf), "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buf;
}

void Util::sleep(int ms) {
  if (ms < 0) return;
  if (ms > 100000) ms = 100000;
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (long)(ms % 1000) * 1000000;
  nanosleep(&t, nullptr);
}

void Util::wait(int ms) {
  if (ms < 0) return;
  if (ms > 600000) ms = 600000;
  long long start = getMS();
  long long now = start;
  while (start + ms > now) {
    // A clock set back by weeks leaves more than an int can hold; sleep
    // caps each call at 100 s anyway, so cap here rather than let the
    // cast turn negative and spin.
    long long left = start + ms - now;
    sleep(left > 100000 ? 100000 : (int)left);
    now = getMS();
  }
}
