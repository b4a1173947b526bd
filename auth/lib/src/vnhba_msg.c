/* Built-in default texts of "vnhba.cat", set 1. */
#include "vn/vnhba_msg.h"

#include <stddef.h>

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

const char *vnhba_msg_text(int row) {
  if (row < 0 || row >= VNHBA_MSG_COUNT || cu_mesgtbl_vnhba_msg[row] == NULL) return "";
  return cu_mesgtbl_vnhba_msg[row];
}
