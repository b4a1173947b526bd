// The manager's catalogue, its errors and its control point.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vn/cu_msg.h"
#include "volume_rm.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

// Null until main creates the component, which is why trace_error tests it.
vorn_base::CTraceComponent* pTrace = nullptr;

// Looked up by position: index 10 holds 2637-009. Removing or inserting an entry would shift every
// later message, and a comma between the two halves of 2637-002 would do the same.
const char* cu_mesgtbl_VolumeRM_set[] = {
    "Reserved: DO NOT USE!",
    "2637-000 Attribute identifier is not valid.\n",
    "2637-001 Error from registry call %s, rc=%d.\n",
    "2637-002 Attribute \"%s\" cannot be specified as part of the definition of a new resource but is otherwise "
    "valid.\n",
    "2637-003 Resource handle specified does not exist.\n",
    "2637-004 Error %1$d returned from registry function %2$s.\n",
    "2637-005 Attribute \"%1$s\" is read-only and cannot be set.\n",
    "2637-006 Attribute \"%1$s\" appears in request more than once.\n",
    "2637-007 The value specified for attribute \"%1$s\" has the wrong data type.\n",
    "2637-008 Resource class name \"%1$s\" is not recognized by this resource manager.\n",
    "2637-009 The control point for resource class \"%1$s\" cannot not be initialized.\n",
    "2637-010 The control point for the target resource cannot not be initialized.\n",
    "2637-011 An unexpected exception %1$s was caught with error code %2$d.\n",
    "2637-012 An unexpected exception %1$s was caught.\n",
    "2637-013 Attribute \"%1$s\" must be specified when a new resource is defined.\n",
    "2637-014 The values for the NodeList attribute must be less than or equal to 4096.\n",
    "2637-015 The value for the ManualMode attribute must be 0 or 1.\n",
    "2637-016 Action identifier %1$d is invalid for class \"%2$s\".\n",
    "2637-017 No such file or directory.\n",
    "2637-018 Resource busy.\n",
    "2637-019 Not a Directory.\n",
    "2637-020 Invalid argument.\n",
    "2637-021 Read only file system.\n",
    "2637-022 A file system can not be forced to offline state.\n",
};
const char* cu_badid_VolumeRM_set = "Bad message id for message set VolumeRM_set";

namespace volume {

// Does nothing without a component or an error, so callers need not test either. The record stays
// with the caller.
void trace_error(const char* function, const cu_error_t* e) {
  if (pTrace && e) pTrace->recordError(0, function, __LINE__, __FILE__, e);
}

// The inserts after extra must match the message's format in type and order, as nothing checks
// them at compile time; extra itself only anchors va_start.
cu_error_t* pkg_error(uint32_t errorId, int msgNum, const char* function, const char* extra, ...) {
  const char* text = cu_mesgtbl_text_1(cu_mesgtbl_VolumeRM_set, sizeof cu_mesgtbl_VolumeRM_set / sizeof(char*), msgNum,
                                       cu_badid_VolumeRM_set);
  cu_error_t* e = nullptr;
  va_list ap;
  va_start(ap, extra);
  // If packaging with the inserts fails, the bare text is packaged so that the caller can still
  // get a record.
  if (cu_vpkg_error_1(&e, int32_t(errorId), nullptr, kCatalog, kMsgSet, msgNum, text, ap) != 0)
    cu_pkg_error_1(&e, int32_t(errorId), nullptr, kCatalog, kMsgSet, msgNum, text);
  va_end(ap);
  trace_error(function, e);
  return e;
}

VolumeRMVuva::VolumeRMVuva(const char* name, unsigned n) : RMVuva(name, int(n), nullptr, 0, 1) {
  pItsTree = new RMTree("/var/vn/IW/registry/local_tree");
}

VolumeRMVuva::~VolumeRMVuva() { cleanup(); }

void VolumeRMVuva::cleanup() {
  // The base cleans up while the tree still exists, since the class takes its tables from it.
  RMVuva::cleanup();
  delete pItsTree;
  // Cleared so that the destructor does not delete the tree again after an explicit cleanup.
  pItsTree = nullptr;
}

// Gives either a new control point, leaving *err alone, or null with *err set; a null className
// counts as an unknown class.
RMRccp* VolumeRMVuva::createRCCP(const char* className, cu_error_t** err) {
  if (className && strcmp(className, kClassName) == 0) {
    try {
      return new FileSystemRccp(className, RM_OBJECT_BASIC, this);
    } catch (const std::exception& e) {
      cu_error_t* why = RMMapExceptionToError(e);
      trace_error("createRCCP", why);
      // The mapped cause goes to the trace only and is released here; the caller receives the
      // general message 10 instead.
      cu_rel_error_1(why);
      *err = pkg_error(RM_EINTERNAL, 10, "createRCCP", nullptr, className);
      return nullptr;
    }
  }
  *err = pkg_error(RM_ENOCLASS, 9, "createRCCP", nullptr, className ? className : "");
  return nullptr;
}

void VolumeRMVuva::asyncError(int level, uint32_t, const cu_error_t* err) {
  trace_error("asyncError", err);
  // _exit ends the process at once with status 4, without destructors or exit handlers.
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(4);
}

}  // namespace volume

