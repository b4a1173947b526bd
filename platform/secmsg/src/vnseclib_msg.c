/* Built-in default texts of "vnseclib.cat", set 1: the security libraries and commands.
 * Row n is message n; rows no component uses yet are empty. */
#include "vn/vnseclib_msg.h"

const char *const cu_mesgtbl_vnseclib_msg[VNSEC_MSG_COUNT] = {
    [0] = "Reserved: DO NOT USE!",
    [4] = "2650-004 Unable to allocate memory.",
    [5] = "2650-005 Buffer has incorrect identifier or is corrupt.",
    [6] = "2650-006 Invalid mechanism code.",
    [7] = "2650-007 Invalid buffer or ACL entry version number.",
    [19] = "2650-019 An error occurred during processing of the configuration file or the configuration file does not exist.",
    [32] = "2650-032 libvn_sec Memory allocation failure.",
    [41] =
        "2650-041 libvn_sec Failure: The MPM specified by the mechanism code\n"
        "or mnemonic provided has been either removed or marked as containing\n"
        "inconsistent data.\n"
        "Code/mnemonic of MPM: %1$s\n"
        "MPM's state: %2$08x\n",
    [50] = "2650-050 Unable to find or obtain information about the MPM file: %1$s (stat(): %2$d).\n",
    [51] =
        "2650-051 Unable to load the MPM file: %1$s (dlopen(): %2$d)\n"
        "\tdlerror(): %3$s\n",
    [52] =
        "2650-052 Unable to locate the MPM initialization routine: %1$s (dlsym(): %2$d)\n"
        "\tdlerror(): %3$s\n",
    [74] =
        "2650-074 libvn_sec: Internal Error: The length of the environment\n"
        "\tvariable %1$s exceeds the maximum allowed of 64 characters.\n",
    [75] =
        "2650-075 libvn_sec: Configuration Error: The length of the value for the environment\n"
        "\tvariable %1$s exceeds the maximum allowed of 256 characters.\n",
    [76] =
        "2650-076 libvn_sec: Mechanism Error: The length of the MPM mnemonic %1$s is greater\n"
        "\tthan the maximum length allowed by VnSec.\n",
    [77] =
        "2650-077 libvn_sec: Internal failure detected.\n"
        "\tFunction name: %1$s\n"
        "\tReturn code from function: %2$d\n"
        "\tRoutine calling the function: %3$s\n",
    [79] = "2650-079 libvn_sec: Internal failure: %1$s has no code-set converter.\n",
    [80] =
        "Syntax:\n"
        "\tvnaccesscheck [-c] [-s] [-u <username>] [-v] -f <ACL file name>\n"
        "or, for help:\n"
        "\tvnaccesscheck -h\n",
    [81] =
        "vnaccesscheck: Checks an ACL file for syntactical validity.\n"
        "Syntax:\n"
        "\tvnaccesscheck [-c] [-s] [-u <username>] [-v] -f <ACL file name>\n"
        "or, for help:\n"
        "\tvnaccesscheck -h\n"
        "\n"
        "\t-c\tContinue after an error to the end of the file, reporting every error.\n"
        "\t-f\tThe ACL file to check; a name not beginning with '/' is relative to\n"
        "\t\tthe current directory.\n"
        "\t-h\tShow this help text.\n"
        "\t-s\tCompile the file and write its cache file (the file's name with\n"
        "\t\t\".cacl\" appended). Ignored with -u.\n"
        "\t-u\tThe file lies in this user's home directory and must be owned by the\n"
        "\t\tuser; the name given with -f must then be a plain file name.\n"
        "\t-v\tShow each entry, and report an empty file.\n",
    [82] =
        "2650-080 libvn_sec: Mechanism mnemonic error: The MPM mnemonic %1$s\n"
        "\tis not a valid mnemonic of a configured MPM.\n",
    [86] =
        "2650-084 libvn_sec: configuration error: the MPM defined with mnemonic %1$s\n"
        "\tand code 0x%2$08x has the same priority as the MPM defined with mnemonic %3$s\n"
        "\tand code 0x%4$08x: %5$d\n",
    [87] =
        "2650-085 libvn_sec: configuration error: the MPM defined with mnemonic %1$s\n"
        "\tand code 0x%2$08x has the same mnemonic or code as the MPM defined with\n"
        "\tmnemonic %3$s and code 0x%4$08x.\n",
    [101] =
        "2650-101 Failure: Incorrect parameters provided to %1$s.\n"
        "\tPositional parameter number: %2$d\n"
        "\tParameter value: 0x%3$x\n",
    [102] =
        "2650-102 Failure: Memory allocation failure in %1$s.\n"
        "\tAttempted allocation: %2$d bytes\n",
    [104] =
        "2650-104 Failure: Internal error in the ACL library.\n"
        "\tFile name: %1$s\n"
        "\tLine number: %2$d\n"
        "\tCode: %3$d\n",
    [106] = "2650-106 Failure: The ACL buffer provided is not valid.\n",
    [107] = "2650-107 Failure: The ACL entry type %1$d is not valid.\n",
    [108] = "2650-108 Failure: The ACL entry lacks the mechanism or identity that its type requires.\n",
    [109] = "2650-109 Failure: The ACL buffer is empty or has an incorrect identifier or version.\n",
    [110] =
        "2650-110 Failure: The ACL buffer is corrupt: its lengths do not fit its contents.\n"
        "\tFile name: %1$s\n"
        "\tLine number: %2$d\n",
    [111] =
        "2650-111 Failure: The ACL buffer holds more than one entry for unauthenticated\n"
        "or for any other clients.\n",
    [113] = "2650-113 Failure: The ACL buffer has an incorrect identifier.\n",
    [114] = "2650-114 Failure: The ACL buffer has an incorrect version.\n",
    [115] = "2650-115 Failure: The ACL buffer is not in the byte order of this host.\n",
    [116] = "2650-116 Failure: The ACL entry type %1$d is not valid.\n",
    [117] =
        "2650-117 Failure: The ACL entry of type %1$d lacks the mechanism or identity that\n"
        "its type requires.\n",
    [118] =
        "2650-118 Failure: The ACL holds no entry of type %1$d with mechanism \"%2$s\" and\n"
        "identity \"%3$s\".\n",
    [119] =
        "2650-119 Failure: The ACL buffer is too short: %1$d bytes.\n"
        "\tFile name: %2$s\n"
        "\tLine number: %3$d\n",
    [120] =
        "2650-120 Failure: The ACL buffer holds a sub-ACL of type %1$d, which is not valid.\n"
        "\tFile name: %2$s\n"
        "\tLine number: %3$d\n",
    [121] =
        "2650-121 Failure: The ACL buffer holds a sub-ACL of type %1$d with a mechanism.\n"
        "\tFile name: %2$s\n"
        "\tLine number: %3$d\n",
    [122] =
        "2650-122 Failure: The ACL buffer holds more than one entry for unauthenticated\n"
        "or for any other clients.\n"
        "\tFile name: %1$s\n"
        "\tLine number: %2$d\n",
    [123] =
        "2650-123 Failure: The ACL buffer holds a mechanism mnemonic length of %1$d,\n"
        "which is not valid.\n"
        "\tFile name: %2$s\n"
        "\tLine number: %3$d\n",
    [124] =
        "2650-124 Failure: The length of the mechanism mnemonic %1$s in the ACL buffer\n"
        "does not match the mnemonic.\n"
        "\tFile name: %2$s\n"
        "\tLine number: %3$d\n",
    [125] =
        "2650-125 Failure: The ACL buffer holds an entry of version %1$d, which is not valid.\n"
        "\tFile name: %2$s\n"
        "\tLine number: %3$d\n",
    [126] =
        "2650-126 Failure: The ACL buffer holds an identity in an entry for unauthenticated\n"
        "or for any other clients.\n"
        "\tFile name: %1$s\n"
        "\tLine number: %2$d\n",
    [127] =
        "2650-127 Failure: The length of an identity in the ACL buffer does not match\n"
        "the identity.\n"
        "\tFile name: %1$s\n"
        "\tLine number: %2$d\n",
    [128] = "2650-128 Failure: The ACL entry type 0x%1$x asked for is not valid.\n",
    [129] = "2650-129 Failure: No security mechanism was given for the ACL lookup.\n",
    [130] = "2650-130 Failure: No identity was given for the ACL lookup.\n",
    [131] =
        "2650-131 Failure: Internal error: a lock operation of the ACL library failed.\n"
        "\tFile name: %1$s\n"
        "\tLine number: %2$d\n"
        "\tCode: %3$d\n",
    [132] =
        "2650-132 Failure: The mechanism mnemonic of an identity handler must have\n"
        "1 to 16 characters.\n",
    [134] = "2650-134 Failure: The user name provided is empty.\n",
    [135] =
        "2650-135 Failure: The file %1$s cannot be found or examined, or is not a\n"
        "regular file (errno %2$d).\n",
    [137] = "2650-137 Failure: The ACL file %1$s cannot be opened (errno %2$d).\n",
    [139] =
        "2650-139 Failure: Only %1$d of the %2$d bytes of the ACL file could be read\n"
        "(errno %3$d).\n",
    [140] = "2650-140 Failure: The user %1$s is not known to this system.\n",
    [141] =
        "2650-141 Failure: The ACL file %1$s is not owned by the user %2$s, or it is\n"
        "writable by group or others.\n",
    [142] = "2650-142 Failure: The UTF-8 code-set converter could not be opened.\n",
    [143] = "2650-143 Failure: A string could not be converted to or from UTF-8.\n",
    [144] = "2650-144 Failure: The ACL file holds a zero byte before its end, at line %1$d.\n",
    [145] =
        "2650-145 Failure: The mechanism mnemonic %1$s at line %2$d in the ACL file is\n"
        "longer than 16 characters.\n",
    [146] = "2650-146 Failure: The permission letter '%1$c' is not valid.\n",
    [147] =
        "2650-147 Failure: No ACL entry grants permissions to type 0x%1$x, mechanism\n"
        "\"%2$s\", identity \"%3$s\".\n",
    [148] = "2650-148 Failure: The ACL file name %1$s is too long to form its cache file name.\n",
    [149] =
        "2650-149 Failure: The cache file of the ACL file %1$s is not a regular file with\n"
        "the ACL file's owner and group.\n",
    [150] =
        "2650-150 Failure: The cache file of the ACL file %1$s does not have the ACL\n"
        "file's permissions.\n",
    [151] = "2650-151 Failure: The file %1$s cannot be created or opened for writing.\n",
    [152] =
        "2650-152 Failure: Only %1$d of the %2$d bytes could be written to the cache file\n"
        "(errno %3$d).\n",
    [154] =
        "2650-154 Failure: The owner of the cache file %1$s cannot be set to user id %2$d\n"
        "and group id %3$d.\n",
    [155] = "2650-155 Failure: The permissions of the cache file %1$s cannot be set to 0%2$o.\n",
    [157] =
        "2650-157 Failure: The ACL holds a second entry of type %1$c for mechanism %2$s\n"
        "and identity %3$s.\n",
    [158] =
        "2650-158 Failure: The ACL entry at line %1$d in the ACL file is longer than the\n"
        "maximum of 1096 characters.\n",
    [160] =
        "2650-160 Failure: The following option was specified more than once:\n"
        "\t %1$s\n"
        "Please verify that the command was issued correctly.\n",
    [161] =
        "2650-161 Failure: The command detected an incorrect option or a missing option\n"
        "argument.  Please verify that the command was issued correctly.\n",
    [162] =
        "2650-162 Failure: required options not provided.  Verify that the command was\n"
        "entered correctly, using the following usage message as a guide.\n",
    [163] =
        "2650-163 Warning: The '-S' option is not supported; the file is examined\n"
        "in the normal way.\n",
    [164] =
        "2650-164 Warning: The '-s' option is ignored because the\n"
        "command was invoked with the '-u' option.\n",
    [165] =
        "2650-165 Failure: The ACL file name %1$s cannot be used for the user %2$s: it\n"
        "holds a '/' or makes the path too long.\n",
    [166] = "2650-166 Failure: The routine %1$s failed (errno %2$d).\n",
    [168] =
        "2650-168 Failure: The ACL file %1$s does not exist or is not a regular file\n"
        "(errno %2$d).\n",
    [169] =
        "2650-169 Failure: The ACL file %1$s is not owned by the user %2$s, or it is\n"
        "writable by group or others.\n",
    [170] = "2650-170 Failure: The ACL file %1$s cannot be opened (errno %2$d).\n",
    [171] = "2650-171 Warning: The ACL file %1$s is empty.\n",
    [172] =
        "2650-172 Failure: The ACL entry at line %1$d in the ACL file is missing a\n"
        "required field.\n",
    [173] =
        "2650-173 Failure: The ACL entry at line %1$d in the ACL file has characters\n"
        "after its last field.\n",
    [174] = "2650-174 Failure: The ACL holds a second entry of type %1$c.\n",
    [175] = "2650-175 Failure: The ACL holds a second entry of type %1$c for the identity %2$s.\n",
    [176] = "2650-176 Warning: The ACL file holds errors; no cache file was written.\n",
    [177] = "2650-177 Failure: The temporary file %1$s cannot be renamed to %2$s.\n",
    [178] = "2650-178 Failure: The permission bit 0x%1$x has no permission letter.\n",
    [179] =
        "2650-179 Failure: The ACL entry at line %1$d in the ACL file has the type \"%2$s\",\n"
        "which is not valid. Valid types are n, o, u, e and g (or N, O, U, E and G).\n",
    [180] =
        "2650-180 Failure: The ACL entry at line %1$d in the ACL file has the permissions\n"
        "\"%2$s\", which are not valid.\n",
    [181] =
        "2650-167 Failure: The path formed from the directory %1$s and the file name %2$s\n"
        "is too long.\n",
    [182] = "%1$stype = %2$c; permission = %3$s\n",
    [183] = "%1$stype = %2$c; mech = %3$s; id = %4$s; permission = %5$s\n",
    [184] = "%1$stype = %2$c; id = %3$s; permission = %4$s\n",
    [185] =
        "%1$sSubacl:\n"
        "%2$s(length = %3$d byte(s); type = %4$d; mech = %5$s; ACLE count = %6$d)\n",
    [186] = "The ACL provided is not valid!\n",
    [187] =
        "ACL (length = %1$d byte(s)):\n"
        "\tversion = %2$d\n"
        "\tbyte order = %3$d\n"
        "\tsub-ACL count = %4$d\n",
    [188] =
        "2650-264 vnkeycachemake Failure: The value of the on-disk key cache\n"
        "size provided is not valid.  A valid value is a positive, non-zero integer.\n",
    [200] =
        "2650-500 libvn_mss: Incorrect parameters provided to %1$s.\n"
        "\tPositional parameter number: %2$d\n"
        "\tParameter value: 0x%3$x\n",
    [201] =
        "2650-501 libvn_mss: Memory allocation failure in %1$s.\n"
        "\tAttempted allocation: %2$d bytes\n",
    [210] =
        "2650-510 libvn_mss: The key provided does not have a\n"
        "\tsupported type (0x%1$08x) or is mal-formatted.\n",
    [248] =
        "2650-548 vnkeyfile Failure: required options not provided.  Verify\n"
        "that the command was entered correctly, using the following usage message\n"
        "as a guide.\n",
    [249] =
        "2650-549 vnkeyfile Failure: The following option was specified more\n"
        "than once:\n"
        "\t %1$s\n"
        "Please verify that the command was issued correctly.\n",
    [250] =
        "2650-550 vnkeyfile Failure: The command detected an incorrect option\n"
        "or a missing option argument.  Please verify that the command was issued\n"
        "correctly.\n",
    [270] =
        "2650-570 vnmss_crypto Failure:  A Zolt cryptographic routine encountered\n"
        "an error during its execution.\n"
        "Name of the failing routine: %1$s\n"
        "Return code from failing routine: %2$d\n"
        "Contact ZRQ Customer Service Support and report this problem.\n"
        "File name: %3$s\n"
        "Line number: %4$d\n",
    [272] =
        "2650-572 vnmss_crypto Failure:  The value of the typed key provided is\n"
        "not valid: it does not represent a valid PKCS#8 encoded private or SPKI\n"
        "encoded public key.\n"
        "Key type: 0x%1$x\n"
        "Decoded key type: %2$d\n"
        "Contact ZRQ Customer Service Support and report this problem.\n"
        "File name: %3$s\n"
        "Line number: %4$d\n",
    [273] =
        "2650-573 vnscrypto Failure:  The decrypted message is not valid.\n"
        "Please ensure that the cipher provided was not corrupted before decrypting it\n"
        "and that the key used for decrypting the cipher pairs the key used for\n"
        "encrypting the message.\n"
        "File name: %1$s\n"
        "Line number: %2$d\n",
    [277] =
        "2650-577 vnscrypto Failure:  Unable to decode the private/public key\n"
        "material from the PKCS#8/SPKI format.\n"
        "Please ensure that the private and public keys provided are valid and in pair.\n"
        "File name: %1$s\n"
        "Line number: %2$d\n",
    [304] = "2650-604 libvn_crypt: Invalid buffer provided for decryption routine (%1$s):buffer length(%2$d)\n",
    /* Identity mapping and its check command: 2650-6xx at their number less 300. */
    [265] =
        "vnusermapcheck: Verification utility for the VnSec security identity mapping\n"
        "\t vnusermapcheck -h | -i | { [-d  l | m | h ] -m mechanism security_id }\n"
        "\t -h\tShows this usage text.\n"
        "\t -i\tLists the security mechanisms configured on this node.\n"
        "\t -d\tDetail level: l (low, the default) shows the result only, m (medium) also\n"
        "\t\tthe map entry that decided, h (high) every entry examined.\n"
        "\t -m\tThe mnemonic of the security mechanism.\n"
        "\t security_id\tThe security network identifier to map.\n",
    [350] = "2650-650 libvn_idm Failure: Incorrect parameter passed to %1$s: position %2$d, value %3$s.\n",
    [351] = "2650-651 libvn_idm Failure: Incorrect parameter passed to %1$s: position %2$d, value %3$p.\n",
    [353] = "2650-653 libvn_idm Failure: %1$s was not permitted to open the identity map file %2$s.\n",
    [354] = "2650-654 libvn_idm Failure: %1$s could not allocate %2$d bytes of memory.\n",
    [355] =
        "2650-655 libvn_idm Failure: Internal failure detected.\n"
        "\tFunction name: %1$s\n\tReturn code from function: %2$d\n"
        "\tRoutine calling the function: %3$s\n",
    [356] = "2650-656 libvn_idm Failure: %1$s timed out waiting for a lock on the identity map file %2$s.\n",
    [357] = "2650-657 libvn_idm Failure: Unable to open a stream on the identity map file %1$s (descriptor %2$d, errno %3$d).\n",
    [358] = "2650-658 libvn_idm Failure: %1$s could not allocate %2$d bytes of memory while reading map entries.\n",
    [360] = "2650-660 libvn_idm Failure: No identity translator is registered for the security mechanism %1$s.\n",
    [361] = "2650-661 libvn_idm Failure: %1$s could not obtain the system resources for a mutex.\n",
    [362] = "2650-662 libvn_idm: The identity mapping rule is not valid.\n",
    [363] = "2650-663 libvn_idm: The registry type of the rule differs from that of the identity.\n",
    [364] = "2650-664 libvn_idm: The rule has %1$d tokens and the identity %2$d.\n",
    [365] = "2650-665 libvn_idm: The network identity is not valid.\n",
    [366] = "2650-666 libvn_idm: The token pattern %1$s does not match %2$s.\n",
    [367] = "2650-667 libvn_idm: The registry name pattern %1$s does not match %2$s.\n",
    [368] =
        "2650-668 vnusermapcheck Failure: The security configuration file cannot be read.\n"
        "\tVerify that /var/vn/cfg/vnsec.cfg or /usr/sbin/vorn/cfg/vnsec.cfg exists and is readable.\n",
    [369] = "2650-669 vnusermapcheck Failure: Unable to allocate memory.\n",
    [370] =
        "2650-670 vnusermapcheck Failure: Internal failure detected.\n"
        "\tFunction name: %1$s\n\tReturn code from function: %2$d\n"
        "\tRoutine calling the function: %3$s\n",
    [371] = "2650-671 vnusermapcheck Failure: The module of the security mechanism %1$s cannot be loaded.\n",
    [373] = "2650-673 vnusermapcheck Failure: The identity translator was given incorrect parameters.\n",
    [374] = "2650-674 vnusermapcheck Failure: The identity translator failed with code %1$d.\n",
    [376] = "2650-676 vnusermapcheck Failure: The mapping rule was applied with incorrect parameters.\n",
    [377] =
        "2650-677 vnusermapcheck Failure: No identity map file can be read.\n"
        "\tVerify /var/vn/cfg/vnsec_map.local, /var/vn/cfg/vnsec_map.global and\n"
        "\t/usr/sbin/vorn/cfg/vnsec_map.global.\n",
    [378] = "2650-678 vnusermapcheck Failure: A required option or operand is missing.\n",
    [379] = "2650-679 vnusermapcheck Failure: The detail level %1$c is not valid; use l, m or h.\n",
    [380] = "2650-680 vnusermapcheck Failure: The -d option was given more than once.\n",
    [381] = "2650-681 vnusermapcheck Failure: The -m option was given more than once.\n",
    [382] = "2650-682 vnusermapcheck Failure: The -d option needs a detail level.\n",
    [383] = "2650-683 vnusermapcheck Failure: An option is not valid or misses its argument.\n",
    [384] = "2650-684 vnusermapcheck Failure: The -i and -m options cannot be used together.\n",
    [385] = "2650-685 vnusermapcheck Failure: The module file %1$s does not exist or is empty.\n",
    [386] = "2650-686 vnusermapcheck Failure: The loader refused the module: %1$s\n\tModule: %2$s\n",
    [387] = "2650-687 vnusermapcheck Failure: The module has no initialization routine: %1$s\n\tModule: %2$s\n",
    [388] = "2650-688 vnusermapcheck: The security mechanism provides no identity mapping.\n",
    [395] = "2650-695 vnusermapcheck Failure: The security mechanism %1$s is not configured on this node.\n",
    [396] = "2650-696 vnusermapcheck Failure: The security network identifier is empty.\n",
    [397] = "2650-697 vnusermapcheck Failure: Only one security network identifier may be given.\n",
    [398] = "2650-698 libvn_idm Failure: The user %1$s is not known on this node.\n",
    [399] = "2650-699 libvn_idm Failure: The group id %1$d has no group entry.\n",
    [400] = "2650-700 libvn_idm Failure: The group list cannot be read (errno %1$d).\n",
    [429] = "%1$s:Trace         :",
    [430] = "%1$s:Attention     :",
    [431] = "%1$s:Error         :",
    [432] = "%1$s:Internal Error:",
    [501] =
        "2650-932 %1$s Failure: A required option or argument was omitted\n"
        "from this command.\n",
    [502] =
        "2650-933 %1$s Failure: The following option was specified more\n"
        "than once:\n"
        "\t %2$s\n"
        "Please verify that the command was issued correctly.\n",
    [503] =
        "2650-938 %1$s Failure: The command detected an incorrect option\n"
        "or a missing option argument.  Please verify that the command was issued\n"
        "correctly.\n",
    [504] =
        "2650-941 %1$s Failure: Invalid message number string detected as\n"
        "argument to the %2$s option.  Message number strings are expected to have the\n"
        "following format:\n"
        "\txxxx-yyy.\n"
        "The failure condition was detected when parsing this portion of the argument\n"
        "string:\n"
        "\t%3$s.\n",
    [505] =
        "2650-942 %1$s Failure: Unable to access the Host Based Authentication\n"
        "mechanism configuration file on this system.\n"
        "Configuration file: %2$s\n",
    [506] =
        "2650-944 vntrustlist Failure: The value provided for the host identity value\n"
        "does not end on a full byte boundary:\n"
        "\t%1$s\n",
    [507] =
        "2650-961 vnhostkeymake Failure: required options not provided.  Verify\n"
        "that the command was entered correctly, using the following usage message\n"
        "as a guide.\n",
    [508] =
        "2650-962 vnhostkeymake Failure: The following option was specified more\n"
        "than once:\n"
        "\t %1$s\n"
        "Please verify that the command was issued correctly.\n",
    [509] =
        "2650-963 vnhostkeymake Failure: The command was issued with conflicting\n"
        "options.  The following options cannot be specified together in the same\n"
        "execution of this command:\n"
        "\t %1$s and %2$s\n"
        "Please verify that the command was issued correctly.\n",
    [510] =
        "2650-987 vntrustlist Failure: required options not provided.  Verify\n"
        "that the command was entered correctly, using the following usage message\n"
        "as a guide.\n",
    [511] =
        "2650-988 vntrustlist Failure: The following option was specified more\n"
        "than once:\n"
        "\t %1$s\n"
        "Please verify that the command was issued correctly.\n",
    [512] =
        "2650-989 vntrustlist Failure: The following host was not found in the\n"
        "trusted host list file:\n"
        "\t%1$s\n",
    [513] =
        "2650-990 vntrustlist Failure: The command was issued with conflicting\n"
        "options.  The following options cannot be specified together in the same\n"
        "execution of this command:\n"
        "\t %1$s and %2$s\n"
        "Please verify that the command was issued correctly.\n",
    [514] =
        "2650-991 vntrustlist Failure: The '%1$s' option must be specified when\n"
        "using the '%2$s' option.\n",
    [515] =
        "2650-994 vntrustlist Failure: The command detected an incorrect option\n"
        "or a missing option argument.  Please verify that the command was issued\n"
        "correctly.\n",
};

const char *const cu_badid_vnseclib_msg = "Bad message id for message set vnseclib_msg";

const char *vnsec_msg_text(int row) {
  if (row >= 1 && row < VNSEC_MSG_COUNT && cu_mesgtbl_vnseclib_msg[row]) return cu_mesgtbl_vnseclib_msg[row];
  return cu_badid_vnseclib_msg;
}
