// Threads, non-recursive mutexes and their scope guard.
#ifndef VORN_TTHREAD_H
#define VORN_TTHREAD_H

#endif  // VORN_TTHREAD_H
