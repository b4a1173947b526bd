// kvqrecover-api: resets resources out of the Failed-Offline state.
#include "vqcli.h"

int main(int argc, char **argv) { return vqcli_control_main(argc, argv, VQCLI_CONTROL_RESET); }
