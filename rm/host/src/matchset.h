// Which match-set selections of ZRQ.Program the class serves itself: the eight shapes that
// compare ProgramName (and perhaps Filter) with one string each, optionally with Variety and
// NodeIDs constraints. The selection goes only to the expression library.
#ifndef MACHRM_MATCHSET_H
#define MACHRM_MATCHSET_H

#include <cstdint>
#include <string>

#include "vn/cu_expr.h"

namespace machrm {

class MatchSetShapes {
 public:
  MatchSetShapes();  // throws std::runtime_error when a pattern does not compile
  ~MatchSetShapes();
  MatchSetShapes(const MatchSetShapes&) = delete;
  MatchSetShapes& operator=(const MatchSetShapes&) = delete;

  enum Result { NOT_SERVED = 0, SERVED = 1, FAILED = 2 };
  // SERVED with the program name and the filter text (empty without a Filter comparison);
  // NOT_SERVED for the framework's default; FAILED with the failing call and its code.
  Result recognise(const char* selection, std::string& program, std::string& filter, const char** call, int* rc) const;

 private:
  struct Pattern {
    uint32_t mask;
    cu_expr_t* expr;
  };
  Pattern pats_[8];
};

// The Name of an implicitly defined resource: ProgramName == 'sshd' && Filter == '...'.
std::string matchSetName(const std::string& program, const std::string& filter);

}  // namespace machrm

#endif
