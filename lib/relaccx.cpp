#include "relaccx.h"
