// errlogrecord: records an incident of a shell script in the error log and the system log,
// with a template code looked up in a header file, an event type and detail data.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "vn/cu_error.h"
#include "vn/fc_util.h"
#include "vn/ffdc.h"
#include "vn/root.h"

namespace {
// Turns the command's options into one call of the error logging library and maps the result to an
// exit code and messages. The options are collected first, and wrong usage or a help request ends
// the run before anything is logged. The event name, the template label and the detail items are
// then converted, and the identifier of the record is printed at the end. A label that cannot be
// resolved does not stop the recording: the call then goes out with template 0 and without detail
// data or file. The helpers share the message catalog, the debug settings and the quiet flag,
// which main sets up before calling them.
const char *const fc_mesgtbl_errlogrecord_cmd[] = {
    "Reserved: DO NOT USE!",
    /* 1 */
    "errlogrecord: Usage information:\n"
    "\t\t errlogrecord -e<event> -t<Error_Log_template_label>\n"
    "\t\t          -i<template_header_file> [ -q ] [ -r<detecting_resource> ]\n"
    "\t\t          [ -s<detecting_file> ] [ -v<detecting_file_version> ]\n"
    "\t\t          [ -p<position_in_detecting_file> ]\n\t\t          [ -l<product_name> ]\n"
    "\t\t          [ -a<associated_FFDC_Error_Identifier> ]\n"
    "\t\t          [ -b<System_Log_message_text> ]\n\t\t          [\n\t\t            {\n"
    "\t\t                 -d<detail_data_item>[,<detail_data_item>, ...]\n"
    "\t\t                 -x<detail_data_type>[,<detail_data_type>, ...]\n"
    "\t\t                 -y<detail_data_len>[,<detail_data_len>, ...]\n"
    "\t\t            } |  -f<detail_data_file>\n\t\t          ]\n\t\t errlogrecord -h\n"
    "\t Notes on these options:\n\t\t * The '-q' option executes the command in 'quiet' mode,\n"
    "\t\t   which restricts the command from displaying warning\n\t\t   messages.\n"
    "\t\t * If the '-d' option is specified, the '-x' and '-y'\n"
    "\t\t   options must also be specified, and must contain the same\n"
    "\t\t   number of arguments as the '-d' option.\n"
    "\t\t * Each '-d', '-x', and '-y' argument indicates the\n"
    "\t\t   characteristics of the same positional argument in the other\n"
    "\t\t   options.  The first type in the '-x' argument list indicates\n"
    "\t\t   the type of the first '-d' argument, and the first '-y'\n"
    "\t\t   length indicates the length of the first '-d' argument.  The\n"
    "\t\t   second '-x' and and '-y' arguments indicate the\n"
    "\t\t   characteristics of the second '-d' argument, and so on.\n"
    "\t\t * Up to 9 detail data items can be provided through the '-d'\n\t\t   option\n",
    /* 2 */
    "errlogrecord is used by a script to record information about failures\n"
    "\t and noteworthy incidents to the System Log and the Error Log.\n"
    "\t This information should provide detailed information about the\n"
    "\t incident that can be used by problem analysis efforts to identify\n"
    "\t the incident, its cause, and the actions that should be taken in\n"
    "\t response to this incident.\n",
    /* 3 */
    "errlogrecord: Error detected.  Because failures were detected, this\n"
    "\t command did not attempt to record information to the System Log\n"
    "\t and the Error Log.\n",
    /* 4 */
    "2615-601 errlogrecord Error: Unknown option specified - '%1$c'.\n",
    /* 5 */
    "2615-602 errlogrecord Error: The %1$s option has been specified more\n"
    "\t than once.  The option can only be specified once to this command.\n"
    "\t Information will not be recorded to the System Log or to the \n\t Error Log.\n",
    /* 6 */
    "2615-603 errlogrecord Attention: The 'i' option was not provided to this\n"
    "\t command, or the file name provided as an argument to the 'i' option\n"
    "\t is not a valid file name.  The command cannot obtain the code number\n"
    "\t of the Error Log template to be used in this recording.\n"
    "\t The command will use its own Error Log template to record this\n\t information:\n"
    "\t\t Error Log Template Label: %1$s\n\t\t Identifier of this template: %2%x\n",
    /* 7 */
    "2615-604 errlogrecord Attention: Unable to open the file:\n\t\t %1$s\n"
    "\t Because the file cannot be opened, errlogrecord will use the faultpost\n"
    "\t command to record information to the Error Log.\n\t Error from fopen() system call",
    /* 8 */
    "2615-605 errlogrecord Attention: Unable to locate the symbolic name:\n\t\t %1$s\n"
    "\t in the file:\n\t\t %2$s\n"
    "\t errlogrecord cannot obtain the code number of the Error Log template\n"
    "\t to be used in this recording.  The faultpost command will be used to\n"
    "\t record information to the Error Log.\n",
    /* 9 */
    "2615-606 errlogrecord Attention: A detail data item in the '-d' argument\n"
    "\t list does not have a corresponding data type listed in the '-x'\n"
    "\t argument list.  The remaining detail data items will be treated as\n\t ALPHA data.\n",
    /* 10 */
    "2615-607 errlogrecord Attention: A detail data item in the '-d' argument\n"
    "\t list does not have a corresponding length listed in the '-y'\n"
    "\t argument list.  The remaining detail data items will be treated as\n\t ALPHA data.\n",
    /* 11 */
    "2615-608 errlogrecord Attention: The data type indicator %1$s is not a\n"
    "\t supported data type for this command.  The supported data type\n\t indicators are:\n"
    "\t\t DEC\n\t\t HEX\n\t\t ALPHA\n"
    "\t The detail data item for this data type will be recored as ALPHA\n"
    "\t formatted information.\n",
    /* 12 */
    "2615-609 errlogrecord Attention: An unknown Log Event Type was provided\n"
    "\t to this command:\n\t\t %1$s\n\t Valid Log Event Types are:\n\t\t FFDC_EMERG\n"
    "\t\t FFDC_ERROR\n\t\t FFDC_STATE\n\t\t FFDC_PERF\n\t\t FFDC_TRACE\n\t\t FFDC_RECOV\n"
    "\t\t FFDC_DEBUG\n\t The value FFDC_DEBUG was substituted for this value in the report\n"
    "\t generated by this routine, giving this record the lowest severity\n"
    "\t indication available.\n",
    /* 13 */
    "2615-610 errlogrecord Attention: The caller provided both a detail data\n"
    "\t field using the '-d' option, and a detail data file using the '-f'\n"
    "\t option.  This command only accepts either a detail data field or\n"
    "\t a detail data file.  The detail data file will be  ignored in the\n"
    "\t record generated bythis routine, and the  detail data field will\n\t be used instead.\n",
    /* 14 */
    "2615-611 errlogrecord Attention: No System Log message was provided to\n"
    "\t this command.  No message was recorded in the System Log report\n"
    "\t generated by this routine, but a record was made in the System Log.\n",
    /* 15 */
    "2615-612 errlogrecord Attention: This command could not record\n"
    "\t information on this incident to the System Log.\n",
    /* 16 */
    "2615-613 errlogrecord Attention: This command was unable to copy the\n"
    "\t contents of the following file:\n\t\t %1$s\n\t to this directory:\n\t\t %2$s\n"
    "\t Do not discard the original copy of this file.\n",
    /* 17 */
    "2615-614 errlogrecord Error: An unexpected failure occurred in the\n"
    "\t routine %1$s.  Error code value is %2$d.\n"
    "\t Contact the ZRQ Customer Support Center for assistance in resolving\n\t this failure.\n",
    /* 18 */
    "2615-615 errlogrecord Attention: Incomplete information was provided for\n"
    "\t the source code file reporting this incident.  Default information\n"
    "\t was provided by this command on behalf of the user.\n",
    /* 19 */
    "2615-616 errlogrecord Attention: No resource name was provided to this\n"
    "\t command, or the command user failed to provide the 'r' option to\n"
    "\t this command.  No resource name was recorded in the report\n"
    "\t generated by this routine, but the record was made.\n",
    /* 20 */
    "2615-617 errlogrecord Attention: The command user provided a value for\n"
    "\t detail data size that appears invalid.  As a result, this routine\n"
    "\t used the maximum length permitted for detail data.  This may result\n"
    "\t in some extraneous and unrelated information being recorded in the\n"
    "\t record generated by this routine.\n",
    /* 21 */
    "2615-618 errlogrecord Attention: No details on the incident were provided\n"
    "\t to this command.  The detailed data section of the report made by\n"
    "\t this routine has been omitted, but the report was recorded.\n",
    /* 22 */
    "2615-619 errlogrecord Attention: An unique FFDC Failure Identifier could\n"
    "\t not be generated for the report filed by this command.  errlogrecord\n"
    "\t created the incident report anyway.\n",
};


// Must be open before any helper prints, and is closed on each way out of main.
fc_cat_t cat;
int debug_active = 0;
char debug_file[FC_PATH_MAX + 1];
// Silences the attention messages. Errors in the options and the replacement of an unknown event
// type are reported regardless.
bool quiet = false;

// Gives the debug formats something readable for an empty value. The result points into s, so it
// is valid only while s is unchanged.
const char *none(const std::string &s) { return s.empty() ? "(none)" : s.c_str(); }

// The position in the table is the event number, so FFDC_EMERG gives 0 and FFDC_RECOV gives 5;
// reordering the names would change the recorded severity. A missing -e arrives as an empty name,
// matches nothing and is treated like an unknown one.
int fc_convert_event(const std::string &name) {
  static const char *const kNames[] = {"FFDC_EMERG", "FFDC_ERROR", "FFDC_STATE", "FFDC_PERF",
                                       "FFDC_TRACE", "FFDC_RECOV", "FFDC_DEBUG"};
  for (int i = 0; i < 7; ++i)
    if (name == kNames[i]) return i;
  // Written even in quiet mode: the record's severity was changed.
  fc_cat_print(stderr, &cat, 12, name.c_str());
  return FFDC_DEBUG;
}

// Looks for a line of the form "#define LABEL CODE" and reads CODE as hexadecimal, with or without
// 0x. The first match wins. *code is written only on success, so the caller's initial value
// survives a failure. An empty header name fails without a message here.
bool fc_get_template_code(const std::string &header, const std::string &label, uint32_t *code) {
  if (header.empty()) return false;
  FILE *f = fopen(header.c_str(), "r");
  if (!f) {
    if (!quiet) {
      fc_cat_print(stderr, &cat, 7, header.c_str());
      // Message 7 ends without a newline, so this completes its last sentence with the system's
      // reason.
      fprintf(stderr, ": %s\n", strerror(errno));
    }
    return false;
  }
  // A line of more than 255 characters is read in pieces, and each piece is examined as if it were
  // a line.
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    std::vector<std::string> tok;
    std::string cur;
    for (const char *p = line; *p && *p != '\n'; ++p) {
      // Only a blank separates tokens, and each one ends a token. Two blanks in a row therefore
      // produce an empty token and move the label out of position 1, so such a line does not
      // match; a tab stays part of its token.
      if (*p == ' ') {
        tok.push_back(cur);
        cur.clear();
      } else {
        cur += *p;
      }
    }
    tok.push_back(cur);
    if (tok.size() >= 3 && tok[0] == "#define" && tok[1] == label) {
      *code = static_cast<uint32_t>(strtoul(tok[2].c_str(), nullptr, 16));
      found = true;
    }
  }
  fclose(f);
  if (!found && !quiet) fc_cat_print(stderr, &cat, 8, label.c_str(), header.c_str());
  return found;
}

// Items of a comma list as offsets into buf, with the commas turned into NULs.
std::vector<size_t> items_of(std::vector<char> &buf) {
  std::vector<size_t> out;
  // The buffer is larger than the text, so the scan is limited to the part before the first NUL.
  size_t i = 0, n = strnlen(buf.data(), buf.size());
  // Each round skips a run of commas and then records where the next item starts. Empty items
  // vanish: "a,,b" yields the offsets 0 and 3. Offsets rather than copies are returned because the
  // caller may read beyond the end of an item.
  while (i < n) {
    while (i < n && buf[i] == ',') buf[i++] = '\0';
    if (i >= n) break;
    out.push_back(i);
    while (i < n && buf[i] != ',') ++i;
  }
  for (size_t k = 0; k < n; ++k)
    if (buf[k] == ',') buf[k] = '\0';
  return out;
}

// Converts the detail items into the 100-byte area; result 36 when anything was cut.
int fc_convert_detail_data(const std::string &data, const std::string &types,
                           const std::string &lens, unsigned char *area, int *used) {
  // One byte more than the longest text copied in, so the last item is NUL-terminated too and
  // strlen on it stops inside the buffer.
  std::vector<char> buf(900, '\0');
  std::memcpy(buf.data(), data.data(), data.size() < 899 ? data.size() : 899);
  std::vector<size_t> items = items_of(buf);
  std::vector<std::string> tv = fc_split_commas(types), lv = fc_split_commas(lens);
  int pos = 0;
  bool cut = false;
  // Copies n bytes counted from the start of an item, wherever the item itself ends. With the data
  // "abc,de" and length 5 for the first item, the area receives a, b, c, a NUL and d. The count is
  // limited first to the buffer and then to the room left in the area.
  auto copy = [&](size_t from, long n) {
    // Bytes after an item belong to the zero-filled -d buffer; never read past it.
    if (n < 0) n = 0;
    if (from + static_cast<size_t>(n) > buf.size()) n = static_cast<long>(buf.size() - from);
    // With 96 bytes used and 10 requested, 4 are copied and the result is marked as cut.
    if (n > 100 - pos) {
      if (debug_active == 1)
        fc_debug(debug_file, "fc_convert_detail_data",
                 "Ran out of space in detail data buffer - truncated data item of len %ld to %d",
                 n, 100 - pos);
      n = 100 - pos;
      cut = true;
    }
    std::memcpy(area + pos, buf.data() + from, static_cast<size_t>(n));
    pos += static_cast<int>(n);
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const char *item = buf.data() + items[i];
    // Nothing more fits, so the remaining items are not looked at.
    if (pos >= 100) {
      if (debug_active == 1)
        fc_debug(debug_file, "fc_convert_detail_data",
                 "Ran out of space in detail data buffer before processing detail data item \"%s\"",
                 item);
      break;
    }
    // The type or length list is shorter than the data list. Message 9 is for missing types and 10
    // for missing lengths; if both are missing, 9 is printed. This item and the ones after it are
    // copied as plain text at their own length, and the outer loop ends. With three items and one
    // type, the first is converted and the other two are copied.
    if (i >= tv.size() || i >= lv.size()) {
      if (!quiet) fc_cat_print(stderr, &cat, i >= tv.size() ? 9 : 10);
      for (size_t k = i; k < items.size() && pos < 100; ++k)
        copy(items[k], static_cast<long>(std::strlen(buf.data() + items[k])));
      break;
    }
    // Text that is not a number gives 0, with which ALPHA and HEX items add nothing to the area.
    long len = atol(lv[i].c_str());
    if (debug_active == 1)
      fc_debug(debug_file, "fc_convert_detail_data",
               "Converting data \"%s\" length %s to type %s\nCopying to buffer location 0x%x\n",
               item, lv[i].c_str(), tv[i].c_str(), pos);
    // A DEC item takes four bytes in the machine's byte order, whatever length was given; the
    // length matters only for the trace.
    if (tv[i] == "DEC") {
      if (len > 4 && debug_active == 1)
        fc_debug(debug_file, "fc_convert_detail_data",
                 "Length %ld too long for data type DEC, reducing to %d", len, 4);
      int32_t v = atoi(item);
      int n = 100 - pos < 4 ? 100 - pos : 4;
      // Near the end of the area only the first bytes of the integer fit: at position 98, two are
      // stored and the result is marked as cut.
      if (n < 4) cut = true;
      std::memcpy(area + pos, &v, static_cast<size_t>(n));
      pos += n;
    } else if (tv[i] == "HEX") {
      size_t at = 0, ilen = std::strlen(item);
      long rem = len;
      // The length counts bytes, two digits each, and each round turns up to four of them into one
      // 32-bit word in the machine's byte order. For length 6 and the item 010203040506, the first
      // round stores 0x01020304. The second takes 0506, pads it to 05060000 and stores that, so
      // eight bytes are used in the area.
      while (rem > 0 && pos < 100) {
        std::string digits;
        long take = rem > 4 ? 4 : rem;
        size_t want = static_cast<size_t>(2 * take);
        // Once the item has run out of digits, the string starts empty, and the word stored for
        // that round is 0.
        digits.assign(item + (at < ilen ? at : ilen), at < ilen ? std::min(want, ilen - at) : 0);
        // Padding on the right keeps the digits of a short last group in the high bytes of the
        // word.
        for (long k = take; k < 4; ++k) digits += "00";
        at += 8;
        uint32_t v = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
        int n = 100 - pos < 4 ? 100 - pos : 4;
        if (n < 4) cut = true;
        std::memcpy(area + pos, &v, static_cast<size_t>(n));
        pos += n;
        rem -= take;
      }
    } else {
      // An unsupported type is reported and then handled exactly like ALPHA, with the length the
      // caller gave.
      if (tv[i] != "ALPHA" && !quiet) fc_cat_print(stderr, &cat, 11, tv[i].c_str());
      copy(items[i], len);
    }
  }
  *used = pos;
  // 36 is also the exit code main uses for truncated detail data.
  return cut ? 36 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  debug_active = fc_debug_setup(debug_file);
  // The numbers passed to fc_cat_print are positions in this table, so a text inserted in the
  // middle would renumber those after it.
  fc_cat_open(&cat, 4, fc_mesgtbl_errlogrecord_cmd,
              sizeof fc_mesgtbl_errlogrecord_cmd / sizeof fc_mesgtbl_errlogrecord_cmd[0]);
  // For the early exits. The normal path closes the catalog itself, since it still has the
  // identifier to print.
  auto out = [&](int code) {
    fc_cat_close(&cat);
    return code;
  };
  // Longest value kept for each option; anything beyond it is dropped without a message. The 899
  // for -d matches the buffer that the detail conversion works in.
  const struct {
    char c;
    size_t max;
  } kOpts[] = {{'a', 42},  {'b', 946}, {'d', 899}, {'e', 16},  {'f', 4096}, {'i', 4096},
               {'l', 46},  {'p', 46},  {'r', 16},  {'s', 46},  {'t', 46},   {'v', 46},
               {'x', 255}, {'y', 255}};
  // Indexed by option letter.
  std::array<std::string, 128> v;
  // Kept apart from the values, because an option given with an empty argument still counts as
  // given.
  std::array<bool, 128> set{};
  std::array<size_t, 128> maxlen{};
  for (const auto &o : kOpts) maxlen[static_cast<int>(o.c)] = o.max;
  bool err = false, help = false;
  int c;
  while ((c = getopt(argc, argv, "a:b:d:e:f:hi:l:p:qr:s:t:v:x:y:")) != -1) {
    // Builds the option as the user typed it, such as "-q", for message 5.
    char name[3] = {'-', static_cast<char>(c), 0};
    if (c == 'h') {
      help = true;
    } else if (c == 'q') {
      if (quiet) {
        fc_cat_print(stderr, &cat, 5, name);
        err = true;
      }
      // This check has to come before the array lookups below, since for these results c is not an
      // option letter and the letter is in optopt.
      quiet = true;
    } else if (c == '?' || c == ':') {
      fc_cat_print(stderr, &cat, 4, optopt);
      // The loop carries on after an error, so all the wrong options are reported in one run.
      err = true;
    } else if (set[c]) {
      // The first value stays in place, though nothing is recorded once err is set.
      fc_cat_print(stderr, &cat, 5, name);
      err = true;
    } else {
      set[c] = true;
      // For example, a resource name of 20 characters after -r is kept as its first 16.
      v[c].assign(optarg, strnlen(optarg, maxlen[c]));
    }
  }
  // Comes before the error check, so rejected calls are traced as well.
  if (debug_active == 1) {
    fc_debug(debug_file, "main(errlogrecord)",
             "Input (start):\nassoc_fid=%s\nbsdmsg=%s\ndetail_data=%s\nevent_type=%s detail_file=%s",
             none(v['a']), none(v['b']), none(v['d']), none(v['e']), none(v['f']));
    fc_debug(debug_file, "main(errlogrecord)",
             "Input (cont):\ninclude_file=%s lpp_name=%s\nline_pos=%s resource=%s\nsource_file=%s "
             "template_id=%s\n",
             none(v['i']), none(v['l']), none(v['p']), none(v['r']), none(v['s']), none(v['t']));
    fc_debug(debug_file, "main(errlogrecord)", "Input (end):\nversion=%s\ntypebuf=%s\nlenbuf=%s",
             none(v['v']), none(v['x']), none(v['y']));
  }
  // Errors win over -h: with both, the usage goes to standard error and the exit code is 12, not
  // 2.
  if (err) {
    fc_cat_print(stderr, &cat, 1);
    fc_cat_print(stdout, &cat, 3);
    return out(12);
  }
  if (help) {
    fc_cat_print(stdout, &cat, 1);
    fc_cat_print(stdout, &cat, 2);
    return out(2);
  }
  // Done after the help exit, because without -e it would print the message about an unknown event
  // type.
  int event = fc_convert_event(v['e']);
  bool ignored = false;
  if (set['d'] && set['f']) {
    v['f'].clear();
    // The file name is cleared, so this flag is what remains to turn the exit code into 26 after a
    // successful recording.
    ignored = true;
    if (!quiet) fc_cat_print(stderr, &cat, 13);
  }
  // Types and lengths describe -d items and have no use without them.
  if (!set['d']) {
    v['x'].clear();
    v['y'].clear();
  }
  int line = v['p'].empty() ? 0 : atoi(v['p'].c_str());
  uint32_t templ = 0;
  // False when the header is missing, cannot be opened or does not contain the label. Detail data
  // and the detail file are passed on only when this is true.
  bool specific = fc_get_template_code(v['i'], v['t'], &templ);
  unsigned char area[100];
  std::memset(area, 0, sizeof area);
  int used = 0, conv = 0;
  if (specific && set['d']) conv = fc_convert_detail_data(v['d'], v['x'], v['y'], area, &used);
  if (debug_active == 1)
    fc_debug(debug_file, "main(errlogrecord)", "Calling fc_log_error: template 0x%x detail %d "
             "bytes detail_file=%s\n", specific ? templ : 0u, used,
             specific ? none(v['f']) : "(ignored)");
  fc_eid_t fid;
  // A zero first byte after the call means that there is no identifier to print.
  std::memset(fid, 0, sizeof fid);
  // The message text is the user's: it goes in as an argument, never as the format.
  int rc = fc_log_error_1(fid, v['a'].c_str(), v['r'].c_str(), v['l'].c_str(), v['s'].c_str(),
                          v['v'].c_str(), line, 0, event, specific ? templ : 0u,
                          used > 0 ? area : nullptr, used,
                          specific && !v['f'].empty() ? v['f'].c_str() : nullptr, "%s",
                          v['b'].c_str());
  if (debug_active == 1)
    fc_debug(debug_file, "main(errlogrecord)", "fc_log_error() return code is %d\nFFDC ID is \"%s\"\n",
             rc, fid);
  int code = 0;
  if (rc != 0) {
    // The return value only tells that the call failed; this number tells why and selects the
    // message and the exit code.
    int num = fc_thread_error_number(99);
    if (debug_active == 1)
      fc_debug(debug_file, "main(errlogrecord)", "Error detected in fc_log_error: %d\n", num);
    std::string ddir = vn::root_path(FC_DUMP_DIR);
    switch (num) {
      case 26: if (!quiet) fc_cat_print(stderr, &cat, 13); code = 26; break;
      case 28: if (!quiet) fc_cat_print(stderr, &cat, 19); code = 28; break;
      case 29: if (!quiet) fc_cat_print(stderr, &cat, 18); code = 29; break;
      case 32:
        if (!quiet) fc_cat_print(stderr, &cat, 16, v['f'].c_str(), ddir.c_str());
        code = 32;
        break;
      case 34: if (!quiet) fc_cat_print(stderr, &cat, 14); code = 34; break;
      // Conditions 35 and 36 count as success. Clearing rc lets the block after the switch choose
      // the exit code, which is 0 unless the file was ignored or data was cut.
      case 35:
      case 36: rc = 0; break;
      case 37: if (!quiet) fc_cat_print(stderr, &cat, 22); code = 37; break;
      case 38: if (!quiet) fc_cat_print(stderr, &cat, 15); code = 38; break;
      // Numbers without a case of their own share exit code 99, and the message shows the actual
      // number.
      default:
        if (!quiet) fc_cat_print(stderr, &cat, 17, "fc_log_error", num);
        code = 99;
        break;
    }
  }
  // The record was made, but the caller still learns that something was left out. If the file was
  // ignored and the data was also cut, 26 wins over 36.
  if (rc == 0) {
    if (ignored) {
      code = 26;
      if (debug_active == 1)
        fc_debug(debug_file, "main(errlogrecord)", "Set return code for ignoring detail data file");
    } else if (conv == 36) {
      code = 36;
      if (debug_active == 1)
        fc_debug(debug_file, "main(errlogrecord)", "Set return code for truncated detail data");
    }
  }
  fc_cat_close(&cat);
  // Depends on the identifier and not on the exit code, so a script can receive one even when the
  // code is not 0.
  if (fid[0]) fc_display_fid_main_1(fid, 0);
  return code;
}
