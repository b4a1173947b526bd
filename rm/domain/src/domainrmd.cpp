// ZRQ.DomainRMd, the cluster configuration daemon.
#include "domainrm.h"

int main() { return domainrm::runMain(); }
