#include <gtest/gtest.h>
#include "vn/sec_mal.h"
TEST(Mal, Builds) { SUCCEED(); }
