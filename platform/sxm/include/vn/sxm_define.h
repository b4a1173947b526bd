// Definitions of subsystems by the commands that install them (vntpvsctrl, vngpvsctrl): asked of
// the controller master of the run root, as sxmctl add and remove ask.
#ifndef VN_SXM_DEFINE_H
#define VN_SXM_DEFINE_H

#include <string>

#include "vn/sxm_table.h"

namespace vn::sxm {

// A failed step: what was asked ("cannot define NAME", ...), the result and the master's words
// (its message, else the result's fixed text).
struct DefineFailure {
  std::string what;
  int rc = 0;
  std::string msg;
};

// Defines `d` in place of any definition of that name. False with *f on failure.
bool define_replacing(const Def& d, DefineFailure* f);
// Removes the definition `name`; one that is not there counts as removed when `absent_ok`.
bool remove_definition(const std::string& name, bool absent_ok, DefineFailure* f);
// The program `name` installed beside the running one ("/usr/sbin/vorn/bin/NAME" when that
// cannot be told).
std::string program_beside_self(const std::string& name);

}  // namespace vn::sxm

#endif
