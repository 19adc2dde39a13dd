#include "analysers.h"
