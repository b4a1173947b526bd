// ZRQ.LedgerRMd's messages: catalogue "ZRQ.LedgerRM.cat", set 1, number = entry, with the
// built-in texts used when the catalogue is not installed.
#pragma once

#include <cstdint>

#include "vn/cu_error.h"
#include "vn/tr_component.h"
#include "vn/vorn_base.h"

namespace ledger {

constexpr const char* kLedgerCat = "ZRQ.LedgerRM.cat";
constexpr int kLedgerMsgs = 38;
extern const char* const cu_mesgtbl_LedgerRM_set[kLedgerMsgs];

// The daemon's trace component (null until the daemon registered it).
extern vorn_base::CTraceComponent* pTrace;
inline vorn_base::CTraceComponent* msgTrace() { return pTrace; }

// A new error record: `id`, message `entry` of set 1 with its text, the inserts the text takes.
cu_error_t* ledgerErr(uint32_t id, int entry, ...);

// The errors of template fields and start-up, each with its code and message entry.
#define LEDGER_EXCEPTION0(Name, code, entry)                                                          \
  class Name : public vorn_base::CErrorException {                                                  \
   public:                                                                                           \
    Name(const char* function, int line, const char* file)                                           \
        : CErrorException(#Name, function, line, file, msgTrace(), -1, 0, 1, code, nullptr, kLedgerCat, 1, \
                          entry, cu_mesgtbl_LedgerRM_set[entry]) {}                                  \
  };
#define LEDGER_EXCEPTION1(Name, code, entry, Arg)                                                     \
  class Name : public vorn_base::CErrorException {                                                  \
   public:                                                                                           \
    Name(const char* function, int line, const char* file, Arg a)                                    \
        : CErrorException(#Name, function, line, file, msgTrace(), -1, 0, 1, code, nullptr, kLedgerCat, 1, \
                          entry, cu_mesgtbl_LedgerRM_set[entry], a) {}                               \
  };
LEDGER_EXCEPTION0(InvFieldDefCnt, 1, 13)
LEDGER_EXCEPTION0(InvFieldDefType, 2, 14)
LEDGER_EXCEPTION1(InvFieldName, 4, 16, int)
LEDGER_EXCEPTION1(InvFieldType, 5, 17, const char*)
LEDGER_EXCEPTION1(InvFieldProp, 5, 18, const char*)
LEDGER_EXCEPTION1(InvFieldDef, 7, 19, const char*)
LEDGER_EXCEPTION1(NonExistentSubsystem, 8, 15, const char*)
#undef LEDGER_EXCEPTION0
#undef LEDGER_EXCEPTION1

}  // namespace ledger
