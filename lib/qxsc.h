// QXSC container packets and the in-place QXMI scanner.
#ifndef VORN_QXSC_H
#define VORN_QXSC_H

#endif  // VORN_QXSC_H
