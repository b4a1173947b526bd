// Tables of command runs: the arguments, and the output, errors and exit code they must give.
#ifndef VQCLI_TESTS_CASES_H
#define VQCLI_TESTS_CASES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model.h"

struct Case {
  const char *what;
  std::vector<std::string> args;
  std::string out, err;
  int rc;
};

template <size_t N>
void expect_all(const char *prog, const Case (&cases)[N]) {
  for (const Case &c : cases) {
    model::Run r = model::run(prog, c.args);
    EXPECT_EQ(r.out, c.out) << prog << ": " << c.what;
    EXPECT_EQ(r.err, c.err) << prog << ": " << c.what;
    EXPECT_EQ(r.rc, c.rc) << prog << ": " << c.what;
  }
}

#endif
