#include "amf.h"
