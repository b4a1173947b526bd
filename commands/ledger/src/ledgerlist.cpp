// ledgerlist; installed once more as ledgerprune, the name picks the mode.
#include "vn/ledger_cmd.h"

int main(int argc, char** argv) { return ledgerlist::ledger_main(argc, argv); }
