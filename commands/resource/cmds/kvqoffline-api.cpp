// kvqoffline-api: takes resources offline (-z passes option flags 1).
#include "vqcli.h"

int main(int argc, char **argv) { return vqcli_control_main(argc, argv, VQCLI_CONTROL_OFFLINE); }
