#include <gtest/gtest.h>
#include "vn/sec_idm.h"
TEST(Idm, Builds) { SUCCEED(); }
