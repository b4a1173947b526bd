// The manager's catalogue, its error records and its trace texts.
#include <cstdarg>
#include <cstdio>

#include "privrm.h"
#include "vn/cu_msg.h"

const char* cu_mesgtbl_PrivRM_set[] = {
    "Reserved: DO NOT USE!",
    "2667-001 Class name %s is not recognized by this resource manager.\n",
    "2667-002 Could not initialize control point for class %s.\n",
    "2667-003 Error calculating CheckSum.\n",
    "2667-004 Check sum mismatch. Command not invoked.\n",
    "2667-005 Input to the RunRootCommand action is not valid.\n",
    "2667-006 The Command Path is empty or contains control characters.\n",
    "2667-007 Cannot delete a Locked Resource.\n",
    "2667-008 One or more of the input arguments is invalid.\n",
    "2667-009 The Lock attribute must be 0(UNLOCK) or 1(LOCK).\n",
    "2667-010 The ControlFlags attribute must be 0, 1, 2 or 3.\n",
    "2667-011 Input to GetCommandHistory class action can be 0\n(Clears history list) or a number not greater "
    "than 1000.\n",
    "This subsystem is defined by PrivRM for recording significant event information.\n",
    "The LP command %1$s was invoked successfully.\n",
    "Command",
    "Command invoked.\n",
    "2667-012 FilterScript invocation resulted in error with return code %1$d.\n",
    "2667-013 The CommandPath is empty or contains control characters.\n",
    "2667-014 The RunCmdName is empty or contains control characters.\n",
    "2667-015 Input to GetCommandHistory class action can be 0(Clears history list) or a number not greater "
    "than 1000.\n",
    "::%1$s::%2$s::%3$s::%4$s::%5$s::%6$d::%7$s::%8$s::\n",
    "Command Name",
    "Command name without path and arguments.\n",
    "Security Mechanism",
    "Security Mechanism used for authentication. Example: hba.\n",
    "User ID",
    "ID of the user who invoked the command. Example: root@NODEID.\n",
    "Mapped ID",
    "Mapped ID. Example: root\n",
    "Return Code",
    "Return code with which the command exitted.\n",
    "Std Error",
    "StdErr from running the command, if any.\n",
    "Node Name",
    "NodeName where the command is run.\n",
};
const char* cu_badid_PrivRM_set = "Bad message id for message set PrivRM_set";

namespace privrm {

const char* message_text(int entry) {
  // Entry 0 is a placeholder, never a message.
  if (entry <= 0) return cu_badid_PrivRM_set;
  return cu_mesgtbl_text_1(cu_mesgtbl_PrivRM_set, sizeof cu_mesgtbl_PrivRM_set / sizeof(char*), entry,
                           cu_badid_PrivRM_set);
}

void privrmerr_trace(const char* function, const cu_error_t* e) {
  if (pTrace && e && pTrace->getLevel(0) > 0) pTrace->recordError(0, function, __LINE__, __FILE__, e);
}

cu_error_t* pkg_error(uint32_t errorId, int entry, const char* function, const char* ffdcId, ...) {
  const char* text = message_text(entry);
  cu_error_t* e = nullptr;
  va_list ap;
  va_start(ap, ffdcId);
  if (cu_vpkg_error_1(&e, int32_t(errorId), ffdcId, kCatalog, 1, entry, text, ap) != 0)
    cu_pkg_error_1(&e, int32_t(errorId), ffdcId, kCatalog, 1, entry, text);
  va_end(ap);
  privrmerr_trace(function, e);
  return e;
}

void privrminfo_trace(const char* fmt, ...) {
  if (!pTrace || pTrace->getLevel(1) <= 0) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  pTrace->recordString(1, 1, 0x100, "%s", buf);
}

bool containsCtrlChars(const char* s) {
  if (!s) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
    if (*p == ' ' || (*p >= 0x09 && *p <= 0x0d) || *p < 0x20 || *p == 0x7f) return true;
  return false;
}

std::vector<std::string> newestFirst(const std::vector<std::string>& all, uint32_t n) {
  if (n >= all.size()) return all;
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(all[all.size() - 1 - i]);
  return out;
}

}  // namespace privrm
