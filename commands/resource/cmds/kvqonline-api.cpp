// kvqonline-api: brings resources online, optionally on the start nodes each operand names.
#include "vqcli.h"

int main(int argc, char **argv) { return vqcli_control_main(argc, argv, VQCLI_CONTROL_ONLINE); }
