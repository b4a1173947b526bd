#include <gtest/gtest.h>
TEST(Acl, Placeholder) {}
