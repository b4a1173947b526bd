// ledgerlist / ledgerprune: one program that lists or deletes audit records through the
// broker's GetRecords and DeleteRecords actions of ZRQ.AuditLog. The name it was started
// under picks the mode.
#pragma once

#include <cstdint>

namespace ledgerlist {

// The whole command: the restart on the two old distributions, the catalogue, the mode.
int ledger_main(int argc, char** argv);

// True on the two distributions whose thread library needs the restart (release files taken
// under the run root).
bool isRHEL3_or_SLES9();
// The session scope code of -a and -n from VN_MANAGEMENT_SCOPE.
uint32_t getScope();

}  // namespace ledgerlist
