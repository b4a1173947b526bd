// kvqd_cat: the daemon's message catalogue "vn_kvq.cat" and the default texts of its set 3.
//
// An installed catalogue overrides a default text only when its conversions are those of the
// default (same arguments, same kinds): a damaged or foreign catalogue must not make the
// daemon read arguments it was not given.
#define KVQD_SRC "kvqd_cat"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <memory>
#include <string>
#include <vector>

#include "kvqd.h"
#include "kvqd_err.h"
#include "vn/cu_msg.h"
#include "vn/cu_sys.h"

// Turns message numbers into text for two audiences. For the daemon's own output, cat_msg_text
// takes the built-in default, lets the catalogue opened by cat_open_cat replace it if
// same_conversions agrees, and cat_get_infomsg formats the result. For replies to clients,
// cat_loc_msg_text and cat_open_loc_cat go through loc_cat, which keeps a small table of open
// catalogues keyed by locale and catalogue name. cat_loc_hold lets a run of lookups for one locale
// skip the search of that table. daemon_catd is -1 while no catalogue is open, and the defaults
// are then used alone.
nl_catd daemon_catd = (nl_catd)-1;
pthread_mutex_t log_err_mutex = PTHREAD_MUTEX_INITIALIZER;

// Numbers without a text here belong to later parts of the daemon and are written by them.
const char *cu_mesgtbl_kvqd_set[KVQD_MSG_COUNT] = {
    /*   0 */ "Reserved: DO NOT USE!",
    /*   1 */ "Trace flags set:",
    /*   2 */ nullptr,
    /*   3 */ "Configuration Data Base version from local copy of CDB:",
    /*   4 */ nullptr,
    /*   5 */ "Daemon started on %%A %%D at %%T",
    /*   6 */ "Daemon has been running %d days, %d hours, %d minutes and %d seconds",
    /*   7 */ nullptr,
    /*   8 */ nullptr,
    /*   9 */ nullptr,
    /*  10 */ nullptr,
    /*  11 */ nullptr,
    /*  12 */ nullptr,
    /*  13 */ nullptr,
    /*  14 */ "Peer group state:\n\tVersion                = %1$d\n\tLast requested change  = 0x%2$02x\n\tChange argument        = 0x%3$02x\n\tState flags            = 0x%4$02x\n\tPINST node number      = %5$-6s\n\tCDB Version            = %6$-32s",
    /*  15 */ "Logical Connection Information for Local Clients",
    /*  16 */ "    LCID          FD           PID     Start Time",
    /*  17 */ "Logical Connection Information for Remote Clients",
    /*  18 */ "Logical Connection Information for Peers",
    /*  19 */ "    LCID         Node    ",
    /*  20 */ "Resource Manager Information",
    /*  21 */ nullptr,
    /*  22 */ nullptr,
    /*  23 */ nullptr,
    /*  24 */ "Highest file descriptor in use is %d",
    /*  25 */ nullptr,
    /*  26 */ "Internal Daemon Counters",
    /*  27 */ "Daemon Resource Utilization Last Interval",
    /*  28 */ "User:         %13.3f seconds  %7.3f%%",
    /*  29 */ "System:       %13.3f seconds  %7.3f%%",
    /*  30 */ "User+System:  %13.3f seconds  %7.3f%%",
    /*  31 */ "Daemon Resource Utilization Total",
    /*  32 */ "Data segment size:  %dK",
    /*  33 */ nullptr,
    /*  34 */ nullptr,
    /*  35 */ "2610-202 The system call %1$s returned the error (%2$d) %3$s \n",
    /*  36 */ "2610-203 The socket connection type %s rejected. There are too many open descriptors.\n",
    /*  37 */ "2610-204 The client connection is closed due to incorrect message (%1$d).\n",
    /*  38 */ "2610-205 Cannot get the user ID for the user name %1$s that is specified for the resource manager %2$s, the error is (%3$d) %4$s\n",
    /*  39 */ nullptr,
    /*  40 */ nullptr,
    /*  41 */ "2610-208 The %1$s system call is unsuccessful when operating on the %2$s directory, the error is (%3$d) %4$s\n",
    /*  42 */ "2610-209 The %1$s system call is unsuccessful with error\n\t\t%2$d - %3$s\n\twhen loading %4$s\n\tAdditional error information:\n%5$s\n",
    /*  43 */ "2610-210 Output from the Resource Manager %1$s start command:\n%2$s\n",
    /*  44 */ "2610-211 Incomplete Resource Manager ID notification is detected.\n",
    /*  45 */ "2610-212 Incorrect Resource Manager ID notification is detected (%1$d).\n",
    /*  46 */ "2610-213 Cannot connect to resource manager %1$s, error is (%2$d) %3$s.\n",
    /*  47 */ "2610-214 An incorrect message was received from the resource manager %1$s.\nError is (%2$d) %3$d. Message dump file is %4$s.\n",
    /*  48 */ "2610-215 The error 0x%1$08x was received when getting the resource persistent attribute specified by the ID %2$d, class %3$s, resource manager %4$s.\n",
    /*  49 */ "2610-216 The error 0x%1$08x was received when getting the class persistent attribute specified by the ID %2$d, class %3$s, resource manager %4$s.\n",
    /*  50 */ "2610-300 This command is correctly specified but another command in the ordered command group is not.\n",
    /*  51 */ "2610-301 The resource class name %1$s is not defined.\n",
    /*  52 */ nullptr,
    /*  53 */ nullptr,
    /*  54 */ nullptr,
    /*  55 */ nullptr,
    /*  56 */ nullptr,
    /*  57 */ nullptr,
    /*  58 */ nullptr,
    /*  59 */ nullptr,
    /*  60 */ nullptr,
    /*  61 */ nullptr,
    /*  62 */ nullptr,
    /*  63 */ nullptr,
    /*  64 */ nullptr,
    /*  65 */ nullptr,
    /*  66 */ nullptr,
    /*  67 */ nullptr,
    /*  68 */ "2610-318 The values of the node attribute in the select string cannot select nodes.\n",
    /*  69 */ nullptr,
    /*  70 */ nullptr,
    /*  71 */ nullptr,
    /*  72 */ nullptr,
    /*  73 */ "2610-330 The resource class name is not specified in the command\n",
    /*  74 */ nullptr,
    /*  75 */ nullptr,
    /*  76 */ nullptr,
    /*  77 */ nullptr,
    /*  78 */ nullptr,
    /*  79 */ "2610-336 The class %1$s does not support the specified command.\n",
    /*  80 */ "2610-337 The attribute %1$s is specified more than once.\n",
    /*  81 */ nullptr,
    /*  82 */ "2610-339 The event expression is not specified.\n",
    /*  83 */ "2610-340 The rearm expression is empty.\n",
    /*  84 */ nullptr,
    /*  85 */ "2610-342 The attribute name at index %1$d is not specified.\n",
    /*  86 */ "2610-343 The attribute %2$s at index %1$d is not defined for the resource class.\n",
    /*  87 */ "2610-344 The event was not registered since only a validity check was requested.\n",
    /*  88 */ "2610-345 The specified registration ID does not match a registered event.\n",
    /*  89 */ "2610-346 There are no persistent attributes defined for the resource class %1$s.\n",
    /*  90 */ "2610-347 There are no dynamic attributes defined for the resource class %1$s.\n",
    /*  91 */ "2610-348 There are no class persistent attributes defined for the resource class %1$s.\n",
    /*  92 */ "2610-349 There are no class dynamic attributes defined for the resource class %1$s.\n",
    /*  93 */ "2610-350 The specified resource handle is incorrect.\n",
    /*  94 */ "2610-351 The locator attribute %1$s was not included in the Define Resource command for the class %2$s.\n",
    /*  95 */ "2610-352 The value given for the attribute %1$s at index %2$d does not have the data type of the attribute.\n",
    /*  96 */ "2610-353 The command specified one or more resources but the class %1$s does not support resources.\n",
    /*  97 */ "2610-354 The Quantum attribute cannot be used in this expression.\n",
    /*  98 */ "2610-355 A rearm expression cannot be specified for a Quantum attribute.\n",
    /*  99 */ "2610-356 The value of a Quantum attribute cannot be queried.\n",
    /* 100 */ "2610-357 The resource class %1$s has no dynamic attributes that can be queried.\n",
    /* 101 */ "2610-358 No attributes are specified in the command. The class is %1$s.\n",
    /* 102 */ "2610-359 The persistent attributes of the class %1$s cannot be set since the class is MtypDivided\n",
    /* 103 */ "2610-360 This command could not be validated since a previous command in the ordered command group was incorrectly specified.\n",
    /* 104 */ "2610-361 An incorrect sd_use argument was specified.\n",
    /* 105 */ "2610-362 An incorrect name count was specified in the command.\n",
    /* 106 */ "2610-363 No Structured Data for the specified use are defined for class %1$s.\n",
    /* 107 */ "2610-364 The attribute is not a structured data attribute.\n",
    /* 108 */ "2610-365 The action name is not specified.\n",
    /* 109 */ "2610-366 The action is not defined for the resource class.\n",
    /* 110 */ "2610-367 The action does not have structured data input.\n",
    /* 111 */ "2610-368 The action does not have a structured data response.\n",
    /* 112 */ "2610-369 An incorrect vv_use argument was specified.\n",
    /* 113 */ "2610-370 No attributes, action inputs or command arguments for the specified use are defined for class %1$s.\n",
    /* 114 */ "2610-371 The security function %1$s returned the error value %2$d.\n",
    /* 115 */ nullptr,
    /* 116 */ nullptr,
    /* 117 */ "2610-400 Resource not defined.\n",
    /* 118 */ "2610-401 Resource has been undefined.\n",
    /* 119 */ "2610-402 Shared memory is damaged.\n",
    /* 120 */ "2610-403 The resource is stale.\n",
    /* 121 */ "2610-404 Error number %1$d was detected while evaluating an expression using the %2$s attribute.",
    /* 122 */ "2610-405 Cannot obtain values for %1$d persistent attributes.\n",
    /* 123 */ nullptr,
    /* 124 */ "2610-407 No resources found.\n",
    /* 125 */ "2610-408 Resource selection could not be performed.\n",
    /* 126 */ nullptr,
    /* 127 */ nullptr,
    /* 128 */ nullptr,
    /* 129 */ "2610-412 A Resource Manager terminated while attempting to enumerate resources for this command.\n",
    /* 130 */ "2610-413 While attempting to enumerate resources for this command an enumerate error was detected.\n",
    /* 131 */ "2610-414 Descriptions are not available for the resource class %1$s.\n",
    /* 132 */ "2610-415 Cannot execute the command. The resource manager %1$s is not available.\n",
    /* 133 */ "2610-416 Cannot complete the command. The resource manager %1$s has terminated.\n",
    /* 134 */ "2610-417 No response from the resource manager %1$s. The resource manager has terminated.\n",
    /* 135 */ "2610-418 Permission is denied to access the resources or resource class specified in this command.\n",
    /* 136 */ nullptr,
    /* 137 */ "2610-218 Internal error. Error data %1$d %2$d %3$s.\n",
    /* 138 */ "2610-374 The value of the locator attribute %1$s must be an array with one element.\n",
    /* 139 */ "2610-375 No resource can match the select string %1$s: it names attributes of different varieties.\n",
    /* 140 */ nullptr,
    /* 141 */ nullptr,
    /* 142 */ nullptr,
    /* 143 */ "2610-376 The node names in the select string must be strings.\n",
    /* 144 */ "2610-377 A command argument specified the node name %1$s, but this is not a configured node name.\n",
    /* 145 */ "2610-378 There are no cluster nodes configured that support the specified command.\n",
    /* 146 */ "2610-379 An invoke class action command argument specified the node name %1$s, but this is not a configured node name.\n",
    /* 147 */ "2610-380 An invoke class action command specified a resource class that is not the Subdivided Management style.\n",
    /* 148 */ "2610-381 The select string %3$s names no node number from 1 to %1$d; the highest configured node number is %2$d.\n",
    /* 149 */ "2610-382 The select string names no configured node identifier.\n",
    /* 150 */ "2610-383 The value of the locator attribute %1$s is invalid.\n",
    /* 151 */ "2610-384 The resource class %1$s cannot be accessed while in DM session scope.\n",
    /* 152 */ "2610-422 Cannot execute the command on node %2$s. The resource manager %1$s is not available.\n",
    /* 153 */ "2610-423 Cannot complete the command on node %2$s. The resource manager %1$s has terminated.\n",
    /* 154 */ "2610-424 No response from the resource manager %1$s on node %2$s. The resource manager has terminated.\n",
    /* 155 */ "2610-425 Cannot execute the command on node %1$s. The node is not currently in the cluster.\n",
    /* 156 */ "2610-426 The specified resource or resource class is not currently available on node %1$s.\n",
    /* 157 */ "2610-427 Monitoring of the resource is temporarily suspended.\n",
    /* 158 */ "2610-428 Monitoring of the resource has not yet started.",
    /* 159 */ "2610-429 The specified resource class is not installed on node %1$s.\n",
    /* 160 */ "2610-430 The resource or resource class on node %1$s is no longer available. The node has left the cluster.\n",
    /* 161 */ "2610-431 Cannot enumerate resources for this command on node %1$s. The node is not currently in the cluster.\n",
    /* 162 */ nullptr,
    /* 163 */ "Peer Domain Status",
    /* 164 */ "Management Domain Status: Managed Nodes",
    /* 165 */ "Management Domain Status: Management Control Points",
    /* 166 */ "Daemon is connected to group services",
    /* 167 */ "Daemon is not connected to group services",
    /* 168 */ "Daemon is a member of the peer domain",
    /* 169 */ "Daemon is not a member of the peer domain",
    /* 170 */ "Peer domain node count:  %d",
    /* 171 */ "Daemon is the MCP of a management domain",
    /* 172 */ "Daemon is the MCP and also a managed node",
    /* 173 */ "Management domain node count:  %d",
    /* 174 */ "Daemon is a managed node",
    /* 175 */ "Management domain MCP count:  %d",
    /* 176 */ "Daemon communications are enabled",
    /* 177 */ "Daemon communications are not enabled",
    /* 178 */ "Node Identifiers",
    /* 179 */ "This attribute lists the numeric identifiers of the nodes where the\noperational interface of the resource is available.",
    /* 180 */ "Node Name List",
    /* 181 */ "This attribute lists the symbolic names of the nodes where the operational\ninterface of the resource is available.",
    /* 182 */ nullptr,
    /* 183 */ "2610-433 Monitoring of the resource has started but no data is available.",
    /* 184 */ "2610-220 The error 0x%1$08x was received when getting the resource dynamic attribute %2$s, class %3$s, resource manager %4$s.\n",
    /* 185 */ "2610-221 The error 0x%1$08x was received when getting the resource class dynamic attribute %2$s, class %3$s, resource manager %4$s.\n",
    /* 186 */ "2610-222 The %1$s system call is unsuccessful when operating on the %2$s file, the error is (%3$d) %4$s\n",
    /* 187 */ "2610-385 The %1$s attribute was not included in the Define Resource command for the class %2$s.\n",
    /* 188 */ "2610-386 The %1$s value of the %2$s attribute is not a configured Peer Domain name.\n",
    /* 189 */ "2610-387 A command specified a resource class that is not the Globalized Management style.\n",
    /* 190 */ "2610-388 A command argument specified the peer domain name %1$s, but this is not an active peer domain name.\n",
    /* 191 */ "2610-389 The command must be executed while in DM session scope.\n",
    /* 192 */ "2610-390 The expression %1$s does not name an attribute.\n",
    /* 193 */ "2610-391 The rearm expression names the attribute %2$s but the event expression names the attribute %1$s.\n",
    /* 194 */ "2610-392 The attribute cannot be used in an event expression.\n",
    /* 195 */ "2610-393 An attribute of a resource handle type cannot be used in an expression.\n",
    /* 196 */ "2610-434 The attribute is not supported.",
    /* 197 */ "Active Peer Domain",
    /* 198 */ "This attribute is the name of the peer domain where the operational\ninterface of the resource is available.",
    /* 199 */ "General",
    /* 200 */ "2610-223 Cannot bind to the port specified by service name %1$s, using the %2$s protocol.\n",
    /* 201 */ "2610-435 The resource or resource class on node %1$s cannot be accessed. The node is not operating at the necessary functional level for this command.\n",
    /* 202 */ "2610-436 The resource or resource class cannot be accessed in peer domain %1$s. The domain is not operating at the necessary functional level for this command.\n",
    /* 203 */ nullptr,
    /* 204 */ "2610-394 The permissions argument 0x%1$08x contains no valid permission bits.\n",
    /* 205 */ "2610-395 The list usage argument 0x%1$08x is not valid.\n",
    /* 206 */ "2610-396 The ACL type argument 0x%1$08x is not valid for the target of the command.\n",
    /* 207 */ "2610-397 The ACL type argument 0x%1$08x is not valid.\n",
    /* 208 */ "2610-398 The ACL flag argument indicates to use the Resource Shared ACL, but the ACL type is not Resource nor Resource Initial.\n",
    /* 209 */ "2610-399 The ACL flag argument indicates to use the Resource Shared ACL, but an ACL was also specified.\n",
    /* 210 */ "2610-302 The ACL specified in the command is not valid.\n",
    /* 211 */ "2610-437 The resource was successfully defined but the Resource Initial ACL could not be set.\n",
    /* 212 */ "2610-438 Cannot obtain the specified ACL.\n",
    /* 213 */ "2610-439 Cannot set the specified ACL.\n",
    /* 214 */ "2610-440 Permission is denied to access a resource specified in this command.\nNetwork Identity %1$s requires '%2$s' permission for the resource '%5$s' of class %3$s on node %4$s.\n",
    /* 215 */ "2610-441 Permission is denied to access the resource class specified in this command.\nNetwork Identity %1$s requires '%2$s' permission for the resource class %3$s on node %4$s.\n",
    /* 216 */ "Client message policy is Required",
    /* 217 */ "Client message policy is Disabled",
    /* 218 */ "Client message policy is Enabled",
    /* 219 */ "Daemon message policy (Management Domain) is Required",
    /* 220 */ "Daemon message policy (Management Domain) is Disabled",
    /* 221 */ "Daemon message policy (Management Domain) is Enabled",
    /* 222 */ "Client message timeout: %d",
    /* 223 */ "Client start session timeout: %d",
    /* 224 */ "Client first command threshold: %d",
    /* 225 */ "Client first command timeout: %d",
    /* 226 */ "Client first command timeout applies to unauthenticated and non-root authenticated users",
    /* 227 */ "Client first command timeout applies only to unauthenticated users",
    /* 228 */ "2610-225 Communication is suspended with the node associated with IP address %1$s and node ID %2$016llx. Reason code is %3$d.\n",
    /* 229 */ "2610-442 A resource action for class %1$s is not defined on node %2$s.\n",
    /* 230 */ "2610-443 A class action for class %1$s is not defined on node %2$s.\n",
    /* 231 */ "         Name           ClassKey      ID         FD       SHMID    Mem Charge",
    /* 232 */ "2610-226 Cannot open the ACL file %1$s, error returned by fopen() is (%2$d) %3$s.\n",
    /* 233 */ "2610-227 In the ACL file %1$s the entry on line %2$d is not within a stanza.\n",
    /* 234 */ "2610-228 In the ACL file %1$s the entry on line %2$d must have at least a user identifier and object type specifier.\n",
    /* 235 */ "2610-229 In the ACL file %1$s a duplicate class name was detected on line %2$d.\n",
    /* 236 */ "2610-230 In the ACL file %1$s an invalid object type is specified on line %2$d.\n",
    /* 237 */ "2610-231 In the ACL file %1$s an invalid permission is specified on line %2$d.\n",
    /* 238 */ "2610-232 The ACL file %1$s contains no ACLs.\n",
    /* 239 */ "2610-233 In the ACL file %1$s an invalid user type is specified on line %2$d.\n",
    /* 240 */ "2610-234 Output from the Resource Manager %1$s stop command:\n%2$s\n",
    /* 241 */ "2610-444 Cannot obtain values for some dynamic attributes. %1$d attributes are not being monitored. %2$d attributes have data pending.\n",
};
// Handed to cu_mesgtbl_text_1 along with the table and its size. It holds no conversions, so
// wherever it serves as the default text, only a catalogue text that also has none can replace it.
const char *cu_badid_kvqd_set = "Bad message id for message set kvqd_set";

namespace {

// Argument indexes and widths a text may use; a catalogue text may use no more arguments
// than its default text has.
constexpr int kMaxArgs = 63;
// The widest field among the defaults is 32 (text 14), so this limit leaves translations ample
// room, while something like %5000s makes the whole catalogue text unusable and the default is
// printed.
constexpr int kMaxWidth = 4096;

// Reads a decimal number, saturating just past `bound` so that no count of digits wraps.
int number_at(const char *&p, int bound) {
  // With bound 63, "64" gives 6, then 64, and returns 64; "9999" stops growing at 99 and also
  // returns 64. Callers therefore test for a result above the bound, not for the exact number. v
  // cannot exceed bound * 10 + 9, which is 40969 for kMaxWidth.
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v <= bound) v = v * 10 + (*p - '0');
    // The pointer moves past every digit even after v stops growing, so the caller goes on at the
    // first character after the number. Without digits the result is 0 and p stays where it was.
    ++p;
  }
  return v > bound ? bound + 1 : v;
}

// The conversions of a printf format as {argument index, kind} pairs in argument order; an
// empty result with ok false means the format cannot be used (%n, mixed numbering, junk, an
// argument index above max_args, a width or precision above kMaxWidth).
struct Conversions {
  // Cleared on each refusal. The other two fields may then be half filled and must not be used.
  bool ok = true;
  int used = 0;     // highest argument index
  std::string sig;  // one "index:kind;" item per argument
};

// Walks the format once, noting for each argument how printf would fetch it, then joins the notes
// in argument order. Text 148 uses %3$s, %1$d and %2$d in that order and yields "1:i;2:i;3:s;", so
// a translation may reorder its words freely. Flags, width and precision are left out of the
// signature, as they do not change which argument is read. max_args must not exceed kMaxArgs, the
// highest index kinds can hold.
Conversions conversions_of(const char *f, int max_args = kMaxArgs) {
  Conversions c;
  // Slot 0 stays unused because printf arguments count from 1. An empty string means that no
  // conversion has named that argument.
  std::string kinds[kMaxArgs + 1];
  int seq = 0;
  bool numbered = false, sequential = false;
  for (const char *p = f; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    // "%%" takes no argument. Text 5 has "%%A", which is skipped here, so its signature is empty;
    // a catalogue text with a plain "%A" there would be a floating-point conversion and is
    // refused, since its index 1 is above the default's 0.
    if (*p == '%') continue;
    // Digits after '%' may be an argument index or a width, and only a following '$' tells which.
    // They are read through a copy: for "%13.3f" no '$' follows, p stays on the 13, and it is read
    // again below as the width.
    const char *q = p;
    int idx = number_at(q, max_args);
    if (*q == '$' && idx > 0) {
      numbered = true;
      p = q + 1;
    } else {
      // Also reached for "%0$d", where index 0 is not valid. The 0 is then taken as a flag, and
      // the '$' left over fails as an unknown conversion.
      idx = 0;
      sequential = true;
    }
    while (*p && std::strchr("-+ #0'", *p)) ++p;
    // A '*' is stepped over here and refused further down: it would take an extra int argument
    // that the signature has no entry for.
    std::string star;
    if (*p == '*') { star = "*"; ++p; }
    bool wide = number_at(p, kMaxWidth) > kMaxWidth;
    if (*p == '.') {
      ++p;
      if (*p == '*') { star += "*"; ++p; }
      // number_at must come before "|| wide". In the other order a width already too large would
      // skip the call and leave p on the precision digits.
      wide = number_at(p, kMaxWidth) > kMaxWidth || wide;
    }
    // The length modifiers become part of the kind because they change the size of the argument
    // read: %d is "i", %ld is "il", and %2$016llx in text 228 is "ill".
    std::string len;
    while (*p && std::strchr("hlLqjzt", *p)) len += *p++;
    // May be the terminating zero when the text ends inside a conversion. The tests on k below are
    // needed because strchr also finds the terminator and would take the end of the text for a
    // valid conversion.
    char k = *p;
    std::string kind;
    // These conversions share one kind, so a catalogue may print a %d argument with %u or %x. What
    // counts is that the same type is fetched from the argument list, not how it is shown.
    if (k && std::strchr("diouxXc", k)) kind = "i" + len;
    else if (k && std::strchr("eEfFgGaA", k)) kind = "f" + len;
    else if (k == 's') kind = "s" + len;
    else if (k == 'p') kind = "p";
    else { c.ok = false; return c; }  // %n, a missing conversion or one we do not carry
    if (!star.empty() || wide) { c.ok = false; return c; }
    // Conversions without an index take the next argument in turn, so "%s" gets the signature
    // "1:s;", just like "%1$s". A catalogue may therefore use numbered conversions where the
    // default uses plain ones, or the reverse.
    if (idx == 0) idx = ++seq;
    // This check has to stand before the first use of kinds[idx]: number_at returns max_args + 1
    // for any larger index, and sequential numbers can pass the limit as well.
    if (idx > max_args) { c.ok = false; return c; }
    // An argument may be printed more than once, but each time as the same kind: two %1$s pass,
    // %1$s with %1$d does not.
    if (!kinds[idx].empty() && kinds[idx] != kind) { c.ok = false; return c; }
    kinds[idx] = kind;
    if (idx > c.used) c.used = idx;
    if (!*p) break;
  }
  // printf leaves a mix of "%1$s" and "%s" in one format undefined, so such a text is refused even
  // if each conversion is valid by itself.
  if (numbered && sequential) { c.ok = false; return c; }
  for (int i = 1; i <= c.used; ++i) {
    // With numbered conversions printf needs the type of every argument up to the highest one to
    // step through the list. "%1$s %3$s" leaves argument 2 without a type and is refused.
    if (kinds[i].empty()) { c.ok = false; return c; }
    c.sig += std::to_string(i) + ":" + kinds[i] + ";";
  }
  return c;
}

// A catalogue text may stand for a default text when it converts the same arguments alike.
bool same_conversions(const char *text, const char *dflt) {
  // The default is parsed first because its argument count becomes the limit for the catalogue
  // text. A default without conversions gives the limit 0, and then any conversion in the
  // catalogue text is refused.
  Conversions b = conversions_of(dflt);
  if (!b.ok) return false;
  Conversions a = conversions_of(text, b.used);
  // The signatures must match exactly, so a catalogue text that leaves out one of the default's
  // arguments is refused as well. For "1:s;2:i;3:s;" (text 35), a translation without its %3$s is
  // not used.
  return a.ok && a.sig == b.sig;
}

}  // namespace

// Returns a format string for the arguments of the default text. It may lie in the open catalogue,
// so it must not be modified or used after cat_close_cat. Nothing is remembered between calls:
// both texts are parsed again each time a catalogue text is found.
const char *cat_msg_text(int num) {
  const char *dflt = cu_mesgtbl_text_1(cu_mesgtbl_kvqd_set, KVQD_MSG_COUNT, num, cu_badid_kvqd_set);
  if (daemon_catd == (nl_catd)-1) return dflt;
  const char *t = cu_catgets_1(daemon_catd, KVQD_MSG_SET, num, dflt);
  // Getting back the same pointer means that the lookup fell back on the default, so there is
  // nothing to compare.
  if (t == dflt) return dflt;
  return same_conversions(t, dflt) ? t : dflt;
}

// A second call while a catalogue is open does nothing; if the open gave -1, the next call tries
// again. To take up a changed locale, the catalogue must first be closed with cat_close_cat.
void cat_open_cat(void) {
  if (daemon_catd != (nl_catd)-1) return;
  daemon_catd = cu_catopen_1(nullptr, KVQD_CATALOG, NL_CAT_LOCALE);
}

// Setting the handle back to -1 makes a repeated close harmless, sends cat_msg_text back to the
// defaults and allows cat_open_cat to open again.
void cat_close_cat(void) {
  if (daemon_catd != (nl_catd)-1) catclose(daemon_catd);
  daemon_catd = (nl_catd)-1;
}

// The arguments must have the types that the default text's conversions ask for, whatever
// catalogue is installed; text 228, for instance, needs a long long as its second one. The result
// is vsnprintf's: a value of size or more means that the text was cut to fit buf, and a negative
// value is an error.
int cat_get_infomsg(char *buf, size_t size, int num, ...) {
  va_list ap;
  va_start(ap, num);
  int n = std::vsnprintf(buf, size, cat_msg_text(num), ap);
  va_end(ap);
  return n;
}

namespace {

// Catalogues opened for client locales, kept (a failed open too) so that an error reply
// costs no file lookups. Locale names come from clients: the table is bounded, and the entry
// used longest ago makes room. The daemon's own catalogue also keeps the texts looked up in
// it, with their lengths, for as long as it stays open.
struct LocText {
  // Once filled, this points into the catalogue or to the default text of the first lookup, so
  // LocText owns no memory.
  const char *text;  // null: not looked up yet
  size_t len;
};
// One open catalogue, or one failed open with catd -1. The struct has no destructor that closes
// catd, so whoever removes an entry must call catclose first, as loc_cat and cat_close_loc_cats
// do.
struct LocCat {
  std::string locale, catname;
  nl_catd catd;
  uint64_t used;
  std::unique_ptr<LocText[]> texts;  // by message number of set 3, for KVQD_CATALOG
  bool kvqd;                         // catname is KVQD_CATALOG
};
// At most this many locale and catalogue name pairs are held at once, which also limits the
// descriptors and text tables that client-chosen locales can tie up. The functions on this table
// take no lock, so calls to them must not overlap.
constexpr size_t kLocCats = 32;
// Closes what it still holds when the daemon exits: the descriptors live only in the table.
struct LocCats : std::vector<LocCat> {
  // The destructor's body runs before its vector base is destroyed, so the clear() in
  // cat_close_loc_cats still works on a live vector. It runs on the std::exit path of kvqd_exit,
  // not after an abort.
  ~LocCats() { cat_close_loc_cats(); }
} loc_cats;
// A count of lookups, not a time. Each lookup takes a new value, so no two entries share the same
// `used` and the smallest one is the entry unused for longest.
uint64_t loc_cat_clock;
size_t loc_cat_last;  // the entry found last, tried first: a batch asks for one locale
// The locale held by cat_loc_hold (its text, which does not change meanwhile), and the entry
// of the daemon's catalogue found for it; `loc_cat_gen` counts the entries' moves, which
// drop that entry.
const char *held_locale;
// An index, not a pointer: push_back may move the entries in memory but keeps their indexes. Only
// removing entries changes these, and that is what loc_cat_gen records.
size_t held_entry;
uint64_t held_gen, loc_cat_gen;
constexpr size_t kNoEntry = ~size_t(0);

// Any failure gives -1, which loc_cat stores like a good handle. The converted locale name belongs
// to this function and is released once the open is done, whether that worked or not.
nl_catd open_loc_cat(const char *locale, const char *catname) {
  char *utf8 = nullptr;
  if (cu_get_utf8_locale_1(locale, &utf8) != 0) return (nl_catd)-1;
  nl_catd d = cu_catopen_1(utf8, catname, 1);
  cu_rel_utf8_locale_1(utf8);
  return d;
}

bool same_loc_cat(const LocCat &c, const char *locale, const char *catname) {
  return !std::strcmp(c.catname.c_str(), catname) && !std::strcmp(c.locale.c_str(), locale);
}

// Finds or opens the entry for the pair, and leaves its index in loc_cat_last on every path;
// cat_loc_msg_text relies on that. Neither string may be null. The reference is good only until
// the next call, which may erase an entry or make the vector grow. kvqd may be true only when
// catname is KVQD_CATALOG.
LocCat &loc_cat(const char *locale, const char *catname, bool kvqd = false) {
  ++loc_cat_clock;
  // The index can be out of range: the table starts empty, and cat_close_loc_cats empties it
  // without resetting loc_cat_last.
  if (loc_cat_last < loc_cats.size()) {
    LocCat &c = loc_cats[loc_cat_last];
    // For the daemon's own catalogue the stored flag replaces the comparison of catalogue names,
    // which leaves one strcmp on the locale for each message of a batch.
    if (kvqd ? c.kvqd && !std::strcmp(c.locale.c_str(), locale) : same_loc_cat(c, locale, catname)) {
      c.used = loc_cat_clock;
      return c;
    }
  }
  for (size_t i = 0; i < loc_cats.size(); ++i)
    if (same_loc_cat(loc_cats[i], locale, catname)) {
      loc_cats[i].used = loc_cat_clock;
      loc_cat_last = i;
      return loc_cats[i];
    }
  // The 33rd distinct pair closes the entry with the lowest `used` before its own is added.
  // Handles from cat_open_loc_cat and texts from cat_loc_msg_text that belong to the closed entry
  // end here.
  if (loc_cats.size() == kLocCats) {
    auto oldest = loc_cats.begin();
    for (auto it = loc_cats.begin(); it != loc_cats.end(); ++it)
      if (it->used < oldest->used) oldest = it;
    if (oldest->catd != (nl_catd)-1) catclose(oldest->catd);
    loc_cats.erase(oldest);
    // erase moves all later entries down by one, so an index kept in held_entry may now name
    // another locale's catalogue. The new count makes cat_loc_msg_text search again.
    ++loc_cat_gen;
  }
  // The entry is added even if the open failed. Later requests for the pair then get -1 without
  // another try, until the entry is evicted or the table is closed.
  loc_cats.push_back({locale, catname, open_loc_cat(locale, catname), loc_cat_clock, nullptr,
                      !std::strcmp(catname, KVQD_CATALOG)});
  loc_cat_last = loc_cats.size() - 1;
  return loc_cats.back();
}

}  // namespace

// The handle stays the table's: the caller must not close it, nor keep it across later lookups,
// since one of these may evict the entry. A null argument gives -1 and leaves the table untouched.
nl_catd cat_open_loc_cat(const char *locale, const char *catname) {
  if (!locale || !catname) return (nl_catd)-1;
  return loc_cat(locale, catname).catd;
}

// Returns the locale's text for num and sets *len to its length without the terminator. locale and
// dflt must not be null. The lookup may return dflt itself, which is then kept in the entry, so
// dflt has to outlive the entry, and later calls for the same number get that first default even
// if they pass another.
const char *cat_loc_msg_text(const char *locale, int num, const char *dflt, size_t *len) {
  // num is the index into texts, so it must be below KVQD_MSG_COUNT. Number 0 is the reserved text
  // and is not looked up either. Such numbers give the caller's default and open no catalogue.
  if (num < 1 || num >= KVQD_MSG_COUNT) {
    *len = std::strlen(dflt);
    return dflt;
  }
  LocCat *e;
  // The pointers are compared, not the strings, which is what makes a held locale cheap. An equal
  // string at another address takes the search below and still finds the same entry.
  if (locale == held_locale && held_entry != kNoEntry && held_gen == loc_cat_gen) {
    e = &loc_cats[held_entry];
    // The shortcut goes round loc_cat, so it has to mark the use itself; otherwise a busy held
    // entry would look old and be evicted.
    e->used = ++loc_cat_clock;
  } else {
    e = &loc_cat(locale, KVQD_CATALOG, true);
    // Remembered only for the held pointer. For any other locale the caller may reuse the buffer
    // for a different name, and a match by address would then give the wrong catalogue.
    if (locale == held_locale) {
      held_entry = loc_cat_last;
      held_gen = loc_cat_gen;
    }
  }
  LocCat &c = *e;
  // Made at the first text lookup, so entries used only through cat_open_loc_cat carry no table.
  // The trailing () zeroes the array, and the null test on t.text below depends on that.
  if (!c.texts) c.texts.reset(new LocText[KVQD_MSG_COUNT]());
  LocText &t = c.texts[num];
  if (!t.text) {
    // Looked up once per number and entry. A catd of -1 is passed on too, so the result for a
    // failed open is remembered in the same way.
    t.text = cu_catgets_1(c.catd, KVQD_MSG_SET, num, dflt);
    t.len = std::strlen(t.text);
  }
  *len = t.len;
  return t.text;
}

// Call it before a batch of cat_loc_msg_text calls with this same pointer. The string must stay in
// place and unchanged until another hold replaces it; cat_loc_hold(nullptr) ends the hold.
void cat_loc_hold(const char *locale) {
  held_locale = locale;
  // The remembered entry is dropped even if the pointer is the same as before, because the buffer
  // may now contain another locale's name.
  held_entry = kNoEntry;
}

// Ends every handle and text handed out from the table. The table can be used again afterwards:
// the next lookup opens its catalogue anew, including one whose open had failed before.
void cat_close_loc_cats(void) {
  for (LocCat &c : loc_cats)
    if (c.catd != (nl_catd)-1) catclose(c.catd);
  loc_cats.clear();
  // A hold may still be in force with an index into the emptied vector. The new count keeps
  // cat_loc_msg_text from using it.
  ++loc_cat_gen;
}

// For tests: the conversion check on its own.
bool kvqd_cat_same_conversions(const char *a, const char *b) { return same_conversions(a, b); }
