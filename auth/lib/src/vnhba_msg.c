/* Built-in default texts of "vnhba.cat", set 1. */
#include "vn/vnhba_msg.h"

#include <stddef.h>

const char *const cu_mesgtbl_vnhba_msg[VNHBA_MSG_COUNT] = {
    [0] = "Reserved: DO NOT USE!",
    [26] =
        "2649-101 libvn_cas Failure: incorrect parameters provided.\n"
        "\tFunction name: %1$s\n"
        "\tPositional parameter number: %2$d\n"
        "\tParameter value: 0x%3$x\n"
        "If this failure is encountered during the execution of the Cluster software\n"
        "trusted services, contact ZRQ Customer Support and report this incident.\n"
        "If this failure is encountered during the execution of other software,\n"
        "verify that the software is using this function correctly.\n",
    [27] =
        "2649-102 libvn_cas Memory allocation failure.\n"
        "\tFunction name: %1$s\n"
        "\tAttempted allocation: %2$d bytes\n"
        "Most often, this failure occurs when a process exceeds its memory allocation\n"
        "limit.  In rare cases, this failure occurs when a number of processes\n"
        "allocate huge amounts of memory and utilize all available memory on the\n"
        "system.  Verify that the allocation itself is not exceeding its own limit.\n"
        "If a Cluster software trusted service is exceeding its limit, contact ZRQ\n"
        "Customer Support and report this incident.  If another software application\n"
        "is exceeding its limit, examine the software for memory management problems\n"
        "and memory leaks.  If the application is not exceeding its memory allocation\n"
        "limits, contact the system administrator and report this incident.  System\n"
        "administrators should identify processes using excessive memory and consider\n"
        "terminating these processes.\n",
    [30] =
        "2649-105 libvn_cas Internal failure detected.\n"
        "\tFunction name: %1$s\n"
        "\tReturn code from function: %2$d\n"
        "\tRoutine calling the function: %3$s\n"
        "Contact ZRQ Customer Support and report this incident.\n",
    [31] =
        "2649-106 libvn_cas Failure: The security library is unable to\n"
        "initialize the data structures necessary to convert between the codeset used\n"
        "by this application and the UTF-8 data encoding format.  This failure has\n"
        "occurred because resources needed by the cluster utilities are not available\n"
        "at this time.  Try to run this application again at a later time.\n",
    [32] =
        "2649-107 libvn_cas Failure: The security library is unable to\n"
        "translate a character string between the application codeset and\n"
        "the UTF-8 data encoding format.  The character string contains bytes that are\n"
        "non-valid in the application codeset.  This failure can occur when\n"
        "codesets that do not fully support UTF-8 conversion are used by the execution\n"
        "environment.  This failure can also occur if the character string memory is\n"
        "overwritten.  Verify that the application uses a locale with a codeset that\n"
        "does support UTF-8 conversion, or contact the system administrator to have\n"
        "the default execution environment set to use such a locale.  Also verify that\n"
        "the application is not accidentally overwriting the character string data.\n",
    [33] =
        "2649-108 libvn_cas Failure: The marshaled data provided to this\n"
        "routine is either incorrect or corrupted.  The marshaled data interpretation\n"
        "functions of the security library detected more substitutional arguments than\n"
        "indicated in the marshaled data's argument count.  It is possible that the\n"
        "application has inadvertently overwritten the variable containing the address\n"
        "of the data, or the application may have inadvertently overwritten the memory\n"
        "used to store the data.  Verify that the application is providing the correct\n"
        "address for the marshaled input data to this routine.  Perform memory leak\n"
        "and memory use verification tests on the application to ensure that the\n"
        "application is not inadvertently modifying this memory.\n",
    [34] =
        "2649-109 libvn_cas Failure: The marshaled data provided to this\n"
        "routine is either incorrect or corrupted.  The marshaled data interpretation\n"
        "functions of the security library detected a repeated data field within the\n"
        "marshaled data.  It is possible that the application has inadvertently\n"
        "overwritten the variable containing the address of the data, or the\n"
        "application may have inadvertently overwritten the memory used to store the\n"
        "data.  Verify that the application is providing the correct address for the\n"
        "marshaled input data to this routine.  Perform memory leak and memory use\n"
        "verification tests on the application to ensure that the application is not\n"
        "inadvertently modifying this memory.\n",
    [72] =
        "2649-136 libvn_cas Failure: The marshaled data provided to this\n"
        "routine is either not valid or corrupted.  The most probable cause of this problem \n"
        "is that the public key of the source host in the target's host THL file does not \n"
        "match the private key of the source host.  Another possible cause is that the \n"
        "application has inadvertently overwritten the variable containing the address \n"
        "of the data, or the application may have inadvertently overwritten the memory \n"
        "used to store the data.  Verify that the public keys in the THL files match \n"
        "their corresponding private keys from the host listed in the THL records. \n"
        "Also verify that the application is providing the correct address for the \n"
        "marshaled input data to this routine.  Perform memory leak and memory use \n"
        "verification tests on the application to ensure that the application is not \n"
        "inadvertently modifying this memory.\n",
};

const char *vnhba_msg_text(int row) {
  if (row < 0 || row >= VNHBA_MSG_COUNT || cu_mesgtbl_vnhba_msg[row] == NULL) return "";
  return cu_mesgtbl_vnhba_msg[row];
}
