#include "shm.h"
