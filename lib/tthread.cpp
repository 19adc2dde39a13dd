#include "tthread.h"
