// The manager's catalogue, its errors, the checks on names and users, and its control point.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "gauge_rm.h"
#include "vn/cu_msg.h"
#include "vn/rm_frame.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

vorn_base::CTraceComponent* pTrace = nullptr;

namespace gauge {

const char* const cu_mesgtbl_GaugeRM_set[48] = {
    "Reserved: DO NOT USE!",
    "2633-000 Attribute identifier is not valid.\n",
    "2633-001 Attribute \"%1$s\" cannot be specified when defining a new resource.\n",
    "2633-002 The Resource Handle specified does not exist.\n",
    "2633-003 Attribute \"%1$s\" is read-only and cannot be set.\n",
    "2633-004 Attribute \"%1$s\" appears in request more than once.\n",
    "2633-005 The value specified for attribute \"%1$s\" has the wrong data type.\n",
    "2633-006 Resource class name \"%1$s\" is not recognized by this resource manager.\n",
    "2633-007 The control point for resource class \"%1$s\" cannot be initialized.\n",
    "2633-008 Attribute \"%1$s\" must be specified when a new resource is defined.\n",
    "2633-009 Command for sensor %1$s returned exit code %2$d.\n",
    "2633-010 Sensor name cannot contain control characters.\n",
    "2633-011 Sensor name must contain at least one printable character.\n",
    "2633-012 Sensor name \"%1$s\" is already defined.\n",
    "2633-013 The sensor command is empty or contains control characters.\n",
    "2633-014 The ErrorExitValue attribute must be 1(NONE), 2(Non-Zero) or 3(Zero).\n",
    "2633-015 The sensor refresh interval must be at least 10 seconds.\n",
    "2633-016 The user name specified for running the sensor command is not valid, errno=%1$d.\n",
    "2633-017 Dynamic attribute name \"%1$s\" does not exist.\n",
    "2633-018 The value specified for dynamic attribute \"%1$s\" does not have the correct data type.\n",
    "2633-019 A value for dynamic attribute name \"%1$s\" is missing.\n",
    "2633-020 The options parameter must be specified for the UpdateValues action.\n",
    "2633-021 The ErrorExitValue attribute must be 0(NONE), 1(Non-Zero) or 2(Zero).\n",
    "2633-022 Action identifier %1$d is not valid for class \"%2$s\".\n",
    "2633-023 Input to the \"%1$s\" action is NULL, while this action requires input.\n",
    "2633-024 Input to the \"%1$s\" action has %2$d elements, while this action requires %3$d elements.\n",
    "2633-025 Data type of %1$d element(\"%2$s\") of input to the \"%3$s\" action does not  match the required "
    "type(%4$d).\n",
    "2633-026 Data type of %1$d-th element(\"%2$s\") of input to the \"%3$s\" action is pointer, but input is NULL.\n",
    "2633-027 The empty string is not allowed for \"String\" field in action \"SetValue\" when \"FieldIndicator\" "
    "specifies to update value of \"String\".\n",
    "2633-028 The sensor refresh interval must be at least 10 seconds or 0.\n",
    "2633-029 The value for ControlFlags must be between 0 and %d.\n",
    "2633-030 Either attribute UserName must be specified or username guest must exist.",
    "2633-031 The user name \"%1$s\" specified for running the sensor command is not valid, errno=%2$d.\n",
    "This subsystem is defined by GaugeRM for recording error while sensor command is running\n",
    "The Command %1$s in Sensor %2$s exits with error %3$d. \n",
    "The Command %1$s in Sensor %2$s execution fails. \n",
    "Command",
    "Specifies a command defined in Sensor",
    "Exit Code",
    "Exit Code from Command",
    "Name",
    "Sensor Name",
    "Standard Out",
    "Standard Out Message ",
    "Standard Error",
    "Standard Error Message ",
    "Error Message",
    "Error Message ",
};
const char* const cu_badid_GaugeRM_set = "Bad message id for message set GaugeRM_set";

void trace_error(const char* function, const cu_error_t* e) {
  if (pTrace && e) pTrace->recordError(0, function, __LINE__, __FILE__, e);
}

cu_error_t* pkg_error(uint32_t errorId, int entry, const char* function, ...) {
  const char* text = cu_mesgtbl_text_1(cu_mesgtbl_GaugeRM_set, 48, entry, cu_badid_GaugeRM_set);
  cu_error_t* e = nullptr;
  va_list ap;
  va_start(ap, function);
  if (cu_vpkg_error_1(&e, int32_t(errorId), nullptr, kCatalog, kMsgSet, entry, text, ap) != 0)
    cu_pkg_error_1(&e, int32_t(errorId), nullptr, kCatalog, kMsgSet, entry, text);
  va_end(ap);
  trace_error(function, e);
  return e;
}

uint32_t run_limit(uint32_t refreshInterval) {
  // A run may take its interval (the next one is due then), 60 s without one, never above 300 s.
  if (refreshInterval == 0) return 60;
  return refreshInterval > 300 ? 300 : refreshInterval;
}

bool containsCtrlChars(const char* s) {
  for (; s && *s; ++s)
    if (iscntrl(static_cast<unsigned char>(*s))) return true;
  return false;
}

bool isBlank(const char* s) {
  for (; s && *s; ++s)
    if (isprint(static_cast<unsigned char>(*s))) return false;
  return true;
}

namespace {
int lookup(const char* name, passwd& pw, std::vector<char>& buf) {
  long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.assign(sz > 0 ? size_t(sz) : 16384, 0);
  passwd* res = nullptr;
  int rc;
  do rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &res);
  while (rc == EINTR);
  if (rc) return rc;
  return res ? 0 : ENOENT;
}
}  // namespace

int validateUserName(const char* name) {
  passwd pw;
  std::vector<char> buf;
  return lookup(name ? name : "", pw, buf);
}

// ---- The daemon's settings for the shared frame --------------------------------------------

namespace {
const tr_category_description_t kTraceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
const vn_rmframe::ClassEntry kResourceClasses[] = {{kClassName, initSensor, nullptr}};
}  // namespace

// More than one callback thread: a sensor's command that runs long (a query or the start of
// monitoring that runs it) holds only its own thread and its own sensor, never the class.
constexpr int kCallbackThreads = 4;

const vn_rmframe::DaemonSettings kSettings = {
    kRmName, 2, "_GRD", kTraceCategories, 2, 0x40000, 0x500000, "*:Errors=255,_RMF:Info=2,_GRD:Info=1", "*:*=255",
    kResourceClasses, 1, kCallbackThreads, kCatalog, {7, cu_mesgtbl_GaugeRM_set[7]}, {8, cu_mesgtbl_GaugeRM_set[8]}, true, &pTrace};

RMRccp* initSensor(const char* className, rm_object_type t, RMVuva* v) { return new SensorRccp(className, t, v); }

}  // namespace gauge
