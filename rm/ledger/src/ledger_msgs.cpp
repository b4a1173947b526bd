// The built-in texts of "ZRQ.LedgerRM.cat", set 1.
#include "vn/ledger_msgs.h"

#include <cstdarg>

namespace ledger {

// Holds the message table of this manager and turns an entry of it into an error object. A caller
// of ledgerErr passes an error id, a table index and the values for the text's inserts; the object
// it gets back is the caller's to release. The trace pointer starts null, and the frame settings
// carry its address.
vorn_base::CTraceComponent* pTrace = nullptr;

// Entries are chosen by index, not by the number printed in the text. The printed numbers have
// gaps, so the two drift apart: index 4 prints 2639-003, index 5 prints 2639-005 and index 23
// prints 2639-027. Inserting or moving a line changes the meaning of each ledgerErr call that uses
// a later index.
const char* const cu_mesgtbl_LedgerRM_set[kLedgerMsgs] = {
    "Reserved: DO NOT USE!",
    "2639-000 Attribute identifier is not valid.\n",
    "2639-001 Error from registry call %1$s, rc=%2$d.\n",
    "2639-002 Attribute \"%1$s\" cannot be specified when defining a new resource.\n",
    "2639-003 The Resource Handle specified does not exist.\n",
    "2639-005 Attribute \"%1$s\" is read-only and cannot be set.\n",
    "2639-006 Attribute \"%1$s\" appears in request more than once.\n",
    "2639-007 The value specified for attribute \"%1$s\" has the wrong data type.\n",
    "2639-008 Resource class name %1$s is not recognized by this resource manager.\n",
    "2639-009 The control point for resource class \"%1$s\" could not be initialized.\n",
    "2639-010 The control point for the target resource cannot not be initialized.\n",
    "2639-013 Attribute \"%1$s\" must be specified when a new resource is defined.\n",
    "2639-016 Action identifier %1$d is not valid for class \"%2$s\".\n",
    "2639-017 The number of elements in template field definition is not correct.\n",
    "2639-018 The data type of an element of a field definition is not valid.\n",
    "2639-019 Unknown subsystem name \"%1$s\" specified in template definition.\n",
    "2639-020 The name of a template field %1$d is either empty or contains characters which are not valid.\n",
    "2639-021 The data type of field \"%1$s\" is not valid.\n",
    "2639-022 The properties for field \"%1$s\" are not valid.\n",
    "2639-023 Field name \"%1$s\" has characteristics which are not consistent with uses in other templates.\n",
    "2639-024 The specified subsystem name is either empty or contains characters that are not valid.\n",
    "2639-025 The specified catalog name is either empty or contains characters that are not valid.\n",
    "2639-026 The subsystem \"%1$s\" cannot be deleted until all of its templates are deleted.\n",
    "2639-027 The specified template id is larger than the maximum of 65535.\n",
    "2639-028 The specified template id is already defined.\n",
    "2639-029 Subsystem name \"%1$s\" is already defined.\n",
    "2639-030 Incorrect number of fields in record for subsystem \"%1$s\".\n",
    "2639-031 The data type of a common field within an audit log record for subsystem \"%1$s\" is not correct.\n",
    "2639-032 Template id %1$d of subsystem \"%2$s\" is not defined.\n",
    "2639-033 Wrong data type in record field %1$d of template id %2$d for subsystem \"%3$s\".\n",
    "2639-034 There is no room in the Audit Log file to contain the new record.\n",
    "2639-035 The number of parameters passed to the retrieve records request is not valid.\n",
    "2639-036 The data type of one or more parameters on the retrieve records request is not valid.\n",
    "2639-037 The value of the detail parameter in a request to retrieve records from the audit log is not 0 or 1.\n",
    "2639-038 The number of parameters passed to the delete records request is not valid. It must be one.\n",
    "2639-039 The data type of one or more parameters for the delete records request is not valid.\n",
    "2639-040 The format string for the template is missing.\n",
    "2639-041 The format string for the template contains substitution specifiers which are not valid.\n",
};

// The variable arguments must match the inserts of the chosen text in number, order and type, as
// nothing here checks them: entry 12 takes an int and then a string, entry 24 takes none.
cu_error_t* ledgerErr(uint32_t id, int entry, ...) {
  // An index outside the table falls back to the text of entry 0 instead of reading past the
  // array; the entry number itself is still passed on unchanged.
  const char* text = entry >= 0 && entry < kLedgerMsgs ? cu_mesgtbl_LedgerRM_set[entry] : cu_mesgtbl_LedgerRM_set[0];
  cu_error_t* e = nullptr;
  va_list ap;
  va_start(ap, entry);
  // The argument list is consumed here, so it cannot be read again before va_end.
  cu_vpkg_error_1(&e, int32_t(id), nullptr, kLedgerCat, 1, entry, text, ap);
  va_end(ap);
  return e;
}

}  // namespace ledger
