/* Built-in default texts of "vnhba.cat", set 1. */
#include "vn/vnhba_msg.h"

#include <stddef.h>

/* Holds the English message texts as an array indexed by row number, with a lookup function that
   turns a row into its text and hides the gaps. Designators place each string, so source order is
   irrelevant and unlisted rows, such as 1 and 16, are NULL. The code inside a text is not its
   index: row 26 carries 2649-101. Conversions are positional, so callers must pass arguments in
   the numbered order with matching types; row 136 needs a string, an unsigned long long, a string
   and an int. VNHBA_MSG_COUNT must exceed 241, the highest row set here, or the initializer does
   not compile. */
const char *const cu_mesgtbl_vnhba_msg[VNHBA_MSG_COUNT] = {
    [0] = "Reserved: DO NOT USE!",
    [2] =
        "2649-001 Unable to start DAE: dae_init() failed (rc = %1$d)\n"
        "\tfile = %2$s\n"
        "\tversion = %3$s\n"
        "\tline = %4$d\n",
    [3] = "2649-002 vnguardd is not running as root.",
    [4] = "2649-003 Memory allocation error (%1$s:%2$d).",
    [5] = "2649-004 Configuration file error.",
    [6] = "2649-005 One of the arguments provided to %1$s is not valid.",
    [7] = "2649-006 Error on socket operation (%1$s: errno = %2$d).",
    [8] = "2649-007 The file descriptor ready for reading or writing does not match the connecting socket.",
    [9] = "2649-008 The connection timed out.",
    [10] = "2649-009 Data communication failure (send(): message length = %1$d, bytes sent = %2$d.",
    [11] = "2649-010 The reading of data was interrupted.",
    [12] = "2649-011 %1$s: the buffer containing the marshaled data is not valid.",
    [13] = "2649-012 Request 0x%1$08x not supported by service 0x%2$08x.",
    [14] = "2649-013 Service 0x%1$08x is not supported by vnguardd.",
    [15] = "2649-014 Error on thread operation (%1$s: rc = %2$d).",
    [17] = "2649-016 Unable to create the minimum number of worker threads configured.\n",
    [18] =
        "2649-017 Unable to set the appropriate permission on file/directory %1$s (chmod(): errno = %2$d).\n",
    [20] = "2649-019 Unable to create directory %1$s (mkdir(): errno = %2$d).\n",
    [21] = "2649-020 Unable to find directory /var/vn/.\n",
    [24] =
        "2649-023 Unable to set the current working directory to /var/vn/IW/run/vncas (chdir(): %1$d).\n",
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
    [35] =
        "2649-110 vnguardd Daemon Failure: The daemon was unable to locate or\n"
        "access the key files to be used for host-based authentication.  Without\n"
        "these files, the daemon will be unable to authenticate the local system\n"
        "to other systems in the cluster.  The daemon expected to find these key\n"
        "files in the following directory:\n"
        "\t%1$s\n"
        "The key files may be missing, the permissions on the files may have\n"
        "been modified to forbid any process from accessing the files, or a component\n"
        "of the directory name may have been modified to forbid access.  Verify that\n"
        "the public and private key files exist, and that the permissions on the files\n"
        "and the directory are set to permit processes running with root permission\n"
        "to access the directory and the files.  If this condition persists, contact\n"
        "the cluster software service provider and report this incident.\n",
    [36] =
        "2649-111 vnguardd Daemon Failure: The stat system call reported a\n"
        "failure in obtaining kernel memory resources.  This may indicate that the\n"
        "operating system is not configured properly, or that additional resources\n"
        "need to be dedicated to the operating system kernel.  Consult the problem\n"
        "determination documentation and procedures for the operating system in use\n"
        "on the system and perform any corrective actions recommended by those\n"
        "sources.\n",
    [37] =
        "2649-112 vnguardd Daemon Failure: The daemon was unable to create an\n"
        "initial private key file to be used for host-based authentication.\n"
        "Without this file, the daemon will be unable to authenticate the local system\n"
        "to other systems in the cluster.  The daemon attempted to create the initial\n"
        "private key file in the following directory:\n"
        "\t%1$s\n"
        "A component directory in the above path name may be missing, or the access\n"
        "permissions for one of these components may have been modified to forbid\n"
        "access.  Verify that the directory listed above exists, and that the\n"
        "permissions on that directory permit processes running with root access to\n"
        "access the directory and create files within the directory.  If this condition\n"
        "persists, contact the cluster software service provider and report this\n"
        "incident.\n",
    [38] =
        "2649-113 vnguardd Daemon Failure: The daemon was unable to create an\n"
        "initial public key file to be used for host-based authentication.\n"
        "Without this file, the daemon will be unable to authenticate the local system\n"
        "to other systems in the cluster.  The daemon attempted to create the initial\n"
        "public key file in the following directory:\n"
        "\t%1$s\n"
        "A component directory in the above path name may be missing, or the access\n"
        "permissions for one of these components may have been modified to forbid\n"
        "access.  Verify that the directory listed above exists, and that the\n"
        "permissions on that directory permit processes running with root access to\n"
        "access the directory and create files within the directory.  If this condition\n"
        "persists, contact the cluster software service provider and report this\n"
        "incident.\n",
    [39] =
        "2649-114 vnguardd Daemon Failure: The daemon was unable to create an\n"
        "initial private key file to be used for host-based authentication.\n"
        "Without this file, the daemon will be unable to authenticate the local system\n"
        "to other systems in the cluster.  The daemon attempted to create the initial\n"
        "private key file in the following directory:\n"
        "\t%1$s\n"
        "The file system containing this directory does not have sufficient space to\n"
        "create the initial private key file.  Contact the system administrator and\n"
        "report this problem.  System administrators should examine the file system\n"
        "containing this directory for obsolete files that can be removed or trimmed.\n"
        "The system administrator can also correct this problem by extending the size\n"
        "of the file system containing this directory.\n",
    [40] =
        "2649-115 vnguardd Daemon Failure: The daemon was unable to create an\n"
        "initial public key file to be used for host-based authentication.\n"
        "Without this file, the daemon will be unable to authenticate the local system\n"
        "to other systems in the cluster.  The daemon attempted to create the initial\n"
        "public key file in the following directory:\n"
        "\t%1$s\n"
        "The file system containing this directory does not have sufficient space to\n"
        "create the initial public key file.  Contact the system administrator and\n"
        "report this problem.  System administrators should examine the file system\n"
        "containing this directory for obsolete files that can be removed or trimmed.\n"
        "The system administrator can also correct this problem by extending the size\n"
        "of the file system containing this directory.\n",
    [41] =
        "2649-116 vnguardd Daemon Failure: The daemon was unable to create an\n"
        "initial private key file to be used for host-based authentication.\n"
        "Without this file, the daemon will be unable to authenticate the local system\n"
        "to other systems in the cluster.  The daemon attempted to create the initial\n"
        "private key file in the following directory:\n"
        "\t%1$s\n"
        "This directory may reside in a read-only file system, one of the component\n"
        "directories in this path name may be missing, the directory name may contain\n"
        "more symbolic links than the operating system can support, or the path name\n"
        "may not reference a directory.  Contact the system administrator and report\n"
        "this problem.  System administrators should verify that the above directory\n"
        "name is specified and constructed properly.  If this condition persists,\n"
        "contact the cluster software service provider and report this incident.\n",
    [42] =
        "2649-117 vnguardd Daemon Failure: The daemon was unable to create an\n"
        "initial public key file to be used for host-based authentication.\n"
        "Without this file, the daemon will be unable to authenticate the local system\n"
        "to other systems in the cluster.  The daemon attempted to create the initial\n"
        "public key file in the following directory:\n"
        "\t%1$s\n"
        "This directory may reside in a read-only file system, one of the component\n"
        "directories in this path name may be missing, the directory name may contain\n"
        "more symbolic links than the operating system can support, or the path name\n"
        "may not reference a directory.  Contact the system administrator and report\n"
        "this problem.  System administrators should verify that the above directory\n"
        "name is specified and constructed properly.  If this condition persists,\n"
        "contact the cluster software service provider and report this incident.\n",
    [43] =
        "2649-118 vnguardd Daemon Internal failure detected.\n"
        "\tFunction name: %1$s\n"
        "\tReturn code from function: %2$d\n"
        "\tRoutine calling the function: %3$s\n"
        "Contact the cluster software service provider and report this incident.\n",
    [44] =
        "2649-119 vnguardd Daemon Internal Failure: incorrect parameters were\n"
        "provided to a daemon subroutine.\n"
        "\tFunction name: %1$s\n"
        "\tPositional parameter number: %2$d\n"
        "\tParameter value: 0x%3$x\n"
        "Contact the cluster software service provider and report this incident.\n",
    [45] =
        "2649-120 vnguardd Daemon Failure: the daemon detected that an\n"
        "unsupported key generation method was configured.  The following unsupported\n"
        "key generation method was configured:\n"
        "\t0x%1$x\n"
        "Repair the vnguardd daemon configuration information to specify a supported\n"
        "key generation method.\n",
    [46] =
        "2649-121 vnguardd Daemon Failure: the daemon detected a private key\n"
        "file on the local system, but was unable to locate the associated public key\n"
        "file on the local system.  The daemon has concluded that the private and\n"
        "public key configuration of the local system has been corrupted.  The daemon\n"
        "expected to find public key file in the following location:\n"
        "\t%1$s\n"
        "Inform the system administrator of this failure.  System administrators\n"
        "should recreate the public and private key files on the system.  If cluster\n"
        "security based keys are in use, these keys can be recreated using the\n"
        "'vnhostkeymake' command.  If secured remote shell keys are in use, consult the\n"
        "documentation and procedures for configuring secured remote shell public and\n"
        "private keys.  System administrators should also consider monitoring the\n"
        "status of the public and private key files, in case an application is\n"
        "accidentally or intentionally removing these files.\n",
    [48] =
        "2649-123 vnguardd Daemon Failure: The daemon was unable to locate or\n"
        "access the trusted host list file to be used for host-based authentication.\n"
        "Without this list, the daemon will be unable to authenticate systems within\n"
        "the cluster.  The daemon expected to find this file in the following directory:\n"
        "\t%1$s\n"
        "The trusted host list file may be missing, the permissions on the file may\n"
        "have been modified to forbid any process from accessing the file, or a\n"
        "component of the directory name may have been modified to forbid access.\n"
        "Verify that the trusted host list file exists, and that the permissions on\n"
        "the file and the directory are set to permit processes running with root\n"
        "permission to access and modify the directory and the file.  If this\n"
        "condition persists, contact the cluster software service provider and report\n"
        "this incident.\n",
    [49] =
        "2649-124 vnguardd Daemon Failure: The daemon was unable to create an\n"
        "initial trusted host list file to be used for host-based authentication.\n"
        "Without this file, the daemon will be unable to authenticate systems within\n"
        "the cluster.  The daemon attempted to create the initial trusted host list\n"
        "file in the following directory:\n"
        "\t%1$s\n"
        "A component directory in the above path name may be missing, or the access\n"
        "permissions for one of these components may have been modified to forbid\n"
        "access.  Verify that the directory listed above exists, and that the\n"
        "permissions on that directory permit processes running with root access to\n"
        "access the directory and create files within the directory.  If this condition\n"
        "persists, contact the cluster software service provider and report this\n"
        "incident.\n",
    [50] =
        "2649-125 vnguardd Daemon Failure: The daemon was unable to create an\n"
        "initial trusted host list file to be used for host-based authentication.\n"
        "Without this file, the daemon will be unable to authenticate systems within\n"
        "the cluster.  The daemon attempted to create the initial trusted host list\n"
        "file in the following directory:\n"
        "\t%1$s\n"
        "The file system containing this directory does not have sufficient space to\n"
        "create the initial trusted host list file.  Contact the system administrator\n"
        "and report this problem.  System administrators should examine the file\n"
        "system containing this directory for obsolete files that can be removed or\n"
        "trimmed.  The system administrator can also correct this problem by extending\n"
        "he size of the file system containing this directory.\n",
    [51] =
        "2649-126 vnguardd Daemon Failure: The daemon was unable to create an\n"
        "initial trusted host list file to be used for host-based authentication.\n"
        "Without this file, the daemon will be unable to authenticate systems within\n"
        "the cluster.  The daemon attempted to create the initial trusted host list\n"
        "file in the following directory:\n"
        "\t%1$s\n"
        "This directory may reside in a read-only file system, one of the component\n"
        "directories in this path name may be missing, the directory name may contain\n"
        "more symbolic links than the operating system can support, or the path name\n"
        "may not reference a directory.  Contact the system administrator and report\n"
        "this problem.  System administrators should verify that the above directory\n"
        "name is specified and constructed properly.  If this condition persists,\n"
        "contact the cluster software service provider and report this incident.\n",
    [56] =
        "2649-131 The public key in %1$s does not match the public key for the host in the Trusted Host List %2$s.\n",
    [57] = "2649-132 Environment Variable: %1$s value is in error.",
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
    [23] =
        "2649-022 An error occured during the server's attempt to get the client's identity.\n",
    [29] =
        "2649-104 libvn_cas Failure: The marshaled data provided to this\n"
        "routine does not contain a required data field.  It is possible that the\n"
        "application has provided an incorrect address for the marshaled data, or has\n"
        "inadvertently overwritten the variable containing the address of the\n"
        "data, or the application may have inadvertently overwritten the memory used\n"
        "to store the data.  Verify that the application is providing the correct\n"
        "address for the marshaled input data to this routine.  Perform memory leak\n"
        "and memory use verification tests on the application to ensure that the\n"
        "application is not inadvertently modifying this memory.\n",
    [53] =
        "2649-128 The system call to retrieve the local hostname failed.",
    [54] =
        "2649-129 The credentials have expired.",
    [55] =
        "2649-130 The credentials are either not valid or corrupted.",
    [70] =
        "2649-134 libvn_cas Status: The host identified in the credentials\n"
        "is not a trusted host on this system.\n",
    [71] =
        "2649-135 vnguardd Failure: Unable to construct a credential for the\n"
        "requesting client.\n"
        "\tFailing routine:                  %1$s\n"
        "\tReturn code from failing routine: %2$d\n"
        "This failure may occur when the vnguardd daemon is unable to allocate memory.\n"
        "Verify that the system has sufficient virtual memory available.  Administrators\n"
        "might consider extending the virtual memory size of the system or terminating\n"
        "applications using excessive virtual memory.  If this condition persists or\n"
        "occurs frequently, contact the cluster software security service provider and\n"
        "report this condition.\n",
    [74] =
        "2649-137 Unix Identity mis-match.  The party asking for credential\n"
        "authentication (%1$s) is not the intended target of the credentials.\n"
        "This condition may happen if the service name used by the client does not\n"
        "map to the same user id on both the client's and the server's host.\n"
        "Please check whether the process presenting the credential for authentication\n"
        "to the vnguardd security daemon is running under the correct identity.\n",
    [75] =
        "2649-138 vnguardd Daemon Failure: the daemon detected a public key\n"
        "file on the local system, but was unable to locate the associated private key\n"
        "file on the local system.  The daemon has concluded that the private and\n"
        "public key configuration of the local system has been corrupted.  The daemon\n"
        "expected to find the private key file in the following location:\n"
        "\t%1$s\n"
        "Inform the system administrator of this failure.  System administrators\n"
        "should recreate the public and private key files on the system.  If cluster\n"
        "security based keys are in use, these keys can be recreated using the\n"
        "'vnhostkeymake' command.  If secured remote shell keys are in use, consult the\n"
        "documentation and procedures for configuring secured remote shell public and\n"
        "private keys.  System administrators should also consider monitoring the\n"
        "status of the public and private key files, in case an application is\n"
        "accidentally or intentionally removing these files.\n",
    [147] =
        "2649-165 vnguardd Failure: The HBA2 time-to-live value is not valid.\n"
        "Its value contains charaters that are not numeric.\n"
        "TTL value string: %1$s\n"
        "Source file name: %2$s(%3$d)\n"
        "The HBA2 time-to-live value is specified by the HBA2_CRED_TIMETOLIVE\n"
        "configuration parameter.  Make sure that its value in the vnguard configuration\n"
        "file (either the default /usr/sbin/vorn/cfg/vnguardd.cfg or the overriding\n"
        "copy /var/vn/cfg/vnguardd.cfg) is a number between 0 and 600.\n"
        "If its value already is a number between 0 and 600, please contact the ZRQ\n"
        "Customer Support and report this incident.\n",
    [148] =
        "2649-166 vnguardd Failure: The HBA2 time-to-live value is not valid.\n"
        "Unable to convert its string representation to a numerical representation.\n"
        "strtol() errno: %1$d\n"
        "TTL value string: %2$s\n"
        "Source file name: %3$s(%4$d)\n"
        "The HBA2 time-to-live value is specified by the HBA2_CRED_TIMETOLIVE\n"
        "configuration parameter.  Make sure that its value in the vnguard configuration\n"
        "file (either the default /usr/sbin/vorn/cfg/vnguardd.cfg or the overriding\n"
        "copy /var/vn/cfg/vnguardd.cfg) is a number between 0 and 600.\n"
        "If its value already is a number between 0 and 600, please contact the ZRQ\n"
        "Customer Support and report this incident.\n",
    [100] =
        "2649-046 Unix mpm failure: Configuration error,Check the defaults/overrides file in "
        "/usr/sbin/vorn/lib/mpm/ ",
    [124] =
        "2649-142 vnguardd Failure : Memory allocation failure.\n"
        "\tAttempted allocation: %1$d bytes\n"
        "\tSource file name: %2$s(%3$d)\n"
        "Most often, this failure occurs when a process exceeds its memory\n"
        "allocation limit.  In rare cases, this failure occurs when a number of\n"
        "processes allocate huge amounts of memory and utilize all available\n"
        "memory on the system.\n"
        "Verify that the allocation itself is not exceeding vnguardd's own limit.\n"
        "If it does not, contact ZRQ Customer Support and report this incident.\n"
        "If another software application is exceeding its limit, examine the\n"
        "software for memory management problems and memory leaks.  If the\n"
        "application is not exceeding its memory allocation limits, contact the\n"
        "system administrator and report this incident.  System administrators\n"
        "should identify processes using excessive memory and consider\n"
        "terminating these processes.\n",
    [125] =
        "2649-143 vnguardd Failure : Unable to stat() the HBA2 service mapping file.\n"
        "Name of the HBA2 service mapping file: %1$s\n"
        "stat() errno: %2$d\n"
        "Source file name: %3$s(%4$d)\n"
        "Most often, this failure occurs when the file or a directory in the file\n"
        "path does not exist.\n"
        "This files is installed by default by VORN and the fact that it does not\n"
        "exist may signal other problems with VORN.  If the file does not exist,\n"
        "contact the ZRQ Customer Support and report this incident.\n",
    [126] =
        "2649-144 vnguardd Failure : The vnguardd's HBA2 service mapping file is a directory.\n"
        "Name of the HBA2 service mapping file: %1$s\n"
        "File mode bits as returned by stat(): 0x%2$08x\n"
        "Source file name: %3$s(%4$d)\n"
        "The vnguardd's HBA2 service mapping file provides the mapping between\n"
        "service names and the user names used by the service's process during\n"
        "their execution.  The HBA2 service mapping file is installed by default\n"
        "by VORN and system administrators can customize it to fit their needs.\n"
        "Such an error with the HBA2 service mapping file may be generated by\n"
        "other problems within VORN or the base operating system.\n"
        "Contact the ZRQ Customer Support and report this incident.\n",
    [127] =
        "2649-145 vnguardd Failure : The HBA2 service mapping file has no contents.\n"
        "Name of the HBA2 service mapping file: %1$s\n"
        "Size of the file as returned by stat(): %2$d\n"
        "Source file name: %3$s(%4$d)\n"
        "The vnguardd's HBA2 service mapping file provides the mapping between\n"
        "service names and the user names used by the service's process during\n"
        "their execution.  The HBA2 service mapping file is installed by default\n"
        "by VORN and system administrators can customize it to fit their needs.\n"
        "If the problem occurs with the overriding copy of the HBA2 service file ,\n"
        "please make sure that the file has a valid contents.  Otherwise, please\n"
        "contact the ZRQ Customer Support and report this incident.\n",
    [130] =
        "2649-148 vnguardd Failure : Failed to open the HBA2 service mapping file.\n"
        "Name of the HBA2 service mapping file: %1$s\n"
        "open() errno: 0x%2$08x\n"
        "Source file name: %3$s(%4$d)\n"
        "The vnguardd's HBA2 service mapping file provides the mapping between\n"
        "service names and the user names used by the service's process during\n"
        "their execution.  The HBA2 service mapping file is installed by default\n"
        "by VORN and system administrators can customize it to fit their needs.\n"
        "If the problem occurs with the overriding copy of the HBA2 service file ,\n"
        "please make sure that the file is valid.  Otherwise, please contact the\n"
        "ZRQ Customer Support and report this incident.\n",
    [132] =
        "2649-150 vnguardd Failure : Failed to read the content of the HBA2 service mapping file.\n"
        "Name of the HBA2 service mapping file: %1$s\n"
        "Number of bytes requested to read: %2$d\n"
        "Number of bytes read: %3$d\n"
        "Source file name: %4$s(%5$d)\n"
        "The vnguardd's HBA2 service mapping file provides the mapping between\n"
        "service names and the user names used by the service's process during\n"
        "their execution.  The HBA2 service mapping file is installed by default\n"
        "by VORN and system administrators can customize it to fit their needs.\n"
        "If the problem occurs with the overriding copy of the HBA2 service file ,\n"
        "please make sure that the file is valid.  Otherwise, please contact the\n"
        "ZRQ Customer Support and report this incident.\n",
    [133] =
        "2649-151 vnguardd Failure : Failed to lock the replay log pthread mutex lock.\n"
        "pthread_mutex_lock() rc: %1$d\n"
        "Source file name: %2$s(%3$d)\n"
        "The logging of replay info is done in order to provide persistent\n"
        "tracking during daemon restarts.  The failure to lock the pthread mutex\n"
        "lock associated with the replay logging may be indicative of a system-wide\n"
        "problem.  Please contact the ZRQ Customer Support and report this\n"
        "incident.\n",
    [134] =
        "2649-152 vnguardd Failure : Failed to initialize any of the HBA2 replay\n"
        "protection-related pthread mutex locks.\n"
        "Source file name: %1$s(%2$d)\n"
        "The usual reason for this failure is a lack of system resources.  Make\n"
        "sure that the system has sufficient pthread resources available.\n"
        "The failure to initialize any of the HBA2 protection pthread mutex locks\n"
        "renders the protection mechanism inoperational.\n",
    [135] =
        "2649-153 vnguardd Failure : Credential time skew too great.\n"
        "Credential owner: %1$s\n"
        "Time skew value in seconds: %2$d\n"
        "Source file name: %3$s(%4$d)\n"
        "The credentials provided for authentication are too old or too far into\n"
        "the future.  It is possible that the time difference between the credential\n"
        "initiator's host and the credential authenticator's host is greater than\n"
        "the time skew value.  It is also possible that the network latency is too\n"
        "great.  Another possibility is that these credentials are replayed.\n"
        "Please make sure that the time between the initiator's and the\n"
        "authenticator's hosts is synchronized and that there is no noticeable\n"
        "network latency.\n",
    [136] =
        "2649-154 vnguardd Failure: Credential timestamp/nonce already played.\n"
        "Credential owner: %1$s\n"
        "Credential nonce: %2$llx\n"
        "Source file name: %3$s(%4$d)\n"
        "The credentials provided for authentication contain a timestamp and nonce\n"
        "that were already played before.  This symptom is indicative of a credential\n"
        "replay attack and the authentication of these credentials is purposedly\n"
        "terminated with a failure.\n",
    [153] =
        "2649-171 Failure: Unable to find a mapping for predefined service\n"
        "name %1$s.\n"
        "Please check the vncas_hba2.map file in /var/vn/cfg/ or /usr/sbin/vorn/cfg/\n"
        "and make sure such a mapping exists.",
    [155] =
        "2649-100 libvn_cas Failure: The marshaled data provided to this\n"
        "routine is either invalid or corrupted.\n"
        "Name of the routine: %1$s\n"
        "Source file name: %2$s(%3$d)\n"
        "The routine detected a repeated data field within the marshalled data.\n"
        "It is possible that the application has inadvertently overwritten the\n"
        "variable containing the address of the data, or the application may have\n"
        "inadvertently overwritten the memory used to store the data.  Verify that\n"
        "the application is providing the correct address for the marshalled input\n"
        "data to this routine.  Perform memory leak and memory use verification\n"
        "tests on the application to ensure that the application is not inadvertently\n"
        "modifying this memory.\n",
    [144] =
        "2649-162 vnguardd Failure: The HBA2 request is not valid.  The request is\n"
        "either intended for a different service or has an unsupported version.\n"
        "Request magic: %1$08x\n"
        "Request version: %2$d\n"
        "Source file name: %3$s(%4$d)\n"
        "The most probable cause for this failure is a corrupted request due to a\n"
        "hacking attack or a communication problem between the application client\n"
        "and server.\n"
        "Make sure the application client and server are free of memory violation\n"
        "problems.\n"
        "If this happens in relation to an VORN trusted service, please contact\n"
        "the ZRQ Customer Support and report this incident.\n",
    [146] =
        "2649-164 vnguardd Failure: The HBA2 request is not valid.  The request does\n"
        "not contain a valid CCDB that can be authenticated.\n"
        "Source file name: %1$s(%2$d)\n"
        "The most probable cause for this failure is a corrupted request due to a\n"
        "hacking attack or a communication problem between the application client\n"
        "and server.\n"
        "Make sure the application client and server are free of memory violation\n"
        "problems.\n"
        "If this happens in relation to an VORN trusted service, please contact\n"
        "the ZRQ Customer Support and report this incident.\n",
    [137] =
        "2649-155 vnguardd Failure : The HBA2 security mechanism does not support the\n"
        "use of the SEC_F_NO_RESOLVE flag with a host name.  To use the SEC_F_NO_RESOLVE\n"
        "option, specify the target host as an address.\n"
        "Target host name: %1$s\n"
        "Source file name: %2$s(%3$d)\n"
        "The target host identifier is provided in a format that is incompatible\n"
        "with the SEC_F_NO_RESOLVE flag.  If the SEC_F_NO_RESOLVE flags is provided,\n"
        "then the target host identifier must be provided as an IP address instead\n"
        "of a host name.\n",
    [138] =
        "2649-156 vnguardd Failure : Unable to fully resolve the target host name\n"
        "provided in the request.\n"
        "Target host name: %1$s\n"
        "cu_gethostbyname() rc: %2$d\n"
        "Source file name: %3$s(%4$d)\n"
        "The most probable reason for this error is the fact that the target\n"
        "host name does not have an entry with the DNS service.  Update the DNS\n"
        "record to include the target host name specified.\n",
    [141] =
        "2649-159 vnguardd Failure: The credentials provided for\n"
        "authentication are not valid.  The credential flags indicate they are\n"
        "both client's and server's credentials.\n"
        "Credentials flags: 0x%1$08x\n"
        "Source file name: %2$s(%3$d)\n"
        "The most probable cause for this failure is a corrupted credentials\n"
        "due to a hacking attack or a communication problem between the\n"
        "application client and server.\n"
        "Make sure the application client and server are free of memory\n"
        "violation problems.\n"
        "If this happens in relation to an VORN trusted service, please contact\n"
        "the ZRQ Customer Support and report this incident.\n",
    [142] =
        "2649-160 vnguardd Failure: The credentials provided for authentication\n"
        "are not valid.  Either there is no registry list; or the credentials are\n"
        "server credentials and there are more than one registry in the registry list.\n"
        "Credentials flags: 0x%1$08x\n"
        "Number of registries in list: %2$d\n"
        "Source file name: %3$s(%4$d)\n"
        "The most probable cause for this failure is a corrupted credentials\n"
        "due to a hacking attack or a communication problem between the\n"
        "application client and server.\n"
        "Make sure the application client and server are free of memory\n"
        "violation problems.\n"
        "If this happens in relation to an VORN trusted service, please contact\n"
        "the ZRQ Customer Support and report this incident.\n",
    [143] =
        "2649-161 vnguardd Failure: The server credentials provided for authentication\n"
        "do not contain a valid session key.\n"
        "Source file name: %1$s(%2$d)\n"
        "The most probable cause for this failure is a corrupted credentials\n"
        "due to a hacking attack or a communication problem between the\n"
        "application client and server.\n"
        "Make sure the application client and server are free of memory\n"
        "violation problems.\n"
        "If this happens in relation to an VORN trusted service, please contact\n"
        "the ZRQ Customer Support and report this incident.\n",
    [154] =
        "2649-172 vnguardd Failure : Unable to verify the credentials provided\n"
        "for authentication by client.  Failed to find any public key for the host\n"
        "identifiers included in the credentials that can verify the credential.\n"
        "Client name: %1$s\n"
        "Source file name: %2$s(%3$d)\n"
        "The most probable reason for this error is an incomplete setup of the\n"
        "THL file on the local host.  Please make sure that there is a public key\n"
        "for at least one of the host identifiers provided in the credential and\n"
        "that it matches the private key of the host it represents.\n",
    [139] =
        "2649-157 vnguardd Failure : Unable to verify the credentials provided\n"
        "for authentication by client.  Failed to find a public key for the host\n"
        "identifiers included in the credentials that can verify the credential.\n"
        "Client name: %1$s\n"
        "Source file name: %2$s(%3$d)\n"
        "The most probable reason for this error is an incomplete setup of the\n"
        "THL file on the local host.  Another reason for this error may be an\n"
        "unsanctioned change in the HBA key setup on the remote host.\n"
        "Please make sure that there is a public key for at least one of the\n"
        "host identifiers provided in the credential and that it matches the\n"
        "private key of the host it represents.\n",
    [140] =
        "2649-158 vnguardd Failure: Unix Identity mis-match.  The party asking for\n"
        "credential authentication is not the intended target of the credentials.\n"
        "Client asking for credential authenticatoin: %1$s\n"
        "Identity for which credential was intended: %2$s\n"
        "Source file name: %3$s(%4$d)\n"
        "This condition may happen if the service name used by the client does not\n"
        "map to the same user id on both the client's and the server's host.\n"
        "Please check whether the process presenting the credential for authentication\n"
        "to the vnguardd security daemon is running under the correct identity.\n",
    [145] =
        "2649-163 vnguardd Failure: The HBA2 request is not valid.  The request does\n"
        "not contain a valid target user/service name or a valid target registry name.\n"
        "Request target name: %1$s\n"
        "Request target user/service name: %2$s\n"
        "Source file name: %3$s(%4$d)\n"
        "The most probable cause for this failure is a corrupted request due to a\n"
        "hacking attack or a communication problem between the application client\n"
        "and server.\n"
        "Make sure the application client and server are free of memory violation\n"
        "problems.\n"
        "If this happens in relation to an VORN trusted service, please contact\n"
        "the ZRQ Customer Support and report this incident.\n",
    [241] =
        "2649-177 vnguardd Failure: The credentials provided for authentication are\n"
        "addressed to another host, or their host cannot be confirmed as this host.\n"
        "Host named in the credentials: %1$s\n"
        "Source file name: %2$s(%3$d)\n"
        "The credentials were issued for a service on the host named above, which\n"
        "does not resolve to any of this host's addresses.  Make sure the client\n"
        "asks for credentials for this host's name or address.\n",
    [240] =
        "2649-144 vnguardd Failure : The HBA2 service mapping file can be written by\n"
        "users other than its owner, or is not owned by root.\n"
        "Name of the HBA2 service mapping file: %1$s\n"
        "File mode bits as returned by stat(): 0x%2$08x\n"
        "Source file name: %3$s(%4$d)\n"
        "Anyone who can write the file could map a service name to a user of their\n"
        "choice.  Make the file owned by root and writable by its owner only.\n",
    [156] =
        "2649-173 vnguardd Failure : Unable to enqueue SXM request due to a time-out condition.\n"
        "Source file name: %1$s(%2$d)\n"
        "The most probable reason for this error is a server busy condition.\n"
        "Resubmit the SXM request at a later time.\n",
    [157] =
        "2649-174 vnguardd Failure : Internal failure : pthread routine error.\n"
        "Name of failing routine: %1$s\n"
        "Return code of failing routine: %2$d\n"
        "Source file name: %3$s(%4$d)\n"
        "The most probable reason for this error is a programming error.\n"
        "Please contact ZRQ Customer Support Center and report this problem.\n",
    [158] =
        "2649-175 vnguardd Failure : Unable to receive the SXM request.\n"
        "recvfrom() returned the following error: errno = %1$d\n"
        "Source file name: %2$s(%3$d)\n"
        "The most probable reason for this error is a communication problem.\n"
        "Resubmit the SXM request at a later time.\n",
    [159] =
        "2649-176 vnguardd Failure : Unable to receive the SXM request.\n"
        "recvfrom() received a smaller amount of bytes than expected.\n"
        "Number of bytes returned: %1$d\n"
        "Source file name: %2$s(%3$d)\n"
        "The most probable reason for this error is a communication problem.\n"
        "Resubmit the SXM request at a later time.\n",
    [160] = "Config. file: %1$s",
    [161] = "Private key file: %1$s",
    [162] = "Public key file: %1$s",
    [163] = "THL file: %1$s",
    [164] = "Request queue init time: %1$s",
    [165] = "Request queue size: %1$d",
    [166] = "No. of worker threads: %1$d (%2$d idle)",
    [167] = "Max/min no. of worker threads: %1$d/%2$d",
    [168] = "No. of requests serviced: %1$d",
    [169] = "No. of current requests: %1$d active; %2$d pending",
    [170] = "UDS file name: %1$s",
    [171] = "Trace file: %1$s",
    [172] = "Trace file (env. var.): %1$s",
    [173] = "Trace file size: %1$d",
    [174] = "Trace file size (env. var.): %1$d",
    [175] = "Trace levels: %1$s",
    [176] = "Trace levels (env. var.): %1$s",
    [177] = "CAS client socket file clean up interval: %1$ds",
    [178] = "HBA CCDB's time-to-live: %1$ds",
    [179] = "HBA2 CCDB's time-to-live: %1$ds",
    [180] = "HBA2 security context lifetime: %1$ds",
    [181] = "Unable to allocate memory for full status, but I'm alive!",
    [200] =
        "An error occurred when attempting to acquire status of SXM system %1$s.\n"
        "\tMake sure that the named SXM system is defined and has a valid definition.\n",
    [201] =
        "SXM system %1$s is active.\n",
    [202] =
        "SXM system %1$s is starting.\n",
    [203] =
        "SXM system %1$s is inactive or inoperative.\n",
    [204] =
        "SXM system %1$s was started successfully (pid = %2$d).\n",
    [205] =
        "SXM system %1$s is already running on the host.\n",
    [206] =
        "SXM system %1$s could not be started by the SXM master.\n"
        "\tMake sure that /usr/sbin/vorn/bin/vnguardd exists and is a valid\n"
        "\tprogram or that system resources are available to start the daemon.\n",
    [207] =
        "SXM system %1$s was started but unable to receive requests.\n",
    [208] =
        "SXM system %1$s is ready to process requests.\n",
    [209] =
        "SXM system %1$s is ready to receive requests.\n",
    [210] =
        "SXM system %1$s is in an unexpected state (%2$d).\n",
    [211] =
        "SXM system %1$s did not report its state; the SXM master gave no entry for it.\n",
    [212] =
        "The probe of SXM system %1$s failed: %2$s (code %3$d).\n",
};

/* Looks up a row and gives back its raw template, without substituting any arguments; a caller
   that wants the values filled in must pass the result to a formatter that understands positional
   conversions such as %1$s. The result is never NULL, so it can go straight to string functions,
   but an empty string means the row has no text. The pointer refers to static storage: it stays
   valid for the whole run, and the caller must neither free it nor write through it. Nothing here
   changes state, so calls may come in any order and from several threads at once. */
const char *vnhba_msg_text(int row) {
  /* The order of the tests matters: || stops at the first true one, so the array is read only once
     row is known to lie between 0 and VNHBA_MSG_COUNT - 1. Row -1 stops at the first test and a
     row equal to the count stops at the second, since that index is one past the end. Row 1 passes
     both, but no designator names it, so its element is NULL and the third test catches it. All
     three cases give the same empty string, so a caller cannot tell a bad index from a gap in the
     numbering. */
  if (row < 0 || row >= VNHBA_MSG_COUNT || cu_mesgtbl_vnhba_msg[row] == NULL) return "";
  /* Only a row with a text gets this far. Row 166, for example, returns "No. of worker threads:
     %1$d (%2$d idle)" with both conversions still in place, and they take two int arguments. Row 0
     is not treated specially: its reserved notice comes back like any other text. Some entries end
     in a newline and others do not (row 17 does, row 3 does not), so code that prints the result
     must not assume either form. */
  return cu_mesgtbl_vnhba_msg[row];
}
