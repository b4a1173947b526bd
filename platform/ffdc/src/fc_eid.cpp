// Failure identifiers: generation, decoding and the node-address part.
#include "vn/fc_eid.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fc_internal.h"
#include "vn/root.h"

// Builds and takes apart 42-character identifiers in the base-64 digits below, least significant
// digit first. The layout is a header digit, six digits for the record's place, ten for the time,
// 24 for the address and one character for the address type. The generators fill it through
// assemble from the clock, FFDCADDR and a stack file, template or syslog selector. The decoders
// check header, time and address in turn and search for a stack file only when the address is this
// node's. A character's index here is its digit value, which digit_of must match.
extern "C" const char fc_b64_alphabet[65] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

namespace {

// Digit value of a character; characters outside the alphabet count as 0 (the decoders
// refuse identifiers holding them before any value is read).
int digit_of(char c) {
  // The ranges follow the order of the alphabet: "0" to "9" are 2 to 11, "A" to "Z" are 12 to 37
  // and "a" to "z" are 38 to 63. "C", for example, gives 2 + 12 = 14. If only one side changes,
  // identifiers already written decode to other numbers.
  if (c == '.') return 0;
  if (c == '/') return 1;
  if (c >= '0' && c <= '9') return c - '0' + 2;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 12;
  if (c >= 'a' && c <= 'z') return c - 'a' + 38;
  return 0;
}

// strchr also finds the NUL that ends the alphabet, so '\0' has to be ruled out first.
bool in_alphabet(char c) { return c != '\0' && std::strchr(fc_b64_alphabet, c) != nullptr; }

// Encodes v and fills with "." to `width` characters (out gets width chars and a NUL).
void encode_filled(uint64_t v, char *out, int width) {
  // fc_l64a_r writes at most six digits and a NUL, which fit in tmp. The fill goes after the
  // digits because the most significant digit is last, and "." is 0, so the value stays the same.
  // With width 6, 65 becomes "//...." (1 + 1 * 64), and 0, which yields no digits, becomes
  // "......".
  char tmp[8];
  fc_l64a_r(v, tmp, 8);
  size_t n = std::strlen(tmp);
  std::memcpy(out, tmp, n);
  for (int i = static_cast<int>(n); i < width; ++i) out[i] = '.';
  out[width] = '\0';
}

// Turns a status failure of the stack file into a code.
int stat_code(int err) {
  switch (err) {
    case ENOENT: return FFDC_FILE_MISSING;
    case EACCES: return FFDC_FILE_ACCESS;
    case ENOTDIR: return FFDC_DIR_MISSING;
    default: return FFDC_FAILURE;
  }
}

// Reads the 25 characters of FFDCADDR; false when absent or of another length.
bool read_ffdcaddr(char *out25) {
  // The 25 characters are the 24 address digits and the type character. Only the length is checked
  // here, and out25 needs 26 bytes because of the NUL.
  const char *a = std::getenv("FFDCADDR");
  if (!a || std::strlen(a) != 25) return false;
  std::memcpy(out25, a, 25);
  out25[25] = '\0';
  return true;
}

// ffdcid needs 43 bytes. The offsets 0, 1, 7 and 17 are the ones fc_decode_eid_2 reads from, and
// addr25 brings the type character to offset 41. The zeroed array supplies the final NUL, so the
// parts need none of their own.
void assemble(char *ffdcid, char hdr, const char *entry6, const char *time10, const char *addr25) {
  char id[FC_EID_LEN + 1] = {};
  id[0] = hdr;
  std::memcpy(id + 1, entry6, 6);
  std::memcpy(id + 7, time10, 10);
  std::memcpy(id + 17, addr25, 25);
  std::memcpy(ffdcid, id, sizeof id);
}

// The outputs are set only on success. Because the seconds are narrowed here, the generators can
// store them in a 32-bit timestamp later without losing more.
int read_clock(int64_t *sec, long *usec) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return FFDC_FAILURE;
  // The format carries the clock's 32-bit signed seconds, widened with their sign.
  *sec = static_cast<int32_t>(tv.tv_sec);
  *usec = tv.tv_usec;
  return FFDC_SUCCESS;
}

// Writes the bytes of a 32-bit number whose first byte is the least significant.
void put_le32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get_le32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Searches the stack directory for entries whose i-node (low 36 bits) is `ino`.
int search_stacks(int debug_active, const char *debug_file, uint64_t ino, char *slots, int limit) {
  // Several entries can match: hard links share one number, and numbers that differ only above the
  // low 36 bits look alike. Slots that are not filled stay as they were, so a caller that reads up
  // to the first empty slot has to clear the list beforehand. A limit of 0 reads no entry and ends
  // in FFDC_FILE_MISSING.
  std::string dir = vn::root_path(FC_STACK_DIR);
  DIR *d = opendir(dir.c_str());
  if (!d) {
    int e = errno;
    int rc = e == EACCES ? FFDC_DIR_ACCESS : (e == ENOENT || e == ENOTDIR) ? FFDC_DIR_MISSING
                                                                           : FFDC_FAILURE;
    FC_RETURN(rc, "Cannot open %s: errno %d\n", dir.c_str(), e);
  }
  int found = 0;
  while (found < limit) {
    errno = 0;
    struct dirent *de = readdir(d);
    if (!de) break;
    struct stat st;
    // The generator took the number from stat(), so compare against stat() too: some file
    // systems report other numbers in directory entries.
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if ((static_cast<uint64_t>(st.st_ino) & 0xFFFFFFFFFULL) != ino) continue;
    char *slot = slots + static_cast<size_t>(found) * FC_STACK_SLOT;
    size_t len = strnlen(de->d_name, FC_STACK_SLOT - 1);
    std::memcpy(slot, de->d_name, len);
    slot[len] = '\0';
    ++found;
  }
  closedir(d);
  FC_RETURN(found > 0 ? FFDC_SUCCESS : FFDC_FILE_MISSING, "Found %d stack files for i-node %llu\n",
            found, static_cast<unsigned long long>(ino));
}

}  // namespace

extern "C" {

// Writes no fill, so 0 gives an empty string and 65 gives "//". Six digits carry 36 bits, and
// higher bits are dropped without an error. length includes the NUL; when the result does not fit,
// the buffer becomes an empty string if it has any room, errno is EINVAL and the result is -1.
int fc_l64a_r(uint64_t convert, char *buffer, int length) {
  if (!buffer) {
    errno = EINVAL;
    return -1;
  }
  char tmp[7];
  int n = 0;
  while (convert != 0 && n < 6) {
    tmp[n++] = fc_b64_alphabet[convert % 64];
    convert /= 64;
  }
  if (n + 1 > length) {
    if (length > 0) buffer[0] = '\0';
    errno = EINVAL;
    return -1;
  }
  std::memcpy(buffer, tmp, static_cast<size_t>(n));
  buffer[n] = '\0';
  return 0;
}

// Null gives 0, the same as an empty string.
uint64_t fc_a64l(const char *convert) {
  if (!convert) return 0;
  return fc_a64l_n(convert, static_cast<int>(std::strlen(convert)));
}

// Begins with the last character, the most significant digit: "//" gives 1, then 1 * 64 + 1 = 65.
// No NUL is needed, so a field can be read in place inside an identifier, but n characters must be
// readable.
uint64_t fc_a64l_n(const char *s, int n) {
  uint64_t v = 0;
  if (!s) return 0;
  for (int i = n - 1; i >= 0; --i) v = v * 64 + static_cast<uint64_t>(digit_of(s[i]));
  return v;
}

// A short string fails at its own NUL, which in_alphabet refuses, so nothing behind it is read.
// The last character is tested only as a digit here, while fc_decode_eid_2 accepts just "." and
// "/" in that place.
int fc_eid_text_ok(const char *s) {
  if (!s) return 0;
  for (int i = 0; i < FC_EID_LEN; ++i)
    if (!in_alphabet(s[i])) return 0;
  return s[FC_EID_LEN] == '\0';
}

// The low three bits hold the location and the next bit marks version 2. Version 2 with location 2
// gives 8 | 2 = 10, the character "8". One character is written, without a NUL.
int fc_get_base_64_hdr(int version, int location, char *out1) {
  if (version != 1 && version != 2) return FFDC_INV_PARAM3;
  if (location < 0 || location > 2) return FFDC_INV_PARAM4;
  if (!out1) return FFDC_INV_PARAM5;
  int v = (version == 2 ? 8 : 0) | location;
  // The value 0 would be no digit at all; it is written ".".
  *out1 = fc_b64_alphabet[v];
  return FFDC_SUCCESS;
}

// Reverses fc_get_base_64_hdr. "8" is digit 10, which splits into 8 and 2: version 2, location 2.
// "A" is digit 12, whose low bits give location 4, so it is refused. The outputs stay untouched on
// refusal.
int fc_conv_base_64_hdr(char c, int *version, int *location) {
  uint64_t v = static_cast<uint64_t>(digit_of(c));
  if (v >= 64) return FFDC_UNSUPPORTED;
  uint64_t ver = v & 0x38, loc = v & 0x07;
  if ((ver != 0 && ver != 8) || loc > 2) return FFDC_UNSUPPORTED;
  *version = ver == 8 ? 2 : 1;
  *location = static_cast<int>(loc);
  return FFDC_SUCCESS;
}

// stat() follows symbolic links, so a link yields the number of the file it points to. The 36-bit
// mask must stay equal to the one in search_stacks, or the decoder would not find the file again.
int fc_get_base_64_inode(const char *stack_file, char *out6) {
  if (!stack_file || !*stack_file) return FFDC_INV_PARAM3;
  if (!out6) return FFDC_INV_PARAM4;
  struct stat st;
  if (stat(stack_file, &st) != 0) return stat_code(errno);
  // encode_filled adds a NUL as seventh byte, so the digits pass through buf and out6 needs room
  // for six characters only.
  char buf[8];
  encode_filled(static_cast<uint64_t>(st.st_ino) & 0xFFFFFFFFFULL, buf, 6);
  std::memcpy(out6, buf, 6);
  return FFDC_SUCCESS;
}

// Six digits carry 36 bits, so a 32-bit template fits without loss. out6 gets no NUL.
int fc_get_base_64_templ(uint32_t templ, char *out6) {
  if (!out6) return FFDC_INV_PARAM4;
  char buf[8];
  encode_filled(templ, buf, 6);
  std::memcpy(out6, buf, 6);
  return FFDC_SUCCESS;
}

// facility is the number already multiplied by 8, so 184 stands for 23. Both digits are stored one
// higher, which keeps "." free to mean "no value". Facility 184 with priority 6 gives digits 24
// and 7, written "M5....". A facility that is no multiple of 8 is rounded down: 25 comes back as
// 24.
int fc_get_base_64_selector(int facility, int priority, char *out6) {
  if (facility < 0 || facility > 184) return FFDC_INV_PARAM3;
  if (priority < 0 || priority > 7) return FFDC_INV_PARAM4;
  if (!out6) return FFDC_INV_PARAM5;
  out6[0] = fc_b64_alphabet[facility / 8 + 1];
  out6[1] = fc_b64_alphabet[priority + 1];
  std::memset(out6 + 2, '.', 4);
  return FFDC_SUCCESS;
}

// Takes off the one that fc_get_base_64_selector added: "M5...." gives 23 * 8 = 184 and priority
// 6. The four characters behind the digits must be fill, and the outputs are set only when both
// values are in range.
int fc_conv_base_64_selector(const char *sel6, int32_t *facility, int32_t *priority) {
  if (sel6[0] == '.' || sel6[1] == '.') return FFDC_INV_PARAM3;
  for (int i = 2; i < 6; ++i)
    if (sel6[i] != '.') return FFDC_INV_PARAM3;
  int fnum = digit_of(sel6[0]) - 1, pri = digit_of(sel6[1]) - 1;
  if (fnum < 0 || fnum > 23 || pri < 0 || pri > 7) return FFDC_INV_PARAM3;
  *facility = fnum * 8;
  *priority = pri;
  return FFDC_SUCCESS;
}

// out10 needs 11 bytes because of the NUL. A negative sec is stored as the low 36 bits of its
// sign-extended value, from which the decoder can restore it. Microseconds stay below 1000000 and
// so fit in four digits, which reach 64^4 - 1 = 16777215.
int fc_get_base_64_time(int64_t sec, long usec, char *out10) {
  if (!out10) return FFDC_INV_PARAM3;
  char s[8], u[8];
  encode_filled(static_cast<uint64_t>(sec), s, 6);
  fc_l64a_r(static_cast<uint64_t>(usec), u, 8);
  std::memcpy(out10, s, 6);
  size_t n = std::strlen(u);
  if (n > 4) n = 4;
  std::memcpy(out10 + 6, u, n);
  // fc_l64a_r does not fill, so the rest is filled here: 65 microseconds become "//.." and 0
  // becomes "....".
  for (size_t i = 6 + n; i < 10; ++i) out10[i] = '.';
  out10[10] = '\0';
  return FFDC_SUCCESS;
}

// Returns 0 only for text of digits with exactly three dots; all else, null and empty text
// included, returns 1. This merely picks the parser: "1..2.3" returns 0 too and is then refused by
// inet_pton.
int fc_is_addr_ipv6_type(const char *addr) {
  if (!addr) return 1;
  int parts = 1;
  for (const char *p = addr; *p; ++p) {
    if (*p == '.')
      ++parts;
    else if (*p < '0' || *p > '9')
      return 1;
  }
  return parts == 4 ? 0 : 1;
}

int fc_encode_ipaddr_text(const char *text, char *out25, char *type) {
  if (!fc_is_addr_ipv6_type(text)) {
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return FFDC_FAILURE;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&a.s_addr);
    char g[8];
    encode_filled(get_le32(b), g, 6);
    std::memcpy(out25, g, 6);
    std::memset(out25 + 6, '.', 18);
    *type = '.';
  } else {
    struct in6_addr a;
    if (inet_pton(AF_INET6, text, &a) != 1) return FFDC_FAILURE;
    for (int i = 0; i < 4; ++i) {
      char g[8];
      encode_filled(get_le32(a.s6_addr + 4 * i), g, 6);
      std::memcpy(out25 + 6 * i, g, 6);
    }
    *type = '/';
  }
  out25[24] = '\0';
  return FFDC_SUCCESS;
}

// Makes a version 1 identifier, for which FFDCADDR must be set in the environment. ffdcid needs 43
// bytes and is written only after the steps before it have succeeded. timestamp may be null.
int fc_generate_eid(int debug_active, const char *debug_file, const char *stack_file,
                    uint32_t err_templ_label, int32_t *timestamp, char *ffdcid) {
  if (stack_file && err_templ_label != 0)
    FC_RETURN(FFDC_INV_PARAMCOMBO, "Both a stack file and template %u given\n", err_templ_label);
  if (!ffdcid) FC_RETURN(FFDC_INV_PARAM6, "No identifier buffer\n");
  int64_t sec;
  long usec;
  if (read_clock(&sec, &usec) != FFDC_SUCCESS) FC_RETURN(FFDC_FAILURE, "Clock failure\n");
  char time10[11], addr[26], entry[6], hdr;
  fc_get_base_64_time(sec, usec, time10);
  if (!read_ffdcaddr(addr)) FC_RETURN(FFDC_FAILURE, "FFDCADDR absent or not 25 characters\n");
  if (stack_file) {
    fc_get_base_64_hdr(1, FC_LOC_STACK, &hdr);
    // An empty name or a missing file is blamed on the argument. Other status failures, such as
    // denied access, become FFDC_FAILURE, and their own code appears only in the debug entry.
    int rc = fc_get_base_64_inode(stack_file, entry);
    if (rc == FFDC_INV_PARAM3 || rc == FFDC_FILE_MISSING)
      FC_RETURN(FFDC_INV_PARAM3, "Stack file \"%s\" unusable\n", stack_file);
    if (rc != FFDC_SUCCESS) FC_RETURN(FFDC_FAILURE, "Status of \"%s\": %d\n", stack_file, rc);
  } else {
    fc_get_base_64_hdr(1, FC_LOC_ERRLOG, &hdr);
    fc_get_base_64_templ(err_templ_label, entry);
  }
  assemble(ffdcid, hdr, entry, time10, addr);
  if (timestamp) *timestamp = static_cast<int32_t>(sec);
  FC_RETURN(FFDC_SUCCESS, "Created FFDC Error ID %s\n", ffdcid);
}

// Makes a version 2 identifier with the address passed in. A facility outside 0 to 184, such as
// -1, means that no syslog selector is given. The combination checks must stay ahead of the
// address check, because fc_generate_eid_2 passes an empty address when it expects them to refuse
// the call.
int fc_generate_eid_2_at(const char *addr25, const char *stack_file, uint32_t err_templ_label,
                         int bsd_facility, int bsd_priority, int32_t *timestamp, char *ffdcid) {
  bool syslog = bsd_facility >= 0 && bsd_facility <= 184;
  if (stack_file && (err_templ_label != 0 || syslog)) return FFDC_INV_PARAMCOMBO;
  // Without any location there is nothing to name.
  if (!stack_file && err_templ_label == 0 && !syslog) return FFDC_INV_PARAMCOMBO;
  if (!ffdcid) return FFDC_INV_PARAM8;
  int64_t sec;
  long usec;
  if (read_clock(&sec, &usec) != FFDC_SUCCESS) return FFDC_FAILURE;
  char time10[11], entry[6], hdr = '.';
  fc_get_base_64_time(sec, usec, time10);
  if (!addr25 || std::strlen(addr25) != 25) return FFDC_FAILURE;
  if (stack_file) {
    fc_get_base_64_hdr(2, FC_LOC_STACK, &hdr);
    int rc = fc_get_base_64_inode(stack_file, entry);
    if (rc == FFDC_INV_PARAM3 || rc == FFDC_FILE_MISSING) return FFDC_INV_PARAM3;
    if (rc != FFDC_SUCCESS) return FFDC_FAILURE;
  }
  // The order of this step and the next one matters: when a template and a selector are both
  // given, the selector overwrites hdr and entry, and the identifier names the syslog entry.
  if (err_templ_label != 0) {
    fc_get_base_64_hdr(2, FC_LOC_ERRLOG, &hdr);
    fc_get_base_64_templ(err_templ_label, entry);
  }
  if (syslog) {
    fc_get_base_64_hdr(2, FC_LOC_SYSLOG, &hdr);
    if (fc_get_base_64_selector(bsd_facility, bsd_priority, entry) != FFDC_SUCCESS)
      return FFDC_FAILURE;
  }
  assemble(ffdcid, hdr, entry, time10, addr25);
  if (timestamp) *timestamp = static_cast<int32_t>(sec);
  return FFDC_SUCCESS;
}

int fc_generate_eid_2(int debug_active, const char *debug_file, const char *stack_file,
                      uint32_t err_templ_label, int bsd_facility, int bsd_priority,
                      int32_t *timestamp, char *ffdcid) {
  // Stays empty for a refused combination, so the caller gets FFDC_INV_PARAMCOMBO even if FFDCADDR
  // is missing as well.
  char addr[26] = "";
  bool syslog = bsd_facility >= 0 && bsd_facility <= 184;
  // Argument combinations are judged before the environment is read.
  bool combo_ok = !(stack_file && (err_templ_label != 0 || syslog)) &&
                  (stack_file || err_templ_label != 0 || syslog);
  if (combo_ok && !read_ffdcaddr(addr))
    FC_RETURN(FFDC_FAILURE, "FFDCADDR absent or not 25 characters\n");
  int rc = fc_generate_eid_2_at(addr, stack_file, err_templ_label, bsd_facility, bsd_priority,
                                timestamp, ffdcid);
  if (rc == FFDC_SUCCESS) FC_RETURN(rc, "Created FFDC Error ID %s\n", ffdcid);
  FC_RETURN(rc, "Stack file \"%s\", template %u, facility %d, priority %d\n",
            stack_file ? stack_file : "(none)", err_templ_label, bsd_facility, bsd_priority);
}

// Copies six characters and adds no NUL. fid must hold at least seven characters.
void fc_selector_substr(const char *fid, char *selector) {
  if (!selector || !fid) return;
  std::memcpy(selector, fid + 1, 6);
}

// The outputs are filled step by step, so after a failure some of them may already be set. Of the
// outputs only local_fid may be null; the identifier then counts as not local and the stack
// directory is not searched. ip_addr needs 16 bytes for an IPv6 address, and stack_file_list needs
// FC_STACK_SLOT bytes for each slot up to the limit.
int fc_decode_eid_2(int debug_active, const char *debug_file, const char *ffdcid,
                    int32_t *local_fid, int32_t *version_id, int32_t *location_mask,
                    char *stack_file_list, int stack_file_limit, uint32_t *err_templ_label,
                    int32_t *bsd_facility, int32_t *bsd_priority, struct timeval *timestamp,
                    unsigned char *ip_addr, int32_t *ipv6_flag) {
  if (!ffdcid || std::strlen(ffdcid) != FC_EID_LEN)
    FC_RETURN(FFDC_INV_PARAM2, "Identifier absent or not 42 characters\n");
  if (!version_id) FC_RETURN(FFDC_INV_PARAM3, "No version output\n");
  if (!location_mask) FC_RETURN(FFDC_INV_PARAM4, "No location output\n");
  if (!stack_file_list) FC_RETURN(FFDC_INV_PARAM5, "No stack file output\n");
  if (!err_templ_label) FC_RETURN(FFDC_INV_PARAM6, "No template output\n");
  if (!timestamp) FC_RETURN(FFDC_INV_PARAM7, "No time output\n");
  if (!ip_addr) FC_RETURN(FFDC_INV_PARAM8, "No address output\n");
  if (!ipv6_flag) FC_RETURN(FFDC_INV_PARAM9, "No address type output\n");
  if (!bsd_facility || !bsd_priority) FC_RETURN(FFDC_INV_PARAMCOMBO, "No syslog outputs\n");
  // Every character but the address type must be a digit of the alphabet.
  for (int i = 0; i < FC_EID_LEN - 1; ++i)
    if (!in_alphabet(ffdcid[i]))
      FC_RETURN(FFDC_INV_FID, "Identifier %s holds a character outside the alphabet\n", ffdcid);

  int version, location;
  if (fc_conv_base_64_hdr(ffdcid[0], &version, &location) != FFDC_SUCCESS)
    FC_RETURN(FFDC_UNSUPPORTED, "Header '%c' unsupported\n", ffdcid[0]);
  *version_id = version;
  *location_mask = location;

  // Seconds of 0 are refused, which covers a field that is nothing but fill. Four digits can reach
  // 16777215, so the microseconds need an upper bound of their own.
  uint64_t sec = fc_a64l_n(ffdcid + 7, 6), usec = fc_a64l_n(ffdcid + 13, 4);
  if (sec == 0 || usec >= 1000000) {
    timestamp->tv_sec = 0;
    timestamp->tv_usec = 0;
    FC_RETURN(FFDC_INV_FID, "Time stamp %llu.%llu refused\n", (unsigned long long)sec,
              (unsigned long long)usec);
  }
  // Dropping the bits above 32 restores the sign: -1 was stored as "zzzzzz", 36 set bits, and
  // comes back as -1.
  timestamp->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(sec));
  timestamp->tv_usec = static_cast<suseconds_t>(usec);

  // The loop over the alphabet left this character out. Once it is known to be "." or "/",
  // fc_conv_ipaddr has no reason left to fail, which is why its result is not looked at.
  char type = ffdcid[41];
  if (type != '.' && type != '/') FC_RETURN(FFDC_INV_PARAM4, "Address type '%c' unknown\n", type);
  unsigned char bytes[16];
  fc_conv_ipaddr(0, nullptr, ffdcid + 17, type, bytes);
  char text[INET6_ADDRSTRLEN + 1];
  if (type == '.') {
    std::memcpy(ip_addr, bytes, 4);
    *ipv6_flag = 0;
    inet_ntop(AF_INET, bytes, text, sizeof text);
  } else {
    std::memcpy(ip_addr, bytes, 16);
    *ipv6_flag = 1;
    inet_ntop(AF_INET6, bytes, text, sizeof text);
  }

  if (local_fid) *local_fid = 0;
  char list[FC_IPADDR_SLOTS * FC_IPADDR_SLOT];
  // The zeroed list lets fc_test_ipaddr stop at the first unused slot. num has to start at 0,
  // because fc_obtain_ipaddrs adds to it. If the addresses cannot be listed, decoding goes on and
  // the identifier counts as not local.
  std::memset(list, 0, sizeof list);
  int num = 0;
  if (fc_obtain_ipaddrs(debug_active, debug_file, list, 0, &num) == FFDC_SUCCESS && num > 0 &&
      fc_test_ipaddr(debug_active, debug_file, text, list) == FFDC_SUCCESS && local_fid)
    *local_fid = 1;
  bool local = local_fid ? *local_fid == 1 : false;

  int rc = FFDC_SUCCESS;
  switch (location) {
    case FC_LOC_ERRLOG: {
      uint64_t t = fc_a64l_n(ffdcid + 1, 6);
      if (t == 0) FC_RETURN(FFDC_FAILURE, "Template id 0 refused\n");
      *err_templ_label = static_cast<uint32_t>(t);
      break;
    }
    case FC_LOC_STACK:
      // An i-node number has a meaning only on the node that assigned it. For another node's
      // identifier the list stays untouched and the result is still FFDC_SUCCESS, so callers must
      // look at local_fid before they use the list.
      if (local) {
        int limit = stack_file_limit < 0 ? 0 : stack_file_limit;
        rc = search_stacks(debug_active, debug_file, fc_a64l_n(ffdcid + 1, 6), stack_file_list,
                           limit);
        if (rc != FFDC_SUCCESS && rc != FFDC_FILE_MISSING)
          FC_RETURN(rc, "Stack directory unusable for %s\n", ffdcid);
      }
      break;
    case FC_LOC_SYSLOG:
      rc = fc_conv_base_64_selector(ffdcid + 1, bsd_facility, bsd_priority);
      break;
  }
  FC_RETURN(rc, "Decoded %s: version %d location %d local %d address %s\n", ffdcid, version,
            location, local ? 1 : 0, text);
}

// Leaves the work to fc_decode_eid_2 with a limit of one, so stack_file needs a single slot of
// FC_STACK_SLOT bytes. A version 2 header is refused up front, before any output is written. A
// header that cannot be decoded is passed on, and the other decoder picks the code.
int fc_decode_eid(int debug_active, const char *debug_file, const char *ffdcid, int32_t *local_fid,
                  int32_t *version_id, int32_t *location_mask, char *stack_file,
                  uint32_t *err_templ_label, struct timeval *timestamp, unsigned char *ip_addr,
                  int32_t *ipv6_flag) {
  if (!ffdcid || std::strlen(ffdcid) != FC_EID_LEN)
    FC_RETURN(FFDC_INV_PARAM2, "Identifier absent or not 42 characters\n");
  if (!version_id) FC_RETURN(FFDC_INV_PARAM3, "No version output\n");
  if (!location_mask) FC_RETURN(FFDC_INV_PARAM4, "No location output\n");
  int version, location;
  if (in_alphabet(ffdcid[0]) && fc_conv_base_64_hdr(ffdcid[0], &version, &location) == 0 &&
      version != 1)
    FC_RETURN(FFDC_UNSUPPORTED, "Version %d identifier given to the version 1 decoder\n", version);
  // These two only satisfy the null checks of fc_decode_eid_2; their values are dropped.
  int32_t fac = -1, pri = -1;
  int rc = fc_decode_eid_2(debug_active, debug_file, ffdcid, local_fid, version_id, location_mask,
                           stack_file, 1, err_templ_label, &fac, &pri, timestamp, ip_addr,
                           ipv6_flag);
  if (rc == FFDC_INV_PARAMCOMBO) rc = FFDC_FAILURE;
  // The version 1 decoder has no syslog outputs.
  if ((rc == FFDC_SUCCESS || rc == FFDC_INV_PARAM3) && *location_mask == FC_LOC_SYSLOG)
    FC_RETURN(FFDC_FAILURE, "Syslog identifier given to the version 1 decoder\n");
  return rc;
}

int fc_decode_eid_4(int debug_active, const char *debug_file, const char *ffdcid, fc_decoded_t *d) {
  // Clearing the structure turns the unused slots into empty strings, which is how the end of the
  // list is recognised. d must not be null.
  std::memset(d, 0, sizeof *d);
  // 0 is a valid location, facility and priority, so -1 marks the ones that were not decoded.
  d->location = d->facility = d->priority = -1;
  d->rc = fc_decode_eid_2(debug_active, debug_file, ffdcid, &d->local, &d->version, &d->location,
                          d->slots, 4, &d->templ, &d->facility, &d->priority, &d->timestamp,
                          d->addr, &d->ipv6);
  return d->rc;
}

// Writes 4 bytes for "." and 16 for "/", in network order. For "." all 24 digits are read, but
// from the seventh on they weigh 2^36 or more, and the cast to 32 bits removes them.
int fc_conv_ipaddr(int debug_active, const char *debug_file, const char *ip64_rep, char ipv6_flag,
                   unsigned char *ip_addr) {
  if (!ip64_rep) FC_RETURN(FFDC_INV_PARAM3, "No address characters\n");
  if (!ip_addr) FC_RETURN(FFDC_INV_PARAM5, "No address output\n");
  if (ipv6_flag == '.') {
    put_le32(ip_addr, static_cast<uint32_t>(fc_a64l_n(ip64_rep, 24)));
  } else if (ipv6_flag == '/') {
    for (int i = 0; i < 4; ++i)
      put_le32(ip_addr + 4 * i, static_cast<uint32_t>(fc_a64l_n(ip64_rep + 6 * i, 6)));
  } else {
    FC_RETURN(FFDC_INV_PARAM4, "Address type '%c' unknown\n", ipv6_flag);
  }
  return FFDC_SUCCESS;
}

// Compares text, so both sides must be spelled the way inet_ntop spells them. The list ends at its
// first empty slot or after FC_IPADDR_SLOTS slots.
int fc_test_ipaddr(int debug_active, const char *debug_file, const char *ip_addr,
                   const char *ip_list) {
  if (!ip_addr || !*ip_addr) FC_RETURN(FFDC_INV_PARAM3, "No address\n");
  if (!ip_list || !*ip_list) FC_RETURN(FFDC_INV_PARAM4, "No address list\n");
  for (int i = 0; i < FC_IPADDR_SLOTS; ++i) {
    const char *slot = ip_list + i * FC_IPADDR_SLOT;
    if (!*slot) break;
    if (std::strncmp(slot, ip_addr, FC_IPADDR_SLOT) == 0)
      FC_RETURN(FFDC_SUCCESS, "Address %s is local\n", ip_addr);
  }
  FC_RETURN(FFDC_FAILURE, "Address %s is not local\n", ip_addr);
}

// Lists IPv4 addresses. With findfirst 0, addr needs FC_IPADDR_SLOTS slots and num_found is
// counted up, so the caller sets it to 0 first. Otherwise addr needs one slot and num_found
// becomes 1 even if nothing was found; addr is then empty, which is what fc_get_ipaddr tests.
int fc_obtain_ipaddrs(int debug_active, const char *debug_file, char *addr, int findfirst,
                      int *num_found) {
  if (!addr) FC_RETURN(FFDC_INV_PARAM3, "No address output\n");
  int s;
  do s = socket(AF_INET, SOCK_DGRAM, 0);
  while (s < 0 && errno == EINTR);
  if (s < 0) FC_RETURN(FFDC_FAILURE, "socket() failed: errno %d\n", errno);
  // Room for 64 interface records.
  struct ifreq reqs[64];
  struct ifconf ifc;
  ifc.ifc_len = sizeof reqs;
  ifc.ifc_req = reqs;
  int r;
  do r = ioctl(s, SIOCGIFCONF, &ifc);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    close(s);
    FC_RETURN(FFDC_FAILURE, "SIOCGIFCONF failed: errno %d\n", e);
  }
  int n = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
  int stored = 0;
  bool taken = false;
  char loopback[FC_IPADDR_SLOT] = "";
  for (int i = 0; i < n && !taken; ++i) {
    // The flags and the address share a union in ifreq, so asking for the flags overwrites the
    // address. The call works on a copy, and the address is read from reqs[i] afterwards.
    struct ifreq fr = reqs[i];
    do r = ioctl(s, SIOCGIFFLAGS, &fr);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == EADDRNOTAVAIL) continue;
      int e = errno;
      close(s);
      FC_RETURN(FFDC_FAILURE, "SIOCGIFFLAGS failed: errno %d\n", e);
    }
    if (reqs[i].ifr_addr.sa_family != AF_INET) continue;
    struct sockaddr_in sin;
    std::memcpy(&sin, &reqs[i].ifr_addr, sizeof sin);
    char text[FC_IPADDR_SLOT];
    if (!inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) continue;
    // ifr_flags is a signed short; without this cast a set top bit would spread into the upper
    // half of flags.
    unsigned flags = static_cast<unsigned short>(fr.ifr_flags);
    FC_DBG("Adapt Info: %s %.8x address=%s %s %s %s", reqs[i].ifr_name, flags, text, "AF_INET",
           (flags & IFF_UP) ? "IFF_UP" : " ", (flags & IFF_LOOPBACK) ? "IFF_LOOPBACK" : " ");
    if (findfirst == 0) {
      if (stored < FC_IPADDR_SLOTS) {
        std::memset(addr + stored * FC_IPADDR_SLOT, 0, FC_IPADDR_SLOT);
        std::memcpy(addr + stored * FC_IPADDR_SLOT, text, std::strlen(text));
        ++stored;
        if (num_found) ++*num_found;
      }
    } else if ((flags & IFF_UP) && (flags & IFF_LOOPBACK) && !loopback[0]) {
      // The first loopback address that is up is held back and used only if the loop takes no
      // other address.
      std::strcpy(loopback, text);
    } else {
      std::memset(addr, 0, FC_IPADDR_SLOT);
      std::memcpy(addr, text, std::strlen(text));
      taken = true;
    }
  }
  if (findfirst != 0) {
    if (!taken) {
      std::memset(addr, 0, FC_IPADDR_SLOT);
      std::strcpy(addr, loopback);
    }
    if (num_found) *num_found = 1;
  }
  close(s);
  FC_RETURN(FFDC_SUCCESS, "Listed %d addresses\n", findfirst ? 1 : stored);
}

// ip_addr receives 24 digits and a NUL. Followed by the type character they make up the 25
// characters that read_ffdcaddr expects in FFDCADDR.
int fc_get_ipaddr(int debug_active, const char *debug_file, char *ip_addr, char *ipv6_flag) {
  if (!ip_addr) FC_RETURN(FFDC_INV_PARAM3, "No address output\n");
  if (!ipv6_flag) FC_RETURN(FFDC_INV_PARAM4, "No type output\n");
  char text[FC_IPADDR_SLOT] = "";
  if (fc_obtain_ipaddrs(debug_active, debug_file, text, 1, nullptr) != FFDC_SUCCESS || !text[0])
    FC_RETURN(FFDC_FAILURE, "No node address found\n");
  char out[26], type;
  if (fc_encode_ipaddr_text(text, out, &type) != FFDC_SUCCESS)
    FC_RETURN(FFDC_FAILURE, "Address %s cannot be converted\n", text);
  std::memcpy(ip_addr, out, 25);
  *ipv6_flag = type;
  FC_RETURN(FFDC_SUCCESS, "Node address %s is %s%c\n", text, ip_addr, type);
}

}  // extern "C"
