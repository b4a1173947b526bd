// The error stack printer: header checks, summary and full records, whole-stack prints and
// the search for the file that holds an identifier. Every byte of a record is read through
// bounds checks; the stack file is read under its lockf lock.
#include "vn/fc_stack.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fc_internal.h"
#include "vn/bytes.h"
#include "vn/fc_eid.h"
#include "vn/cu_msg.h"
#include "vn/root.h"

// Prints an error stack file as text built from the numbered messages below. fc_dump_stack locks
// the file, checks the header and walks the records from the earliest one, jumping once to the
// start of the record area if the stack has wrapped. Each record goes to a brief or a full
// printer, which moves a pointer and a remaining count through the fields, so fields must be read
// in stored order. fc_scan_files_for_fid uses the same walk as a search. Messages are chosen by
// index, so entries, empty ones included, must keep their places.
extern "C" const char *const fc_mesgtbl_stackreport_cmd[FC_MESGTBL_STACKREPORT_COUNT] = {
    /* 0 */ "Reserved: DO NOT USE!",
    /* 1 */
    "stackreport: Usage information:\n\t stackreport { [ -a ] [ -d | -p | -r ]\n\t              {\n"
    "\t                  -f FFDC_Failure_Identifier [-i] |\n\t                  -s FFDC_Error_Stack_file\n"
    "\t              }\n\t          } | -h\nOptions:\n"
    "\t -a \t Displays all information recorded for each record shown,\n"
    "\t    \t instead of a one-line summary of each record.\n"
    "\t -d \t Displays every record of the FFDC Error Stack, from the oldest\n"
    "\t    \t to the newest.  Cannot be combined with -p, -r or -i.\n"
    "\t -f \t Locates the FFDC Error Stack through an FFDC Failure\n"
    "\t    \t Identifier recorded in it.  Cannot be combined with -s.\n"
    "\t -h \t Displays this usage information and help text.\n"
    "\t -i \t With -f: displays only the record of that FFDC Failure\n"
    "\t    \t Identifier.  Cannot be combined with -d.\n"
    "\t -p \t Groups the records by the process that recorded them.\n"
    "\t    \t Cannot be combined with -d or -r.\n"
    "\t -r \t Groups related records together (the default view).\n"
    "\t    \t Cannot be combined with -d or -p.\n"
    "\t -s \t Names the FFDC Error Stack file.  Cannot be combined with -f.\n",
    /* 2 */
    "stackreport displays the contents of an FFDC Error Stack file.  Records are\n"
    "\t shown either as one-line summaries or in full (-a), in one of four\n"
    "\t views: all records in recording order (-d), related incidents\n"
    "\t grouped together (-r, the default), records grouped by recording\n"
    "\t process (-p), or the single record of one identifier (-i).  One\n"
    "\t FFDC Error Stack is read per command, on the local node only.  A\n"
    "\t stack file name that does not begin with \"/\" is taken relative to\n"
    "\t the directory %1$s.\n",
    /* 3 */ "FFDC Error Identifier:\n\t %1$s\n",
    /* 4 */ "FFDC Error Identifier:\n\t unknown\n",
    /* 5 */ "Associated FFDC Error Identifier:\n\t %1$s\n\n",
    /* 6 */
    "Remaining record contents appear to be corrupted.  Unable to display\nremaining record "
    "information.\n",
    /* 7 */ "\t Process Name: %1$s\n",
    /* 8 */ "\t Process Identifier: %1$d\n",
    /* 9 */ "\t Parent Process Identifier: %1$d\n",
    /* 10 */ "\t Process Thread Identifier: %1$d\n\n",
    /* 11 */ "Detecting File Information:\n\t File Name: %1$s\n",
    /* 12 */ "\t File Version Code: %1$s\n",
    /* 13 */ "\t Licensed Programming Product: %1$s\n",
    /* 14 */ "\t Location Within the File: %1$d\n\n",
    /* 15 */ "",
    /* 16 */ "",
    /* 17 */ "\nDetails:\n%1$s\n",
    /* 18 */ "Stack Format Version One\n",
    /* 19 */
    "Stack Format Version Unknown - possibly future version\n\t Interpreting contents in Version "
    "One Compatibility Mode\n",
    /* 20 */
    "Stack Control Information:\n\t Records begin at file offset %1$d\n\t Current write position "
    "file offset %2$d\n\t The earliest record in the file is at offset %3$d\n\t Stack file size is "
    "%4$d\n",
    /* 21 */ "\t Stack has wrapped at least once\n",
    /* 22 */ "\n------------------------------------------------------------\n\n",
    /* 23 */ "Recording Process Information:\n\t Timestamp: %1$s",
    /* 24 */ "Description:\n%1$s\n",
    /* 25 */ "TIMESTAMP    PROCESS          DESCRIPTION\n",
    /* 26 */ "%1$.2d%2$.2d%3$.2d%4$.2d%5$.4d %6$-16.16s %7$s\n",
    /* 27 */ "2615-701 stackreport Error: Memory allocation failure. Exiting.\n",
    /* 28 */ "",
    /* 29 */ "2615-703 stackreport Error: At least one command option must be\n\t specified.\n",
    /* 30 */
    "2615-704 stackreport Error: The '%1$c' option has been specified more\n\t than once.  This "
    "option can only be specified once, and accepts \n\t only one argument.  Processing of this "
    "command has ceased.  Please\n\t correct the usage of this command and reissue the command "
    "with the\n\t proper options.\n",
    /* 31 */
    "2615-705 stackreport Error: Unknown option specified - '%1$c'.\n\t Processing of this "
    "command has ceased.  Please correct the usage of\n\t this command and reissue the command "
    "with the proper options.\n",
    /* 32 */
    "2615-706 stackreport Error: Both the '%1$c' and '%2$c' options have\n\t been specified to "
    "this command.  These options cannot be used\n\t together.  Processing of this command has "
    "ceased.  Please correct\n\t the usage of this command to specify only one of these two\n\t "
    "options, and reissue the command with the proper option.\n",
    /* 33 */
    "2615-707 stackreport Error: The '%1$c' option was specified to this\n\t command, but the "
    "'%2$c' option was not specified.  Both options\n\t must be provided when using the '%1$c' "
    "option.  Processing of this\n\t command has ceased.  Please correct the usage of this "
    "command to\n\t provide both options, and reissue this command.\n",
    /* 34 */
    "2615-708 stackreport Error: The FFDC Error Identifier\n\t\t '%1$s'\n\t was created by a later "
    "version of the FFDC software.  To examine\n\t the information stored for this identifier, "
    "use an 'stackreport'\n\t command of the same or later version.\n",
    /* 35 */ "",
    /* 36 */
    "2615-710 stackreport Error: The FFDC Error Identifier\n\t\t '%1$s'\n\t does not reference an "
    "FFDC Error Stack entry.  Please verify that\n\t the data item above is indeed an FFDC "
    "Failure Identifier and has\n\t been enterred correctly.  Use the faildecode command listed "
    "below,\n\t to find where the failure incident may be recorded:\n\t\t faildecode %1$s\n",
    /* 37 */ "",
    /* 38 */ "2615-712 stackreport Error: Unable to locate or open FFDC Error Stack file\n\t %1$s.\n",
    /* 39 */
    "2615-713 stackreport Error: The command experienced an unexpected\n\t failure in the %1$s "
    "routine.  Failure code from this\n\t routine was %2$d.  Note the conditions present when "
    "this command\n\t was executed, and contact the system administrator.  System\n\t "
    "administrators should contact the ZRQ Customer Support Center\n\t to report this failure.\n",
    /* 40 */
    "2615-714 stackreport Error: The FFDC Error Identifier\n\t\t '%1$s'\n\t did not provide a "
    "valid name for an FFDC Error Stack.  Please\n\t verify that the FFDC Error Identifier was "
    "specified correctly.\n\t Correct any error in the specification of the FFDC Error\n\t "
    "Identifier, and attempt this command again.\n",
    /* 41 */
    "2615-715 stackreport Error: The FFDC Error Identifier\n\t\t '%1$s'\n\t references an FFDC "
    "Error Stack that does not exists on this node.\n\t The FFDC Error Stack may have existed at "
    "one time, but the stack\n\t may have been removed since the time that the FFDC Error "
    "Identifier\n\t was created.  stackreport cannot provide any information on the\n\t incident "
    "associated with this FFDC Error Identifier.\n",
    /* 42 */
    "2615-716 stackreport Error: This command requires that either the\n\t '-%1$c' option or the "
    "'-%2$c' option be specified.  Please correct\n\t the usage of this command and execute the "
    "command again with the\n\t proper options.\n",
    /* 43 */
    "2615-717 stackreport Error: The FFDC Error Identifier\n\t\t '%1$s'\n\t references an FFDC "
    "Error Stack that was created on a remote system.\n\t stackreport cannot provide any "
    "information on the incident associated\n\t with this FFDC Error Identifier.  Use the "
    "'faildecode' command to\n\t determine where the FFDC Error Stack for this identifier was "
    "created.\n",
    /* 44 */
    "2615-718 stackreport Error: Unable to lock the FFDC Error Stack file\n\t for exclusive use.  "
    "The file may have been removed by another\n\t application, or another application may have "
    "locked this file for\n\t use and become hung.  Unable to generate a report for this FFDC\n\t "
    "Error Stack file at this time.\n",
    /* 45 */
    "2615-719 stackreport Error: The FFDC Error Stack file appears to be\n\t corrupted.  Ending "
    "the report of the FFDC Error Stack file\n\t contents at this point.\n",
    /* 46 */
    "2615-720 stackreport Error: The FFDC Error Identifier\n\t\t '%1$s'\n\t references an FFDC "
    "Error Stack that cannot be accessed by this\n\t user.  The FFDC Error Stack file may have "
    "been created by another\n\t system user, and the user running the stackreport command does "
    "not\n\t have sufficient system privileges to access files created by that\n\t user.   To "
    "obtain information for this FFDC Failure Identifier,\n\t have a more privileged system user "
    "attempt this command.  stackreport\n\t cannot provide any information on the incident "
    "associated with\n\t this FFDC Error Identifier.\n",
    /* 47 */
    "2615-721 stackreport Error: The FFDC Error Stack file\n\t\t '%1$s'\n\t cannot be accessed by "
    "this user.  The FFDC Error Stack file may\n\t have been created by another system user, and "
    "the user running\n\t the stackreport command does not have sufficient system privileges\n\t "
    "to access files created by that user.   To obtain information for\n\t this FFDC Failure "
    "Identifier, have a more privileged system user\n\t attempt this command.  stackreport cannot "
    "provide any information on\n\t the incident associated with this FFDC Error Identifier.\n",
};

namespace {

// Moves the cursor by four bytes only on success; a failed read changes neither the cursor nor *v.
// The number is taken in the byte order of this host.
bool read_i32(const unsigned char **buf, int *rem, int32_t *v) {
  if (*rem < 4) return false;
  *v = static_cast<int32_t>(vn::load_u32(*buf, vn::host_order()));
  *buf += 4;
  *rem -= 4;
  return true;
}

// A fixed 43-byte identifier field; a field without a NUL is cut to 42 characters.
void read_fid(const unsigned char *p, char *out) {
  std::memcpy(out, p, FC_EID_LEN);
  out[FC_EID_LEN] = '\0';
}

// lockf with length 0 covers the range from the current offset to the end, so the offset has to go
// back to 0 to release all that was locked. Callers must not count on their read position
// afterwards.
void unlock_file(int fd) {
  lseek(fd, 0, SEEK_SET);
  lockf(fd, F_ULOCK, 0);
}

// Skips a string field; false when it cannot be read.
bool skip_str(int debug_active, const char *debug_file, const unsigned char **buf, int *rem,
              char *scratch) {
  // scratch must hold FC_STACK_STR_MAX + 1 bytes; its content is of no interest to the callers.
  return fc_get_rec_substring(debug_active, debug_file, buf, scratch, rem) == FFDC_SUCCESS;
}

// The checks both record printers make first: the record, its length word and its version.
// On success *p and *rem stand just after the version word.
int open_record(int debug_active, const char *debug_file, const unsigned char *record,
                size_t record_len, const unsigned char **p, int *rem) {
  if (!record) FC_RETURN(FFDC_INV_PARAM4, "No record\n");
  // The size test comes first, so the length word is loaded only when its four bytes are there. It
  // also keeps record_len - 4 below from wrapping around.
  if (record_len < 4 || vn::load_u32(record, vn::host_order()) == 0)
    FC_RETURN(FFDC_INV_RECLEN, "Record length 0\n");
  uint32_t len = vn::load_u32(record, vn::host_order());
  if (len > record_len - 4) FC_RETURN(FFDC_REC_CORRUPT, "Record longer than its buffer\n");
  *p = record + 4;
  *rem = static_cast<int>(len);
  int32_t version;
  if (!read_i32(p, rem, &version)) FC_RETURN(FFDC_REC_CORRUPT, "No record version\n");
  if (!fc_stack_version_ok(version)) FC_RETURN(FFDC_INV_RECVERSN, "Record version %d\n", version);
  return FFDC_SUCCESS;
}

// A description that cannot be made: the memory message, or the corrupted-remainder line.
int description_failed(int rc, const fc_cat_t *catfd) {
  // Lack of memory is reported on stderr, since it says nothing about the file. Damage is reported
  // on stdout, in the place where the rest of the record would have appeared.
  if (rc == FFDC_NO_MEMORY) {
    fc_cat_print(stderr, catfd, 27);
    return FFDC_NO_MEMORY;
  }
  fc_cat_print(stdout, catfd, 6);
  return FFDC_REC_CORRUPT;
}

}  // namespace

extern "C" {

// Accepts 0, 8, 16 and so on up to 56; 12 and 64 are refused. Only 0 is the known format, and
// fc_dump_header announces the others as an unknown version.
int fc_stack_version_ok(int32_t v) { return v >= 0 && v <= 56 && v % 8 == 0; }

// Returns the length without the NUL, or -1. buflen is the number of bytes left in the record, not
// a string length, and more than FC_STACK_STR_MAX of them are refused outright. A result is thus
// always below FC_STACK_STR_MAX, and buffers of FC_STACK_STR_MAX + 1 bytes can hold the string
// with its NUL. With buflen 0 no NUL can be found, which also gives -1.
int fc_obtain_strlen(const unsigned char *buffer, int buflen) {
  if (!buffer || buflen > FC_STACK_STR_MAX || buflen < 0) return -1;
  const void *z = std::memchr(buffer, 0, static_cast<size_t>(buflen));
  if (!z) return -1;
  return static_cast<int>(static_cast<const unsigned char *>(z) - buffer);
}

// Steps over the string and its NUL: "abc" moves the cursor by 4. A null substring skips the field
// without copying it. On failure the cursor stays where it was.
int fc_get_rec_substring(int debug_active, const char *debug_file, const unsigned char **buffer,
                         char *substring, int *remaining_len) {
  if (!buffer || !*buffer || !remaining_len) FC_RETURN(FFDC_INV_PARAM3, "No buffer\n");
  int n = fc_obtain_strlen(*buffer, *remaining_len);
  if (n < 0) FC_RETURN(FFDC_REC_CORRUPT, "String unreadable with %d bytes left\n", *remaining_len);
  if (substring) {
    std::memcpy(substring, *buffer, static_cast<size_t>(n));
    substring[n] = '\0';
  }
  *buffer += n + 1;
  *remaining_len -= n + 1;
  return FFDC_SUCCESS;
}

// Passes the text on as the single argument of the message, so display_msgnum must name an entry
// that takes one string.
int fc_print_rec_substring(int debug_active, const char *debug_file, const fc_cat_t *catfd,
                           int display_msgnum, const unsigned char **buffer, int *remaining_len) {
  char s[FC_STACK_STR_MAX + 1];
  int rc = fc_get_rec_substring(debug_active, debug_file, buffer, s, remaining_len);
  if (rc != FFDC_SUCCESS) return rc;
  fc_cat_print(stdout, catfd, display_msgnum, s);
  return FFDC_SUCCESS;
}

// On success the caller owns the array and each string in it and must free both. On failure all of
// it has been freed here, but the cursor may have moved, which is why fc_get_description hands in
// copies.
int fc_extract_arg_values(int debug_active, const char *debug_file, const unsigned char **buffer,
                          int *remaining_len, int *num_args, cu_error_arg_t **args) {
  int32_t count;
  if (!read_i32(buffer, remaining_len, &count))
    FC_RETURN(FFDC_REC_CORRUPT, "No argument count\n");
  // Only *args is set here and *num_args is left alone, so the caller needs to start it at 0.
  if (count <= 0) {
    *args = nullptr;
    return FFDC_SUCCESS;
  }
  // Each argument takes at least a type word and a NUL: a larger count cannot be in the body.
  if (count > *remaining_len / 5) FC_RETURN(FFDC_REC_CORRUPT, "Argument count %d too large\n", count);
  // calloc also makes sure that the product of count and element size cannot overflow unnoticed.
  cu_error_arg_t *a = static_cast<cu_error_arg_t *>(calloc(static_cast<size_t>(count), sizeof *a));
  if (!a) FC_RETURN(FFDC_NO_MEMORY, "No memory for %d arguments\n", count);
  for (int i = 0; i < count; ++i) {
    int32_t type;
    if (!read_i32(buffer, remaining_len, &type)) {
      // Only the entries before i are filled in, and of those only strings own memory, so the
      // clean-up stops at i and looks at the type first.
      for (int j = 0; j < i; ++j)
        if (a[j].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
          free(const_cast<char *>(a[j].cu_arg_value.cu_arg_char_str));
      free(a);
      FC_RETURN(FFDC_REC_CORRUPT, "Argument %d has no type\n", i);
    }
    if (type == CU_ERROR_ARG_CHAR_STR) {
      int n = fc_obtain_strlen(*buffer, *remaining_len);
      // s is null in two cases, an unreadable string and a failed allocation. The sign of n tells
      // them apart when the code is chosen below.
      char *s = n >= 0 ? strndup(reinterpret_cast<const char *>(*buffer), static_cast<size_t>(n))
                       : nullptr;
      if (!s) {
        for (int j = 0; j < i; ++j)
          if (a[j].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            free(const_cast<char *>(a[j].cu_arg_value.cu_arg_char_str));
        free(a);
        if (n >= 0) FC_RETURN(FFDC_NO_MEMORY, "No memory for argument %d\n", i);
        FC_RETURN(FFDC_REC_CORRUPT, "Argument %d string unreadable\n", i);
      }
      a[i].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
      a[i].cu_arg_value.cu_arg_char_str = s;
      *buffer += n + 1;
      *remaining_len -= n + 1;
      continue;
    }
    // Every type other than a string occupies eight bytes, even a 32-bit integer.
    if (*remaining_len < 8) {
      for (int j = 0; j < i; ++j)
        if (a[j].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
          free(const_cast<char *>(a[j].cu_arg_value.cu_arg_char_str));
      free(a);
      FC_RETURN(FFDC_REC_CORRUPT, "Argument %d value missing\n", i);
    }
    // The eight bytes are consumed before the type is looked at, so an unknown type does not shift
    // the arguments behind it.
    uint64_t raw = vn::load_u64(*buffer, vn::host_order());
    *buffer += 8;
    *remaining_len -= 8;
    switch (type) {
      case CU_ERROR_ARG_INT:
        a[i].cu_arg_type = CU_ERROR_ARG_INT;
        // Only the low 32 bits count: a stored 0x00000000FFFFFFFF becomes -1.
        a[i].cu_arg_value.cu_arg_int = static_cast<int32_t>(raw);
        break;
      case CU_ERROR_ARG_LONG:
        a[i].cu_arg_type = CU_ERROR_ARG_LONG;
        a[i].cu_arg_value.cu_arg_long = static_cast<long>(raw);
        break;
      case CU_ERROR_ARG_LONG_LONG:
        a[i].cu_arg_type = CU_ERROR_ARG_LONG_LONG;
        a[i].cu_arg_value.cu_arg_long_long = static_cast<long long>(raw);
        break;
      case CU_ERROR_ARG_DOUBLE: {
        double d;
        // Copies the bit pattern; a cast from raw would convert the integer's value instead.
        std::memcpy(&d, &raw, sizeof d);
        a[i].cu_arg_type = CU_ERROR_ARG_DOUBLE;
        a[i].cu_arg_value.cu_arg_double = d;
        break;
      }
      case CU_ERROR_ARG_VOID_PTR:
        a[i].cu_arg_type = CU_ERROR_ARG_VOID_PTR;
        a[i].cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(raw));
        break;
      default:
        // Types the formatter does not know carry nothing that a conversion may use.
        a[i].cu_arg_type = CU_ERROR_ARG_RESERVED;
        break;
    }
  }
  *args = a;
  *num_args = count;
  return FFDC_SUCCESS;
}

// Reads catalog name, set number, message number, default text and arguments, and has the
// formatter turn them into one string. *descript is heap memory that the caller frees. Failure
// leaves *descript and the caller's cursor unchanged.
int fc_get_description(int debug_active, const char *debug_file, char **descript,
                       const unsigned char **buffer, int *remaining_len) {
  // Works on copies of the cursor and writes them back only after the text exists.
  const unsigned char *p = *buffer;
  int rem = *remaining_len;
  char cat[FC_STACK_STR_MAX + 1], dflt[FC_STACK_STR_MAX + 1];
  int32_t set, num;
  if (fc_get_rec_substring(debug_active, debug_file, &p, cat, &rem) != FFDC_SUCCESS ||
      !read_i32(&p, &rem, &set) || !read_i32(&p, &rem, &num) ||
      fc_get_rec_substring(debug_active, debug_file, &p, dflt, &rem) != FFDC_SUCCESS)
    FC_RETURN(FFDC_REC_CORRUPT, "Description fields unreadable\n");
  int nargs = 0;
  cu_error_arg_t *args = nullptr;
  int rc = fc_extract_arg_values(debug_active, debug_file, &p, &rem, &nargs, &args);
  if (rc != FFDC_SUCCESS) return rc;
  cu_error_t err;
  std::memset(&err, 0, sizeof err);
  err.cu_error_id = 1;
  err.cu_ffdc_id = nullptr;
  // cat and dflt live on this function's stack, so err may be used only until the function
  // returns.
  err.cu_msg_cat = cat;
  err.cu_msg_set = set;
  err.cu_msg_num = num;
  err.cu_msg_default = dflt;
  err.cu_arg_cnt = static_cast<uint32_t>(args ? nargs : 0);
  err.cu_args = args;
  char *msg = nullptr;
  int grc = cu_get_errmsg_1(&err, &msg);
  // errno is saved right after the call, because the frees that follow may change it. The
  // arguments can be released only now, since the formatter reads them through err.
  int saved = errno;
  for (int i = 0; args && i < nargs; ++i)
    if (args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
      free(const_cast<char *>(args[i].cu_arg_value.cu_arg_char_str));
  free(args);
  if (grc != 0 || !msg) {
    if (saved == ENOMEM) FC_RETURN(FFDC_NO_MEMORY, "No memory for the description\n");
    // The formatter could not use the texts at all: show the default as it stands.
    msg = strdup(dflt);
    if (!msg) FC_RETURN(FFDC_NO_MEMORY, "No memory for the description\n");
  }
  *descript = msg;
  *buffer = p;
  *remaining_len = rem;
  return FFDC_SUCCESS;
}

// The description is fetched completely before anything is printed, so a failure here leaves no
// half-written text.
int fc_print_description(int debug_active, const char *debug_file, const fc_cat_t *catfd,
                         const unsigned char **buffer, int *remaining_len) {
  char *d = nullptr;
  int rc = fc_get_description(debug_active, debug_file, &d, buffer, remaining_len);
  if (rc != FFDC_SUCCESS) return rc;
  fc_cat_print(stdout, catfd, 24, d);
  free(d);
  return FFDC_SUCCESS;
}

// Reads the leading fields of a record without printing anything. out->pname points into the
// record itself, so it is valid only as long as the record's buffer is unchanged. On a failure
// some members of out may already be set.
int fc_stack_record_head(const unsigned char *record, size_t record_len, fc_stack_fields *out) {
  if (record_len < 4) return FFDC_INV_RECLEN;
  uint32_t len = vn::load_u32(record, vn::host_order());
  if (len == 0) return FFDC_INV_RECLEN;
  if (len > record_len - 4) return FFDC_REC_CORRUPT;
  const unsigned char *p = record + 4;
  int rem = static_cast<int>(len);
  if (!read_i32(&p, &rem, &out->version)) return FFDC_REC_CORRUPT;
  if (!fc_stack_version_ok(out->version)) return FFDC_INV_RECVERSN;
  // Two identifier fields of 43 bytes and the time stamp make 2 * 43 + 4 = 90 bytes. After this
  // test the two copies and the read of the time stamp cannot run short.
  if (rem < 2 * (FC_EID_LEN + 1) + 4) return FFDC_REC_CORRUPT;
  read_fid(p, out->fid);
  read_fid(p + FC_EID_LEN + 1, out->assoc);
  p += 2 * (FC_EID_LEN + 1);
  rem -= 2 * (FC_EID_LEN + 1);
  read_i32(&p, &rem, &out->timestamp);
  // The string is checked for its NUL inside the record before a pointer to it is handed out.
  int n = fc_obtain_strlen(p, rem);
  if (n < 0) return FFDC_REC_CORRUPT;
  out->pname = reinterpret_cast<const char *>(p);
  p += n + 1;
  rem -= n + 1;
  int32_t tid;
  if (!read_i32(&p, &rem, &out->pid) || !read_i32(&p, &rem, &out->ppid) ||
      !read_i32(&p, &rem, &tid))
    return FFDC_REC_CORRUPT;
  out->tid = static_cast<uint32_t>(tid);
  return FFDC_SUCCESS;
}

// Prints one summary line. A record that does not match the filter prints nothing and returns
// FFDC_SUCCESS, or FFDC_INV_FID during a search, which tells fc_dump_stack to try the next record.
// Without a filter, records with no identifier are shown too.
int fc_print_brief_stack_record(int debug_active, const char *debug_file,
                                const char *fid_to_display, int searching, const fc_cat_t *catfd,
                                const unsigned char *record, size_t record_len) {
  const unsigned char *p;
  int rem;
  int rc0 = open_record(debug_active, debug_file, record, record_len, &p, &rem);
  if (rc0 != FFDC_SUCCESS) return rc0;
  if (rem < FC_EID_LEN + 1) FC_RETURN(FFDC_REC_CORRUPT, "No identifier\n");
  char fid[FC_EID_LEN + 1];
  read_fid(p, fid);
  p += FC_EID_LEN + 1;
  rem -= FC_EID_LEN + 1;
  // A record with an empty identifier field never matches a filter.
  if (fid_to_display && *fid_to_display && (!fid[0] || std::strcmp(fid, fid_to_display) != 0))
    return searching == 1 ? FFDC_INV_FID : FFDC_SUCCESS;
  // The associated identifier is stepped over, not shown. The 43 + 4 bytes tested here also cover
  // the time stamp, whose read is therefore not checked.
  if (rem < FC_EID_LEN + 1 + 4) FC_RETURN(FFDC_REC_CORRUPT, "No associated identifier\n");
  p += FC_EID_LEN + 1;
  rem -= FC_EID_LEN + 1;
  int32_t ts = 0, pid = 0, ppid = 0, tid = 0, line = 0;
  read_i32(&p, &rem, &ts);
  time_t t = ts;
  struct tm tm;
  localtime_r(&t, &tm);
  char pname[FC_STACK_STR_MAX + 1], scratch[FC_STACK_STR_MAX + 1];
  // The || chain reads the fields strictly in stored order and stops at the first one that fails.
  // The three skipped strings and the line number are not printed, but they have to be passed to
  // reach the description.
  if (fc_get_rec_substring(debug_active, debug_file, &p, pname, &rem) != FFDC_SUCCESS ||
      !read_i32(&p, &rem, &pid) || !read_i32(&p, &rem, &ppid) || !read_i32(&p, &rem, &tid) ||
      !skip_str(debug_active, debug_file, &p, &rem, scratch) ||
      !skip_str(debug_active, debug_file, &p, &rem, scratch) ||
      !skip_str(debug_active, debug_file, &p, &rem, scratch) || !read_i32(&p, &rem, &line))
    return FFDC_REC_CORRUPT;
  char *desc = nullptr;
  int rc = fc_get_description(debug_active, debug_file, &desc, &p, &rem);
  if (rc != FFDC_SUCCESS) return description_failed(rc, catfd);
  // The text behind the description is not shown either, yet a record whose last field is
  // unreadable counts as corrupt and prints no line.
  if (!skip_str(debug_active, debug_file, &p, &rem, scratch)) {
    free(desc);
    return FFDC_REC_CORRUPT;
  }
  fc_truncate_description(desc, 30);
  // tm_mon counts from 0 and tm_year from 1900, while the message wants calendar values. 9 March
  // 2024, 14:05 has tm_mon 2 and tm_year 124 and prints as 030914052024. The message pads or cuts
  // the process name to 16 characters.
  fc_cat_print(stdout, catfd, 26, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
               tm.tm_year + 1900, pname, desc);
  free(desc);
  return FFDC_SUCCESS;
}

// Prints each field as soon as it is read, so a damaged record is shown up to the point of damage
// and FFDC_REC_CORRUPT follows. A record that does not match the filter prints nothing and returns
// FFDC_SUCCESS.
int fc_print_full_stack_record(int debug_active, const char *debug_file,
                               const char *fid_to_display, const fc_cat_t *catfd,
                               const unsigned char *record, size_t record_len) {
  const unsigned char *p;
  int rem;
  int rc0 = open_record(debug_active, debug_file, record, record_len, &p, &rem);
  if (rc0 != FFDC_SUCCESS) return rc0;
  // The same 90 bytes as in fc_stack_record_head, tested once for both identifiers and the time
  // stamp.
  if (rem < 2 * (FC_EID_LEN + 1) + 4) FC_RETURN(FFDC_REC_CORRUPT, "Record head short\n");
  char fid[FC_EID_LEN + 1], assoc[FC_EID_LEN + 1];
  read_fid(p, fid);
  read_fid(p + FC_EID_LEN + 1, assoc);
  p += 2 * (FC_EID_LEN + 1);
  rem -= 2 * (FC_EID_LEN + 1);
  bool filter = fid_to_display && *fid_to_display;
  if (fid[0]) {
    if (filter && std::strcmp(fid, fid_to_display) != 0) return FFDC_SUCCESS;
    fc_cat_print(stdout, catfd, 3, fid);
  } else {
    // A record without an identifier cannot match a filter, so it is shown only when no filter is
    // set.
    if (filter) return FFDC_SUCCESS;
    fc_cat_print(stdout, catfd, 4);
  }
  fc_cat_print(stdout, catfd, 5, assoc[0] ? assoc : static_cast<const char *>(nullptr));
  int32_t ts = 0, v = 0;
  read_i32(&p, &rem, &ts);
  time_t t = ts;
  struct tm tm;
  localtime_r(&t, &tm);
  char when[81];
  // When the result does not fit, strftime returns 0 and leaves the array undefined, so it is
  // emptied. The newline is part of this format because message 23 ends without one.
  if (strftime(when, sizeof when, "%c %Z\n", &tm) == 0) when[0] = '\0';
  fc_cat_print(stdout, catfd, 23, when);
  if (fc_print_rec_substring(debug_active, debug_file, catfd, 7, &p, &rem) != FFDC_SUCCESS)
    return FFDC_REC_CORRUPT;
  // Messages 8, 9 and 10 are the process, parent process and thread identifiers, in the order in
  // which the record stores them. Both this loop and the next one depend on message numbers and
  // fields running in step.
  for (int msg = 8; msg <= 10; ++msg) {
    if (!read_i32(&p, &rem, &v)) return FFDC_REC_CORRUPT;
    fc_cat_print(stdout, catfd, msg, static_cast<int>(v));
  }
  for (int msg = 11; msg <= 13; ++msg)
    if (fc_print_rec_substring(debug_active, debug_file, catfd, msg, &p, &rem) != FFDC_SUCCESS)
      return FFDC_REC_CORRUPT;
  if (!read_i32(&p, &rem, &v)) return FFDC_REC_CORRUPT;
  fc_cat_print(stdout, catfd, 14, static_cast<int>(v));
  int rc = fc_print_description(debug_active, debug_file, catfd, &p, &rem);
  if (rc != FFDC_SUCCESS) return description_failed(rc, catfd);
  // The description must be read before this field, as only its end shows where the details begin.
  if (fc_print_rec_substring(debug_active, debug_file, catfd, 17, &p, &rem) != FFDC_SUCCESS)
    return FFDC_REC_CORRUPT;
  return FFDC_SUCCESS;
}

// On success the file offset stands at the earliest record, and fc_dump_stack starts reading there
// without a seek of its own. hbuf and stack_version are written only after the checks have passed.
int fc_read_header(int debug_active, const char *debug_file, int fildes, int32_t *stack_version,
                   fc_estack_v1_hdr_info *hbuf) {
  if (fildes == -1) FC_RETURN(FFDC_INV_PARAM3, "No descriptor\n");
  if (!hbuf) FC_RETURN(FFDC_INV_PARAM4, "No header output\n");
  unsigned char h[FC_STACK_HDR_LEN];
  std::memset(h, 0, sizeof h);
  if (lseek(fildes, 0, SEEK_SET) != 0) FC_RETURN(FFDC_FILE_CORRUPT, "Cannot seek\n");
  size_t got = 0;
  // Five 4-byte numbers and the one-byte wrap flag make 21 bytes. The loop is needed because read
  // may deliver fewer bytes than asked for.
  while (got < 21) {
    ssize_t r = read(fildes, h + got, 21 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) FC_RETURN(FFDC_FILE_CORRUPT, "Cannot read the header\n");
    if (r == 0) break;  // bytes a short file cannot supply count as 0
    got += static_cast<size_t>(r);
  }
  vn::Reader rd(h, sizeof h, vn::host_order());
  int32_t version;
  fc_estack_v1_hdr_info info;
  rd.i32(version);
  rd.i32(info.records_start);
  rd.i32(info.write_pos);
  rd.i32(info.earliest_rec);
  rd.i32(info.file_size);
  info.has_wrapped = static_cast<char>(h[20]);
  if (!fc_stack_version_ok(version)) FC_RETURN(FFDC_FILE_CORRUPT, "Version code %d\n", version);
  // The ranges are known for version 0 only. An empty file reads as version 0 with all positions 0
  // and is refused here, because 0 lies inside the header. Other version codes just need an
  // earliest record that can be reached.
  if (version == 0) {
    auto in = [](int32_t v) { return v >= FC_STACK_HDR_LEN && v <= FC_STACK_MAX_SIZE; };
    if (info.file_size < FC_STACK_MIN_SIZE || info.file_size > FC_STACK_MAX_SIZE ||
        !in(info.write_pos) || !in(info.earliest_rec) || !in(info.records_start) ||
        (info.has_wrapped != 0 && info.has_wrapped != 1))
      FC_RETURN(FFDC_FILE_CORRUPT, "Control information out of range\n");
  }
  // The sign is tested first, so that a negative position from the file never gets to lseek.
  if (info.earliest_rec < 0 || lseek(fildes, info.earliest_rec, SEEK_SET) != info.earliest_rec)
    FC_RETURN(FFDC_FILE_CORRUPT, "Cannot go to the earliest record\n");
  *hbuf = info;
  if (stack_version) *stack_version = version;
  return FFDC_SUCCESS;
}

// Prints the values as fc_read_header delivered them. Version 0 selects message 18 and every other
// code message 19, which announces the compatibility mode.
int fc_dump_header(int, const char *, int, const fc_cat_t *catfd, int32_t stack_version,
                   fc_estack_v1_hdr_info cbuf) {
  fc_cat_print(stdout, catfd, 22);
  fc_cat_print(stdout, catfd, stack_version == 0 ? 18 : 19);
  fc_cat_print(stdout, catfd, 20, cbuf.records_start, cbuf.write_pos, cbuf.earliest_rec,
               cbuf.file_size);
  if (cbuf.has_wrapped == 1) fc_cat_print(stdout, catfd, 21);
  fc_cat_print(stdout, catfd, 22);
  return FFDC_SUCCESS;
}

// Returns 1 for a record, 0 at the end and -1 for damage. buf needs 4 + FC_STACK_BODY_MAX bytes
// and starts with the length word, because the printers expect it there; *len counts those four
// bytes too and is set only when a record was read.
int fc_read_stack_record(int fildes, unsigned char *buf, size_t *len) {
  size_t got = 0;
  while (got < 4) {
    ssize_t r = read(fildes, buf + got, 4 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;  // nothing to read counts as a length word of 0
    got += static_cast<size_t>(r);
  }
  uint32_t n = vn::load_u32(buf, vn::host_order());
  if (n == 0) return 0;
  // n is unsigned, so a negative length word becomes a very large number and is refused here,
  // before it can be used as a size.
  if (n > FC_STACK_BODY_MAX) return -1;
  got = 0;
  while (got < n) {
    ssize_t r = read(fildes, buf + 4 + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // The end of the file inside a body is damage, unlike the end of the file at a length word,
    // which simply ends the records.
    if (r <= 0) return -1;
    got += static_cast<size_t>(r);
  }
  *len = 4 + n;
  return 1;
}

// In a wrapped stack the oldest records lie behind the newest ones. With the earliest record at
// 5000 and the write position at 3000, reading runs from 5000 to the first empty length word and
// then goes on at records_start. Returns what fc_read_stack_record returns, or -2 when the jump
// fails.
int fc_next_stack_record(int fildes, const fc_estack_v1_hdr_info *hdr, int *wrap_pending,
                         unsigned char *buf, size_t *len) {
  for (;;) {
    int r = fc_read_stack_record(fildes, buf, len);
    // Clearing the flag before the jump allows one jump only, so a second end is returned as 0 and
    // the loop cannot go round for ever.
    if (r != 0 || !*wrap_pending) return r;
    *wrap_pending = 0;
    if (lseek(fildes, hdr->records_start, SEEK_SET) != hdr->records_start) return -2;
  }
}

// The descriptor must be open for writing, since lockf demands that for a lock, and descriptor 0
// is refused as well. The walk stops at the write position, at the end of the records or at the
// first error, and each way out after locking releases the lock. The caller keeps the descriptor
// and closes it.
int fc_dump_stack(int debug_active, const char *debug_file, int dump_header, int all,
                  const char *fid, int searching, int fildes, const fc_cat_t *catfd) {
  if (fid && !*fid) FC_RETURN(FFDC_INV_PARAM3, "Empty identifier filter\n");
  if (fildes <= 0) FC_RETURN(FFDC_INV_PARAM4, "Descriptor %d\n", fildes);
  // F_LOCK waits until another holder lets go. The seek to 0 makes the lock cover the whole file,
  // and the header is read only under the lock, so a cooperating writer cannot change the
  // positions in between.
  if (lseek(fildes, 0, SEEK_SET) != 0 || lockf(fildes, F_LOCK, 0) != 0)
    FC_RETURN(FFDC_LOCK, "Cannot lock the stack\n");
  int32_t version;
  fc_estack_v1_hdr_info hdr;
  int rc = fc_read_header(debug_active, debug_file, fildes, &version, &hdr);
  if (rc != FFDC_SUCCESS) {
    unlock_file(fildes);
    return rc == FFDC_INV_PARAM4 ? FFDC_FAILURE : rc;
  }
  if (dump_header == 1) fc_dump_header(debug_active, debug_file, fildes, catfd, version, hdr);
  // The column heading belongs to the summary lines, so a full print and a search go without it.
  if (all != 1 && searching != 1) fc_cat_print(stdout, catfd, 25);
  int wrap = hdr.has_wrapped == 1;
  unsigned char buf[FC_STACK_BUF];
  for (;;) {
    size_t len = 0;
    int r = fc_next_stack_record(fildes, &hdr, &wrap, buf, &len);
    // Running out of records is normal for a print, an empty stack included. For a search it means
    // that no record carried the identifier.
    if (r == 0) {
      unlock_file(fildes);
      return searching == 1 ? FFDC_INV_FID : FFDC_SUCCESS;
    }
    if (r < 0) {
      // Only -1 means a damaged record and gets the corruption message; -2 is a failed seek, where
      // there is no record to talk about.
      if (r == -1) fc_cat_print(stdout, catfd, 6);
      unlock_file(fildes);
      return FFDC_FILE_CORRUPT;
    }
    // The search comes first and wins over all. With dump_header set, records are printed in full
    // even if all is not.
    if (searching == 1)
      rc = fc_print_brief_stack_record(debug_active, debug_file, fid, 1, catfd, buf, len);
    else if (all == 1 || dump_header == 1)
      rc = fc_print_full_stack_record(debug_active, debug_file, fid, catfd, buf, len);
    else
      rc = fc_print_brief_stack_record(debug_active, debug_file, fid, 0, catfd, buf, len);
    // Comes back only from a search, where the record just read carried another identifier.
    if (rc == FFDC_INV_FID) continue;
    if (rc != FFDC_SUCCESS) {
      unlock_file(fildes);
      // Codes that describe one bad record are reported as a corrupt file, because the callers
      // deal with files, not records.
      if (rc == FFDC_REC_CORRUPT || rc == FFDC_INV_RECVERSN || rc == FFDC_INV_RECLEN ||
          rc == FFDC_INV_PARAM4)
        return FFDC_FILE_CORRUPT;
      return rc == FFDC_NO_MEMORY ? FFDC_NO_MEMORY : FFDC_FAILURE;
    }
    if (searching == 1) {
      unlock_file(fildes);
      return FFDC_SUCCESS;
    }
    if (all == 1 && !fid) fc_cat_print(stdout, catfd, 22);
    // After a record has been read, the offset stands where the next one would begin. If that is
    // the write position, the newest record has been handled, and whatever follows in the file is
    // older or unused.
    off_t pos = lseek(fildes, 0, SEEK_CUR);
    if (pos < 0) {
      unlock_file(fildes);
      return FFDC_FILE_CORRUPT;
    }
    if (pos == hdr.write_pos) {
      unlock_file(fildes);
      return FFDC_SUCCESS;
    }
  }
}

// Looks through the candidates in list order and stops at the first that holds the identifier. If
// correct_file is given, it receives a pointer into stack_file_list, so the list must outlive it.
// Otherwise fildes_to_use receives an open descriptor that the caller has to close. An error with
// one candidate ends the whole scan.
int fc_scan_files_for_fid(int debug_active, const char *debug_file, const char *fid,
                          char *stack_file_list, int stack_list_limit, int *fildes_to_use,
                          char **correct_file, const fc_cat_t *catfd) {
  if (!fid || !*fid) FC_RETURN(FFDC_INV_PARAM3, "No identifier\n");
  if (!stack_file_list || !stack_file_list[0]) FC_RETURN(FFDC_INV_PARAM4, "No candidates\n");
  int n = 0;
  while (n < stack_list_limit && stack_file_list[n * FC_STACK_SLOT]) ++n;
  std::string dir = vn::root_path(FC_STACK_DIR);
  for (int i = 0; i < n; ++i) {
    char *slot = stack_file_list + i * FC_STACK_SLOT;
    // A slot that begins with "/" is used as it stands; other names are taken relative to the
    // stack directory.
    std::string path = slot[0] == '/' ? std::string(slot) : dir + "/" + slot;
    // Write access is needed for the lockf lock in fc_dump_stack. O_NONBLOCK keeps the open from
    // hanging on something like a FIFO before the type is known.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      int rc = e == ENOENT                       ? FFDC_FILE_MISSING
               : (e == EACCES || e == ENOTDIR)   ? FFDC_FILE_ACCESS
               : (e == ENFILE || e == EMFILE)    ? FFDC_NO_RESOURCE
                                                 : FFDC_FAILURE;
      FC_RETURN(rc, "Cannot open %s: errno %d\n", path.c_str(), e);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      FC_RETURN(FFDC_FILE_ACCESS, "%s is not a regular file\n", path.c_str());
    }
    // The type check has passed, so the descriptor goes back to blocking mode while its other
    // status flags are kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int rc = FFDC_SUCCESS;
    // With one candidate the file is accepted without looking for the identifier in it. The search
    // decides only between several files whose i-node digits matched.
    if (n > 1) rc = fc_dump_stack(debug_active, debug_file, 0, 0, fid, 1, fd, catfd);
    if (rc == FFDC_INV_FID) {
      close(fd);
      continue;
    }
    if (rc != FFDC_SUCCESS) {
      close(fd);
      FC_RETURN(FFDC_FAILURE, "Search of %s failed: %d\n", path.c_str(), rc);
    }
    // correct_file takes precedence: when it is given, fildes_to_use is not set. With neither, the
    // return code alone is the answer and the descriptor is closed.
    if (correct_file) {
      close(fd);
      *correct_file = slot;
    } else if (fildes_to_use) {
      *fildes_to_use = fd;
    } else {
      close(fd);
    }
    FC_RETURN(FFDC_SUCCESS, "Identifier %s is in %s\n", fid, path.c_str());
  }
  FC_RETURN(FFDC_INV_FID, "Identifier %s is in no candidate\n", fid);
}

}  // extern "C"
