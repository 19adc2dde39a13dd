// Structured record pages: a header, typed named fields and a ring of records.
#ifndef VORN_RELACCX_H
#define VORN_RELACCX_H

#endif  // VORN_RELACCX_H
