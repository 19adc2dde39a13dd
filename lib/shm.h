// Named locks, shared pages and file-backed pages.
#ifndef VORN_SHM_H
#define VORN_SHM_H

#endif  // VORN_SHM_H
