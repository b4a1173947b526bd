// Error log and syslog entries, and the texts of error-log templates.
//
// The error log is a local text file of entries appended under its lock; each entry is the
// block that an error-log report shows in detail, so a reader can cut it out by its lines
// ("LABEL:" starts an entry, "Sequence Number:" numbers it, the line after "ERROR ID" holds
// its identifier and the line after "REFERENCE CODE" the associated one or 42 blanks).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "ffdc_internal.h"
#include "vn/cu_error.h"
#include "vn/cu_msg.h"
#include "vn/fc_eid.h"
#include "vn/crc32.h"
#include "vn/ffdc.h"
#include "vn/files.h"
#include "vn/root.h"

namespace vn::ffdc {
namespace {

const char kGenericLabel[] = "VN_FFDC_GENERIC_ER";
// 1u << 20 is 1048576 bytes. The size is compared after an entry is written, so a log may pass
// this bound by its last entry.
const size_t kErrlogRotate = 1u << 20;

// Guards the map behind labels(), which hands out a bare reference: take this lock before calling
// it.
std::mutex g_labels_mu;
std::map<uint32_t, std::string> &labels() {
  static std::map<uint32_t, std::string> m;
  return m;
}

void remember_label(uint32_t id, const char *label) {
  std::lock_guard<std::mutex> g(g_labels_mu);
  labels()[id] = label;
}

// Returns a copy, so the text stays valid after the lock is released. Only labels remembered in
// this process are known; another identifier gives "UNKNOWN".
std::string label_of(uint32_t id) {
  std::lock_guard<std::mutex> g(g_labels_mu);
  auto it = labels().find(id);
  return it == labels().end() ? std::string("UNKNOWN") : it->second;
}

const char *type_of(int event) {
  switch (event) {
    case FFDC_EMERG:
    case FFDC_ERROR: return "PERM";
    case FFDC_PERF: return "PERF";
    case FFDC_RECOV: return "TEMP";
    default: return "INFO";
  }
}

// Writes 32 bytes to a line and ends the last line too: 40 bytes give a line of 64 digits and one
// of 16. A length of 0 gives an empty string.
std::string hex_lines(const unsigned char *p, int n) {
  std::string out;
  char b[4];
  for (int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02X", p[i]);
    out += b;
    if (i % 32 == 31 || i == n - 1) out += '\n';
  }
  return out;
}

// Appends one entry; the sequence number is kept beside the log under the log's lock.
bool append_errlog(const std::string &entry_after_seq, const std::string &head, unsigned *seq) {
  std::string path = root_path(FC_ERRLOG_FILE);
  std::string dir = path.substr(0, path.rfind('/'));
  struct stat st;
  // The result of making the directory is not looked at, because the open below fails if it is
  // still missing.
  if (stat(dir.c_str(), &st) != 0) vn_root_mkdirs("/var/adm/ffdc", 0755);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A freshly opened file has offset 0, so this lock reaches from the first byte past any later
  // end. It is held over both the counter update and the write, which keeps numbers and entries in
  // the same order.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lockf(fd, F_LOCK, 0) != 0) {
    close(fd);
    return false;
  }
  // The counter beside the log; never through a link planted in the shared folder.
  std::string seqpath = path + ".seq";
  unsigned n = 0;
  int sfd = open(seqpath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (sfd >= 0) {
    char num[24] = {0};
    // One byte less than the buffer is read, so the zeroed array stays terminated for strtoul. An
    // empty or new counter file leaves n at 0, and the first entry gets number 1.
    if (pread(sfd, num, sizeof num - 1, 0) > 0) n = static_cast<unsigned>(strtoul(num, nullptr, 10));
    ++n;
    int len = snprintf(num, sizeof num, "%u\n", n);
    // The file is emptied first, or a shorter number would leave old digits behind it. If the
    // counter cannot be stored, the entry is still written, with sequence number 0.
    if (ftruncate(sfd, 0) != 0 || pwrite(sfd, num, static_cast<size_t>(len), 0) != len) n = 0;
    close(sfd);
  }
  char seqline[64];
  snprintf(seqline, sizeof seqline, "Sequence Number: %u\n", n);
  // The number is known only under the lock, so the caller passes the entry in two pieces and the
  // sequence line goes in between.
  bool ok = vn::write_all(fd, head + seqline + entry_after_seq) == 0;
  // A log that grew past its bound moves aside whole; the next entry starts a new file.
  if (ok && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > kErrlogRotate)
    rename(path.c_str(), (path + ".1").c_str());
  lockf(fd, F_ULOCK, 0);
  close(fd);
  *seq = n;
  return ok;
}

}  // namespace
}  // namespace vn::ffdc

using namespace vn::ffdc;

extern "C" {

uint32_t fc_templ_id_1(const char *label) {
  const char *l = label ? label : "";
  uint32_t crc = vn::crc32(l, std::strlen(l));
  // 0 is kept to mean "no identifier": fc_mk_syslog_msg_1 computes one when it finds 0, and
  // fc_log_error_1 falls back to the generic label. A checksum of 0 therefore becomes 1.
  return crc ? crc : 1;
}

int fc_mk_syslog_msg_1(fc_err_tbl_t *entry, const void *detail, int detail_len, char *buf,
                       size_t size, nl_catd catd) {
  if (!entry || !buf || size == 0) return -1;
  const char *label = entry->fc_label ? entry->fc_label : "";
  if (entry->fc_templ_id == 0)
    __atomic_store_n(&entry->fc_templ_id, fc_templ_id_1(label), __ATOMIC_RELAXED);
  // Runs on every call, so that a later fc_log_error_1 with this identifier can print the label in
  // place of "UNKNOWN".
  remember_label(entry->fc_templ_id, label);
  const char *dflt = entry->fc_default_desc ? entry->fc_default_desc : "";
  std::string text = std::string(label) + ": " +
                     cu_catgets_1(catd, entry->fc_msg_set, entry->fc_msg_num, dflt);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const unsigned char *d = static_cast<const unsigned char *>(detail);
  int pos = 0;
  // Walks the detail bytes field by field, in the order of the table. With detail_len 10 and
  // fields of 4 and 8 bytes, the second is cut to 6, pos becomes 12, and a third field ends the
  // loop.
  for (int i = 0; d && i < entry->fc_detail_cnt && entry->fc_details; ++i) {
    const fc_err_detail_t &f = entry->fc_details[i];
    int len = f.fc_detail_len;
    if (len <= 0 || pos >= detail_len) break;
    if (len > detail_len - pos) len = detail_len - pos;
    const char *dn = f.fc_default_name ? f.fc_default_name : "";
    text += std::string(" ") + cu_catgets_1(catd, f.fc_msg_set, f.fc_msg_num, dn) + ": ";
    const unsigned char *v = d + pos;
    char b[32];
    // The bytes are copied out because v may not be aligned for an int32_t. A decimal field of
    // another length, or one that was cut short, falls through to the hex form.
    if (f.fc_detail_type == FC_ERROR_DETAIL_DEC && len == 4) {
      int32_t x;
      std::memcpy(&x, v, 4);
      snprintf(b, sizeof b, "%d", x);
      text += b;
    } else if (f.fc_detail_type == FC_ERROR_DETAIL_ALPHA) {
      // Text ends at its first NUL or at the field's length, and bytes outside printable ASCII
      // become '?'.
      for (int k = 0; k < len && v[k]; ++k) text += (v[k] >= 32 && v[k] < 127) ? char(v[k]) : '?';
    } else {
      for (int k = 0; k < len; ++k) {
        snprintf(b, sizeof b, "%02X", v[k]);
        text += b;
      }
    }
    text += ';';
    pos += f.fc_detail_len;
  }
  // The text may serve as a format: every '%' stands for itself.
  size_t out = 0;
  for (char c : text) {
    size_t need = c == '%' ? 2 : 1;
    // Stops before a '%' pair that would not fit whole, leaving room for the NUL. With size 4,
    // "a%b" becomes "a%%" and the b is dropped.
    if (out + need >= size) break;
    buf[out++] = c;
    if (c == '%') buf[out++] = '%';
  }
  buf[out] = '\0';
  return 0;
}

int fc_log_error_1(char *fid_out, const char *assoc_fid, const char *resource,
                   const char *product, const char *src_file, const char *version, int line,
                   int /*reserved*/, int event_type, uint32_t templ_id, const void *detail,
                   int detail_len, const char *detail_file, const char *fmt, ...) {
  // Holds the first remark only; later ones do not replace it. Remarks do not stop the entry from
  // being written, so the order of the checks decides which number the caller gets.
  int attention = 0;
  auto note = [&](int n) {
    if (!attention) attention = n;
  };
  char msg[947] = "";
  if (fmt && *fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
  }
  if (!msg[0]) note(FC_ERR_NO_SYSLOG_MSG);
  if (!resource || !*resource) note(FC_ERR_NO_RESOURCE);
  if (!src_file || !*src_file || !version || !*version || !product || !*product)
    note(FC_ERR_NO_SOURCE);
  int flags[11] = {0};
  flags[5] = !src_file || !*src_file;
  flags[6] = !version || !*version;
  flags[7] = !product || !*product;
  // Set before the call so that a usable priority stands even if the call leaves it alone.
  int pri = 7;
  fc_determine_bsd_priority(0, nullptr, event_type, &pri, 0, flags);
  if (templ_id == 0) {
    templ_id = fc_templ_id_1(kGenericLabel);
    remember_label(templ_id, kGenericLabel);
  }
  // A negative length or a null pointer means no detail data, which also lets a detail file be
  // used below.
  if (detail_len < 0 || !detail) detail_len = 0;
  std::string dfile;
  if (detail_file && *detail_file) {
    if (detail_len > 0) {
      note(FC_ERR_DETAIL_BOTH);
    } else {
      char out[FC_PATH_MAX + 1];
      if (fc_make_dump_file_copy(0, nullptr, detail_file, out) != FFDC_SUCCESS) note(FC_ERR_DUMP_COPY);
      dfile = out;
    }
  }
  std::string addr = node_addr();
  char fid[FC_EID_LEN + 1] = "";
  // Passed by address to the identifier calls. The date and the time stamp are both formatted from
  // it after the first of them, so they agree with each other.
  int32_t ts = static_cast<int32_t>(time(nullptr));
  bool have_fid = addr.size() == 25 &&
                  fc_generate_eid_2_at(addr.c_str(), nullptr, templ_id, -1, 0, &ts, fid) == 0;

  char field[47];
  fc_make_file_info_msg(0, nullptr, field, product, src_file, version, line, flags);
  field[46] = '\0';
  time_t t = ts;
  char when[64];
  if (!ctime_r(&t, when)) std::strcpy(when, "unknown\n");
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  // Padded with blanks when there is no associated identifier, because readers expect a line
  // there.
  std::string assoc = assoc_fid && *assoc_fid ? std::string(assoc_fid).substr(0, FC_EID_LEN)
                                              : std::string(FC_EID_LEN, ' ');
  char b[128];
  std::string head = "---------------------------------------------------------------------------\n";
  head += "LABEL:          " + label_of(templ_id) + "\n";
  snprintf(b, sizeof b, "IDENTIFIER:     %08X\n\n", templ_id);
  head += b;
  // ctime_r ends its text with a newline, as does the "unknown" substitute, so none is added here.
  head += std::string("Date/Time:       ") + when;
  std::string body;
  snprintf(b, sizeof b, "Time Stamp:      %ld\n", static_cast<long>(ts));
  body += b;
  body += std::string("Node Id:         ") + host + "\n";
  body += "Class:           S\n";
  body += std::string("Type:            ") + type_of(event_type) + "\n";
  body += std::string("Resource Name:   ") + (resource ? resource : "") + "\n\n";
  body += std::string("Description\n") + msg + "\n\n";
  body += "Detail Data\nDETECTING MODULE\n" + std::string(field) + "\n";
  body += "ERROR ID\n" + std::string(fid) + "\n";
  body += "REFERENCE CODE\n" + assoc + "\n";
  if (detail_len > 0)
    body += "DETAIL DATA\n" + hex_lines(static_cast<const unsigned char *>(detail), detail_len);
  if (!dfile.empty()) body += "DETAIL DATA FILE\n" + dfile + "\n";
  body += "\n";

  unsigned seq = 0;
  bool logged = append_errlog(body, head, &seq);
  if (!logged) {
    // Without the error log the syslog entry is the record: name it instead.
    have_fid = addr.size() == 25 &&
               fc_generate_eid_2_at(addr.c_str(), nullptr, 0, LOG_USER, pri, &ts, fid) == 0;
    if (!have_fid) fid[0] = '\0';
  }
  // Checked after the fallback above, so the remark tells of the identifier that is finally
  // reported.
  if (!have_fid) note(FC_ERR_NO_UNIQUE_FID);
  // The message goes in as an argument, so a '%' in it is not taken as a conversion.
  syslog(LOG_USER | pri, "%s [FFDC ID %s]", msg, fid[0] ? fid : "none");
  // Copies the whole array, so fid_out needs room for FC_EID_LEN + 1 bytes.
  if (fid_out) std::memcpy(fid_out, fid, FC_EID_LEN + 1);
  // A nonzero return from here does not mean that nothing was recorded: the entry has been made
  // and fid_out filled by now.
  if (attention) return fail(attention, "The error log entry was made with a remark.");
  cu_set_no_error_1();
  return 0;
}

}  // extern "C"
