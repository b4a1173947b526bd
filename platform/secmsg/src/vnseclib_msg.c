/* Built-in default texts of "vnseclib.cat", set 1: the security libraries and commands.
 * Row n is message n; rows no component uses yet are empty. */
#include "vn/vnseclib_msg.h"

/* Built-in message texts, stored in a constant table indexed by row number, plus a lookup that
   turns a row into a text and gives a fixed fallback when the row has none. The row is the key,
   not the number printed in the text: row 82 prints 2650-080 and row 188 prints 2650-264.
   Designated initializers place each text, so source order is free, a row left out is a null
   pointer, and a row given twice keeps only its last text. Conversions such as %1$s name their
   argument by position, so a changed text must still fit the argument order and types its callers
   pass. */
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
    [389] = "2650-698 libvn_idm Failure: The user %1$s is not known on this node.\n",
    [390] = "2650-699 libvn_idm Failure: The group id %1$d has no group entry.\n",
    [391] = "2650-700 libvn_idm Failure: The group list cannot be read (errno %1$d).\n",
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
    [167] =
        "Usage: vnkeyfile { -a | -d | -h | -l } [-f keyfilename] [-k keyvalue]\n"
        "                 [-t keytype] [-v keyversion]\n"
        "  -a   Adds a key (needs -f, -t and -k).\n"
        "  -d   Deletes the key of version -v (needs -f and -v).\n"
        "  -f   The typed key file.\n"
        "  -h   Displays this usage message.\n"
        "  -k   The key value in hexadecimal.\n"
        "  -l   Lists the keys of the file.\n"
        "  -t   The key type: des_cbc, des_md5, 3des_md5, aes256_md5, rsa512_sha, rsa1024_sha.\n"
        "  -v   The key version.\n",
    [189] =
        "2650-260 vnkeycachemake Failure: The -c option was specified more than once.\n",
    [190] =
        "2650-261 vnkeycachemake Failure: The -m option was specified more than once.\n",
    [191] =
        "2650-262 vnkeycachemake Failure: The -n option was specified more than once.\n",
    [192] =
        "2650-263 vnkeycachemake Failure: The -t option was specified more than once.\n",
    [193] =
        "2650-265 vnkeycachemake Failure: The command detected an incorrect option\n"
        "or a missing option argument.\n",
    [194] =
        "2650-266 vnkeycachemake Failure: The key cache file name (-c) is required.\n",
    [195] =
        "2650-267 vnkeycachemake Failure: The -i option cannot be specified with\n"
        "the -n, -k, -t, -q or -f options.\n",
    [196] =
        "2650-268 vnkeycachemake Failure: Only one of -n, -k and -t, or -q may be\n"
        "specified to name the pre-encryption key.\n",
    [197] =
        "2650-269 vnkeycachemake Failure: The key generation method is not valid.\n"
        "Valid methods are des_md5, 3des_md5 and aes256_md5.\n",
    [198] =
        "2650-270 vnkeycachemake Failure: The -k and -t options must be specified\n"
        "together.\n",
    [199] =
        "2650-271 vnkeycachemake Failure: The pre-encryption key type is not valid:\n"
        "\t%1$s\n",
    [202] =
        "2650-272 vnkeycachemake Failure: The pre-encryption key value is empty or\n"
        "has an odd number of hexadecimal digits.\n",
    [203] =
        "2650-273 %1$s Failure: Access to the key cache file path is denied.\n",
    [204] =
        "2650-274 %1$s Failure: A component of the key cache file path is not a\n"
        "directory.\n",
    [205] =
        "2650-275 %1$s Failure: The key cache file path cannot be examined\n"
        "(errno %2$d).\n",
    [206] =
        "2650-276 %1$s Failure: The key cache file exists and is not a regular file\n"
        "(file type %2$d).\n",
    [207] =
        "2650-277 %1$s Failure: The existing key cache file cannot be removed\n"
        "(errno %2$d).\n",
    [208] =
        "2650-278 %1$s Failure: The existing key cache file cannot be removed: the\n"
        "file system is read-only.\n",
    [209] =
        "2650-279 vnkeycachemake Failure: The -k option was specified more than once.\n",
    [211] =
        "==================================================\n",
    [212] =
        "Key File Path Name:     %1$s\n",
    [213] =
        "Number of keys in file: %1$d\n",
    [214] =
        "Active Key Version:     %1$d\n",
    [215] =
        "--------------------------------------------------\n",
    [216] =
        "Key Type Name:          %1$s\n",
    [217] =
        "                        %1$s formatted message digests\n"
        "                        %2$s encryption of digests\n",
    [218] =
        "Key Type Name:          Unknown - possibly created by newer version of\n"
        "                        the vnkeyfile command or the libvn_mss library.\n",
    [219] =
        "Key Version Number:     %1$d\n",
    [220] =
        "Key Value Length:       %1$d\n",
    [221] =
        "Key Value:              ",
    [251] =
        "2650-551 vnkeyfile Failure: The command was issued with conflicting\n"
        "options.  The following options cannot be specified together in the same\n"
        "execution of this command:\n"
        "\t %1$s and %2$s\n"
        "Please verify that the command was issued correctly.\n",
    [252] =
        "2650-552 vnkeyfile Failure: The command detected an incorrect or\n"
        "unsupported key type specification:\n"
        "\t%1$s\n",
    [253] =
        "2650-553 vnkeyfile Failure: The key version must consist of decimal digits\n"
        "only:\n"
        "\t%1$s\n",
    [254] =
        "2650-554 vnkeyfile Failure: The key value must be an even number of\n"
        "hexadecimal digits:\n"
        "\t%1$s\n",
    [255] =
        "2650-555 vnkeyfile Failure: The key value is longer than the maximum of\n"
        "1024 bytes, or too long for its key type.\n",
    [256] =
        "2650-556 vnkeyfile Failure: Internal failure detected.\n"
        "\tFunction name: %1$s\n"
        "\tReturn code from function: %2$d\n"
        "\tRoutine calling the function: %3$s\n",
    [257] =
        "2650-557 vnkeyfile Failure: The key file cannot be written: no space is\n"
        "available, or the directory does not exist:\n"
        "\t%1$s\n",
    [258] =
        "2650-558 vnkeyfile Failure: A lock on the key file could not be obtained\n"
        "in time.  Another process may be using the file.  Retry the command later.\n",
    [259] =
        "2650-559 vnkeyfile Failure: The key file is corrupted or was created by a\n"
        "later version of the library:\n"
        "\t%1$s\n",
    [260] =
        "2650-560 vnkeyfile Failure: The user does not have the privilege to access\n"
        "the key file:\n"
        "\t%1$s\n",
    [261] =
        "2650-561 vnkeyfile Failure: The key file cannot be opened or holds no keys:\n"
        "\t%1$s\n",
    [262] =
        "2650-562 vnkeyfile Failure: The system ran out of kernel memory.\n",
    [263] =
        "2650-563 vnkeyfile Failure: The key file %1$s already holds a key of\n"
        "version %2$d.\n",
    [264] =
        "2650-564 vnkeyfile Failure: The key file %1$s holds keys of another type\n"
        "than %2$s.\n",
    [266] =
        "2650-565 vnkeyfile Failure: The active key of the key file %1$s cannot be\n"
        "deleted (version %2$d).\n",
    [267] =
        "2650-566 vnkeyfile Failure: Unable to allocate memory.\n",
    [268] =
        "2650-567 vnkeyfile Failure: The key file %1$s holds no key of version %2$d.\n",
    [326] =
        "Usage: vnhostkeymake { -c | -d | -h | -i | -n | -r } [-f] [-m method]\n"
        "                     [-p publickeyfile] [-q privatekeyfile]\n"
        "  -c   Converts the private key file to the PKCS encoding.\n"
        "  -d   Displays the host identifier token of the local host.\n"
        "  -f   With -n: replaces existing key files.\n"
        "  -h   Displays this usage message.\n"
        "  -i   Lists the key generation methods and the default method.\n"
        "  -m   With -n: the key generation method.\n"
        "  -n   Generates a new key pair.\n"
        "  -p   The public key file.\n"
        "  -q   The private key file.\n"
        "  -r   Removes the private and the public key file.\n",
    [327] =
        "\t rsa512            \t RSA key generation method, 512-bit key\n",
    [328] =
        "\t rsa1024           \t RSA key generation method, 1024-bit key\n",
    [329] =
        "The default method used by this command is '%1$s'\n",
    [330] =
        "%1$s\n"
        "(generation method: %2$s)\n",
    [332] =
        "Usage: vntrustlist { -a | -d | -h | -l | -r | -s | -z } [-f trustedhostfile]\n"
        "                   [-n hostname] [-m method] [-p identifier]\n"
        "  -a   Adds or replaces the entry of host -n with identifier -p made by method -m.\n"
        "  -d   Removes the entry of host -n.\n"
        "  -f   The trusted host list file.\n"
        "  -h   Displays this usage message.\n"
        "  -l   Lists the entries of the file.\n"
        "  -m   The identifier generation method: rsa512 or rsa1024.\n"
        "  -n   The host name or network address.\n"
        "  -p   The identifier value in hexadecimal.\n"
        "  -r   Removes the file.\n"
        "  -s   Adds an entry for every host name and address of the local host.\n"
        "  -z   Compacts the file.\n",
    [333] =
        "vntrustlist: Created trusted host list file:\n"
        "\t%1$s\n",
    [334] =
        "vntrustlist: Removed trusted host list file:\n"
        "\t%1$s\n",
    [335] =
        "vntrustlist: The following host was removed from the trusted host list:\n"
        "\t%1$s\n",
    [336] =
        "vntrustlist: The following trusted host list has been compressed:\n"
        "\t %1$s\n",
    [337] =
        "vntrustlist: Contents of trusted host list file:\n"
        "--------------------\n",
    [338] =
        "Host Identity:                %1$s\n"
        "Identifier Generation Method: %2$s\n"
        "Identifier Value:\n"
        "%3$s\n"
        "--------------------\n",
    [398] =
        "                  Status:  Available\n",
    [399] =
        "                  Status:  Configuration Error - Missing.\n",
    [400] =
        "                  Status:  Configuration Error - Empty.\n",
    [401] =
        "                  Status:  Configuration Error - Not a regular file.\n",
    [402] =
        "                  Status:  Configuration Error - Cannot determine\n"
        "                           file status.\n",
    [403] =
        "                  Status:  Usage Error - User cannot access file.\n",
    [404] =
        "                  Status:  Attention - Expected file permissions\n"
        "                           are 0400 (r--------).\n",
    [405] =
        "                  Status:  Attention - Expected file permissions\n"
        "                           are 0444 (r--r--r--).\n",
    [406] =
        "                  Status:  Attention - Expected file owner is root.\n",
    [407] =
        "------------------------------------------------------------------------\n"
        "Host Based Authentication Mechanism Verification Check\n",
    [408] =
        "\n"
        "Private and Public Key Verifications\n",
    [409] =
        "\n"
        "Host Based Authentication Mechanism Verification Check completed.\n"
        "------------------------------------------------------------------------\n",
    [410] =
        "\n"
        "      Configuration file:  %1$s\n",
    [411] =
        "                Key Type:  rsa512\n"
        "                           RSA key generation method, 512-bit key.\n",
    [412] =
        "                Key Type:  rsa1024\n"
        "                           RSA key generation method, 1024-bit key.\n",
    [413] =
        "                Key Type:  Attention - unknown key type.\n",
    [414] =
        "\n"
        "        Private Key file:  %1$s\n",
    [415] =
        "                  Source:  %1$s command line argument.\n",
    [416] =
        "                  Source:  Configuration file.\n",
    [417] =
        "\n"
        "         Public Key file:  %1$s\n",
    [418] =
        "\n"
        "              Key Parity:  Configuration Error - Public and private\n"
        "                           keys are not in pair.\n",
    [419] =
        "\n"
        "              Key Parity:  Public and private keys are in pair.\n",
    [420] =
        "\n"
        "Trusted Host List File Verifications\n",
    [421] =
        "\n"
        "  Trusted Host List file:  %1$s\n",
    [422] =
        "\n"
        "                Identity:  %1$s\n",
    [423] =
        "                  Status:  Trusted host.\n",
    [424] =
        "                  Status:  Attention - Public key value does not match\n"
        "                           value obtained from public key file.\n",
    [425] =
        "                  Status:  Attention - Not a trusted host.\n",
    [426] =
        "%1$s: Verifies the Host Based Authentication mechanism configuration\n"
        "of the local system.\n",
    [427] =
        "Usage: %1$s [ [ -d | -h | -m | -s ] | [ -e msgnum[,msgnum...] ]\n"
        "          [ -l { 1 | 2 | 3 | 4 } | -b ] [ -p pubkeyfile ] [ -q pvtkeyfile ]\n"
        "          [ -t thlfile ] ]\n",
    [428] =
        "%1$s: Verifies Host Based Authentication mechanism basic configuration\n",
    [433] =
        "                  Status:  Configuration Error - File not in\n"
        "                           proper format, or file corrupted\n",
    [434] =
        "%1$s checks the configuration file of the authentication daemon, the\n"
        "private and public key files of the host, that the two keys form a pair, and\n"
        "that the trusted host list holds every identity of the local host with the\n"
        "local public key.\n"
        "Exit codes: 0 every check passed, 10 attention, 20 configuration error,\n"
        "127 usage error or other failure.\n",
    [436] =
        "%1$s: Private and public key parity test failed.  The private key file\n"
        "%2$s and the public key file %3$s do not hold a key pair.\n"
        "Name the right files with the %4$s and %5$s options, or create a new pair\n"
        "with vnhostkeymake.\n",
    [437] =
        "%1$s: Attention: Some identities of the local host are not listed in the\n"
        "trusted host list file %2$s (%3$s).\n",
    [438] =
        "%1$s: Attention: Some identities of the local host are listed in the trusted\n"
        "host list file %2$s with another key than the one in the public key file\n"
        "%3$s (%4$s, %5$s).\n",
    [439] =
        "                  Status:  Attention - The key cannot be read.\n",
    [441] =
        "%1$s: Attention: The trusted host list file %2$s is not usable or empty\n"
        "(%3$s).\n",
    [442] =
        "%1$s: The Host Based Authentication (HBA) mechanism identities for\n"
        "the local system are:\n",
    [443] =
        "%1$s: Attention: No identities were found for the local system.\n",
    [444] =
        "\n"
        "%1$s: At least one of these identities must be listed in the trusted host\n"
        "list of each remote server node.\n",
    [446] =
        "%1$s: Lists the Host Based Authentication mechanism identities of the\n"
        "local system.\n",
    [447] =
        "Usage: %1$s [ -d | -h | -m | -s ] | [ -e msgnum[,msgnum...] ] [ -l { 1 | 2 | 3 | 4 } | -b ]\n",
    [448] =
        "%1$s shows the host name of the local system as the authentication daemon\n"
        "resolves it and every name and address of its active interfaces.  Remote\n"
        "servers know this system by these identities.\n",
    [449] =
        "%1$s: Shows the host names that Host Based Authentication uses for\n"
        "remote systems.\n",
    [450] =
        "Usage: %1$s [ -d | -h | -m | -s ] | [ -e msgnum[,msgnum...] ] [ -l { 1 | 2 | 3 | 4 } | -b ]\n"
        "          hostname-or-address [hostname-or-address ...]\n",
    [451] =
        "%1$s shows, for each host name or network address, the fully qualified\n"
        "host name that Host Based Authentication on this system uses for that host.\n",
    [452] =
        "%1$s: Obtains local Host Based Authentication mechanism host identities\n",
    [453] =
        "%1$s: Obtains remote Host Based Authentication mechanism host identities\n",
    [454] =
        "%1$s: Attention: This command is meant for manual diagnosis; it shows its\n"
        "names only at output level 1.\n",
    [455] =
        "%1$s\n",
    [456] =
        "\t Host name or network address: %1$s\n"
        "\t Fully qualified host name\n"
        "\t      used for authentication: %2$s\n",
    [457] =
        "\t Host name or network address: %1$s\n"
        "\t Fully qualified host name\n"
        "\t      used for authentication: [Cannot determine host name]\n",
    [458] =
        "%1$s: %2$s\n",
    [466] =
        "                  Status:  Attention - Expected file owner is bin.\n",
    [469] =
        "%1$s: Attention: No identity of the local host is listed in the trusted host\n"
        "list file %2$s (%3$s).\n",
    [470] =
        "%1$s: Failure: The identities of the local host listed in the trusted host\n"
        "list file %2$s all have another key than the one in the public key file\n"
        "%3$s (%4$s, %5$s).\n",
    [472] =
        "%1$s: Attention: A host naming discrepancy was found: the host name %2$s\n"
        "is not among the identities of the network interfaces.\n",
    [480] =
        "Usage: vnkeycachemake -c <key cache filename> [-f]\n"
        "           { -q | -n <encryption key filename> |\n"
        "             -k <encryption key value> -t <encryption key type> }\n"
        "           [-m <key generation method>] [-s <size of key cache>]\n"
        "       vnkeycachemake -c <key cache filename> -i\n"
        "       vnkeycachemake -h\n",
    [481] =
        "vnkeycachemake creates an on-disk cache of pre-generated symmetric keys, or\n"
        "shows the header of an existing one.\n"
        "  -c   The key cache file.\n"
        "  -f   Replaces an existing key cache file without asking.\n"
        "  -h   Displays this usage message.\n"
        "  -i   Shows the header of the key cache file.\n"
        "  -k   The pre-encryption key value in hexadecimal (with -t).\n"
        "  -m   The key generation method: des_md5 (default), 3des_md5 or aes256_md5.\n"
        "  -n   A typed key file whose active key is the pre-encryption key.\n"
        "  -q   The private key of the host is the pre-encryption key.\n"
        "  -s   The number of keys (default 128).\n"
        "  -t   The type of the -k key.\n",
    [482] =
        "Key cache file already exists!\n"
        "Remove existing file and generate new file? yes|[no] ",
    [483] =
        "vnkeycachemake On-disk key cache file info:\n"
        "key cache filename: %1$s\n"
        "cache version: %2$d\n"
        "cache read count: %3$d\n"
        "session key generation method: %4$s\n"
        "cache key count: %5$d\n"
        "pre-encryption key: %6$s\n",
    [484] =
        "yes",
    [485] =
        "no",
    [516] =
        "2650-922 %1$s Failure: The private key in the file %2$s and the public key\n"
        "are not in pair, or the private key is corrupted.\n",
    [517] =
        "2650-923 vnhostkeymake Attention: The private key file %1$s could not be\n"
        "converted to the PKCS encoding with the public key file %2$s.\n",
    [518] =
        "2650-924 vnhostkeymake Failure: The private key file %1$s cannot be read\n"
        "(code %2$d).\n",
    [519] =
        "2650-925 vnhostkeymake Failure: The private key format is not valid:\n"
        "\t%1$s\n",
    [520] =
        "2650-926 vntrustlist Failure: No space is available for the temporary file\n"
        "of the trusted host list.\n",
    [521] =
        "2650-927 %1$s Failure: The file %2$s could not be removed (errno %3$d).\n",
    [522] =
        "2650-928 %1$s Failure: The public key file %2$s is not usable.  Verify\n"
        "the file, or name another one with the %3$s option.\n",
    [523] =
        "2650-929 %1$s Failure: The private key file %2$s is not usable.  Verify\n"
        "the file, or name another one with the %3$s option.\n",
    [524] =
        "2650-930 %1$s Failure: The command is unable to obtain the local host\n"
        "identity information from the host name resolution of this system.\n",
    [525] =
        "2650-931 %1$s Failure: The trusted host list file %2$s is not in the\n"
        "proper format, or it is corrupted.\n",
    [526] =
        "2650-934 %1$s Failure: Unable to allocate memory.\n",
    [527] =
        "2650-935 %1$s Failure: The network interfaces of this system cannot be\n"
        "queried.\n",
    [528] =
        "2650-936 %1$s Failure: Internal failure detected.\n"
        "\tFunction name: %2$s\n"
        "\tReturn code from function: %3$d\n"
        "\tRoutine calling the function: %4$s\n",
    [529] =
        "2650-943 vntrustlist Failure: No space is available to store the entry in\n"
        "the trusted host list file:\n"
        "\t%1$s\n",
    [530] =
        "2650-946 vntrustlist Failure: No network interfaces of this system could be\n"
        "queried; no identities of the local host are known.\n",
    [531] =
        "2650-948 vntrustlist Failure: No host identifier token is available for the\n"
        "local system.  Create the host keys with vnhostkeymake.\n",
    [532] =
        "2650-952 %1$s Failure: Unable to allocate memory for the environment.\n",
    [533] =
        "2650-956 %1$s Failure: A text could not be converted to or from the\n"
        "code set of this process.\n",
    [534] =
        "2650-964 vnhostkeymake Failure: The command detected an incorrect option\n"
        "or a missing option argument.  Please verify that the command was issued\n"
        "correctly.\n",
    [535] =
        "2650-965 vnhostkeymake Failure: The key generation method is not valid:\n"
        "\t%1$s\n",
    [536] =
        "2650-966 vnhostkeymake Failure: The private key file already exists:\n"
        "\t%1$s\n"
        "Use the -f option to replace it.\n",
    [537] =
        "2650-967 vnhostkeymake Failure: The public key file already exists:\n"
        "\t%1$s\n"
        "Use the -f option to replace it.\n",
    [538] =
        "2650-968 vnhostkeymake Failure: Access to the private key file is denied:\n"
        "\t%1$s\n",
    [539] =
        "2650-969 %1$s Failure: Access to the public key file is denied:\n"
        "\t%2$s\n",
    [540] =
        "2650-970 vnhostkeymake Failure: No space is available for the private key\n"
        "file in the directory:\n"
        "\t%1$s\n",
    [541] =
        "2650-971 vnhostkeymake Failure: No space is available for the public key\n"
        "file in the directory:\n"
        "\t%1$s\n",
    [542] =
        "2650-972 vnhostkeymake Failure: The directory of the private key file does\n"
        "not exist or cannot be written:\n"
        "\t%1$s\n",
    [543] =
        "2650-973 vnhostkeymake Failure: The directory of the public key file does\n"
        "not exist or cannot be written:\n"
        "\t%1$s\n",
    [544] =
        "2650-974 vnhostkeymake Failure: A lock on the private key file could not\n"
        "be obtained in time.  Retry the command later.\n",
    [545] =
        "2650-975 %1$s Failure: A lock on the public key file could not be obtained\n"
        "in time.  Retry the command later.\n",
    [546] =
        "2650-976 vnhostkeymake Failure: Internal failure detected.\n"
        "\tFunction name: %1$s\n"
        "\tReturn code from function: %2$d\n"
        "\tRoutine calling the function: %3$s\n",
    [547] =
        "2650-977 %1$s Failure: Unable to allocate memory.\n",
    [548] =
        "2650-978 %1$s Failure: A lock on the trusted host list or a key file could\n"
        "not be obtained in time.  Retry the command later.\n",
    [549] =
        "2650-979 vnhostkeymake Failure: The public key file is missing or cannot be\n"
        "read:\n"
        "\t%1$s\n",
    [550] =
        "2650-980 vntrustlist Failure: The user does not have the privilege to use\n"
        "the trusted host list file.\n",
    [551] =
        "2650-983 vntrustlist Failure: Internal failure detected.\n"
        "\tFunction name: %1$s\n"
        "\tReturn code from function: %2$d\n"
        "\tRoutine calling the function: %3$s\n",
    [552] =
        "2650-984 vntrustlist Failure: A lock on the trusted host list file could\n"
        "not be obtained in time.  Retry the command later.\n",
    [553] =
        "2650-985 vntrustlist Failure: Unable to allocate memory.\n",
    [554] =
        "2650-986 vntrustlist Failure: The trusted host list file is missing, cannot\n"
        "be created or is not usable:\n"
        "\t%1$s\n",
    [555] =
        "2650-992 vntrustlist Failure: The identifier generation method is not\n"
        "valid:\n"
        "\t%1$s\n",
    [579] =
        "                  Status:  Attention - Key file format of a previous\n"
        "                           release, or file corrupted.\n",
    [580] =
        "                  Status:  Attention - Key file format not supported.\n",
    [583] =
        "                  Status:  Attention - Keys not in pair, or private key\n"
        "                           corrupted.\n",
};

/* Stands in for a text when a row has none. It holds no % conversion, so a caller that formats it
   with the arguments meant for the real message prints it unchanged; printf-style functions
   evaluate surplus arguments and ignore them. Keep it free of conversions, because the lookup
   cannot know which arguments will follow. Unlike most table texts it does not end in a newline. */
const char *const cu_badid_vnseclib_msg = "Bad message id for message set vnseclib_msg";

/* Returns the raw text, with its conversions still unfilled, so formatting is left to the caller.
   The result is never null: it is either a table row or the fallback, and a caller can tell the
   two apart by comparing the pointer with cu_badid_vnseclib_msg. Both are string literals with
   static storage, so the pointer stays valid for as long as the program runs and must be neither
   freed nor written through. For example, row 19 gives the 2650-019 text, while rows 0, 8 and -1
   give the fallback. */
const char *vnsec_msg_text(int row) {
  /* The order of the tests matters: both bounds are checked before the table is indexed, and &&
     stops at the first failure, so a negative or too large row never reads outside the array. The
     lower bound is 1 rather than 0 because row 0 holds only a reserved marker, which is thus never
     handed out although the table has a text for it. The last test catches the gaps: row 8 lies
     within the bounds but has no initializer, so its pointer is null. */
  if (row >= 1 && row < VNSEC_MSG_COUNT && cu_mesgtbl_vnseclib_msg[row]) return cu_mesgtbl_vnseclib_msg[row];
  /* Reached by a row below 1, a row at or above VNSEC_MSG_COUNT, and a row inside the table
     without a text. The caller gets the same pointer for all three, so it cannot tell from the
     result which case applied. */
  return cu_badid_vnseclib_msg;
}
