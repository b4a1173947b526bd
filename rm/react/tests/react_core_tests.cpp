#include <gtest/gtest.h>

#include "vn/react_core.h"

TEST(ReactMessages, Numbers) { EXPECT_STREQ(react::msgText(85), "Monitoring of condition %1$s is started successfully.\n"); }
