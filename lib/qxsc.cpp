#include "qxsc.h"
