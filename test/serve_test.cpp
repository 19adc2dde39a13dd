#include "config.h"
#include "test_util.h"
TEST(Serve, Placeholder) {}
