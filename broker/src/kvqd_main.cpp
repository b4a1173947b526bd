// The broker daemon kvqd.
#include "kvqd.h"

int main(int argc, char **argv) { kvqd_start(argc, argv); }
