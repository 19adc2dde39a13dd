// Everything the library offers, in one include.
#ifndef VORN_VORN_H
#define VORN_VORN_H
#include "amf.h"
#include "amf3.h"
#include "analysers.h"
#include "bit.h"
#include "config.h"
#include "diag.h"
#include "folders.h"
#include "http.h"
#include "json.h"
#include "procs.h"
#include "qxsc.h"
#include "qxscfile.h"
#include "qxscmeta.h"
#include "relaccx.h"
#include "shm.h"
#include "slots.h"
#include "socket.h"
#include "stream.h"
#include "tthread.h"
#include "udp.h"
#endif  // VORN_VORN_H
