// Error stack files: creation and the record writer.
//
// The writer keeps the file readable by the printer at every moment it releases the lock:
//  - not wrapped: records lie from records_start (24) up to write_pos, earliest_rec is 24;
//  - wrapped: the newest records lie from 24 up to write_pos, the oldest from earliest_rec
//    up to the length word of 0 where writing last went back to the start;
//  - a length word of 0 always stands at write_pos, so a search that runs past the newest
//    record stops there, and write_pos + 4 <= earliest_rec while wrapped.
// A record that does not fit before earliest_rec pushes earliest_rec past the oldest
// records until it does; one that does not fit before the end of the file goes back to 24.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ffdc_internal.h"
#include "vn/bytes.h"
#include "vn/cu_error.h"
#include "vn/fc_eid.h"
#include "vn/fc_stack.h"
#include "vn/ffdc.h"
#include "vn/files.h"
#include "vn/root.h"

namespace vn::ffdc {
namespace {

bool pread_u32(int fd, off_t off, uint32_t *v) {
  unsigned char b[4];
  if (pread(fd, b, 4, off) != 4) return false;
  *v = load_u32(b, host_order());
  return true;
}

struct Header {
  int32_t version = 0, records_start = FC_STACK_HDR_LEN, write_pos = FC_STACK_HDR_LEN,
          earliest_rec = FC_STACK_HDR_LEN, file_size = 0;
  uint8_t has_wrapped = 0;
};

std::vector<uint8_t> encode_header(const Header &h) {
  Writer w(host_order());
  w.i32(h.version).i32(h.records_start).i32(h.write_pos).i32(h.earliest_rec).i32(h.file_size);
  w.u8(h.has_wrapped).zeros(3);
  return w.take();
}

// Reads and checks the header the way the writer needs it: only version 0 files it made.
bool read_header(int fd, Header *h, off_t actual_size) {
  unsigned char b[FC_STACK_HDR_LEN];
  if (pread(fd, b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return false;
  Reader r(b, sizeof b, host_order());
  r.i32(h->version);
  r.i32(h->records_start);
  r.i32(h->write_pos);
  r.i32(h->earliest_rec);
  r.i32(h->file_size);
  r.u8(h->has_wrapped);
  auto in = [&](int32_t v) { return v >= FC_STACK_HDR_LEN && v <= h->file_size; };
  return h->version == 0 && h->file_size >= FC_STACK_MIN_SIZE &&
         h->file_size <= FC_STACK_MAX_SIZE && h->file_size <= actual_size &&
         h->records_start == FC_STACK_HDR_LEN && in(h->write_pos) && in(h->earliest_rec) &&
         h->has_wrapped <= 1 && (h->has_wrapped == 0 || h->write_pos + 4 <= h->earliest_rec);
}

void put_str(Writer &w, const std::string &s) {
  // Strings end at their first NUL in the file, so one inside a text would cut it there.
  w.cstr(std::string_view(s.c_str()));
}

size_t str_size(const std::string &s) { return std::strlen(s.c_str()) + 1; }

}  // namespace

std::vector<uint8_t> encode_record(const StackRecord &in, bool *truncated) {
  StackRecord rec = in;
  *truncated = false;
  auto size_of = [](const StackRecord &r) {
    size_t n = 4 + 2 * (FC_EID_LEN + 1) + 4 + str_size(r.pname) + 12 + str_size(r.file) +
               str_size(r.version) + str_size(r.lpp) + 4 + str_size(r.cat) + 8 +
               str_size(r.dflt) + 4 + str_size(r.details);
    for (const auto &a : r.args) n += 4 + str_size(a);
    return n;
  };
  // Cut what matters least first: details, then parameters, then the texts.
  auto shrink = [&](std::string &s) {
    size_t over = size_of(rec) - FC_STACK_VIEW_MAX;
    size_t len = std::strlen(s.c_str());
    s.resize(len > over ? len - over : 0);
    *truncated = true;
  };
  if (size_of(rec) > FC_STACK_VIEW_MAX) shrink(rec.details);
  while (size_of(rec) > FC_STACK_VIEW_MAX && !rec.args.empty()) {
    rec.args.pop_back();
    *truncated = true;
  }
  for (std::string *s : {&rec.dflt, &rec.cat, &rec.pname, &rec.file, &rec.version, &rec.lpp})
    if (size_of(rec) > FC_STACK_VIEW_MAX) shrink(*s);

  Writer w(host_order());
  w.i32(0);
  char id[FC_EID_LEN + 1];
  std::memset(id, 0, sizeof id);
  std::strncpy(id, rec.fid.c_str(), FC_EID_LEN);
  w.bytes(id, sizeof id);
  std::memset(id, 0, sizeof id);
  std::strncpy(id, rec.assoc.c_str(), FC_EID_LEN);
  w.bytes(id, sizeof id);
  w.i32(rec.timestamp);
  put_str(w, rec.pname);
  w.i32(rec.pid).i32(rec.ppid).u32(rec.tid);
  put_str(w, rec.file);
  put_str(w, rec.version);
  put_str(w, rec.lpp);
  w.i32(rec.line);
  put_str(w, rec.cat);
  w.i32(rec.set).i32(rec.num);
  put_str(w, rec.dflt);
  w.i32(static_cast<int32_t>(rec.args.size()));
  for (const auto &a : rec.args) {
    w.i32(CU_ERROR_ARG_CHAR_STR);
    put_str(w, a);
  }
  put_str(w, rec.details);
  return w.take();
}

int append_record(int fd, const std::vector<uint8_t> &body) {
  if (body.empty() || body.size() > FC_STACK_VIEW_MAX) return FC_ERR_STACK_FILE;
  struct stat st;
  if (fstat(fd, &st) != 0) return FC_ERR_STACK_FILE;
  Header h;
  if (!read_header(fd, &h, st.st_size)) return FC_ERR_STACK_FILE;
  const int32_t need = static_cast<int32_t>(4 + body.size());
  const int32_t start = FC_STACK_HDR_LEN;
  for (int rounds = 0;; ++rounds) {
    // Each round either places the record or gives up a wrap state; a sound file needs two.
    if (rounds > 4) return FC_ERR_STACK_FILE;
    if (!h.has_wrapped) {
      if (h.write_pos + need + 4 <= h.file_size) break;
      // Back to the start: the records written so far become the oldest stretch, ended by
      // the length word of 0 at the old write position.
      h.has_wrapped = 1;
      h.earliest_rec = start;
      h.write_pos = start;
    }
    bool emptied = false;
    while (h.write_pos + need + 4 > h.earliest_rec) {
      uint32_t len;
      if (h.earliest_rec + 4 > h.file_size || !pread_u32(fd, h.earliest_rec, &len) || len == 0) {
        emptied = true;
        break;
      }
      if (len > FC_STACK_VIEW_MAX || h.earliest_rec + 4 + static_cast<int32_t>(len) > h.file_size)
        return FC_ERR_STACK_FILE;
      h.earliest_rec += 4 + static_cast<int32_t>(len);
    }
    if (!emptied) break;
    // The oldest stretch is gone: only the newest records remain, from the start.
    h.has_wrapped = 0;
    h.earliest_rec = start;
  }
  Writer rec(host_order());
  rec.u32(static_cast<uint32_t>(body.size())).bytes(body.data(), body.size()).u32(0);
  if (vn::pwrite_all(fd, rec.data().data(), rec.size(), h.write_pos) != 0) return FC_ERR_STACK_WRITE;
  h.write_pos += need;
  auto hb = encode_header(h);
  if (vn::pwrite_all(fd, hb.data(), hb.size(), 0) != 0) return FC_ERR_STACK_WRITE;
  return 0;
}

int create_stack(const std::string &pname, int pid, std::string *path) {
  std::string dir = root_path(FC_STACK_DIR);
  int t = fc_test_for_dir(0, nullptr, dir.c_str());
  if (t != FFDC_SUCCESS) return fail(FC_ERR_STACK_DIR, "The error stack directory cannot be used.");
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char name[128];
  snprintf(name, sizeof name, "%s.%d.%04d%02d%02d.%02d%02d%02d", safe_name(pname).c_str(), pid,
           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string file = dir + "/" + name;
  long size = 0;
  int rc = fc_determine_max_fsize(0, nullptr, file.c_str(), FC_STACK_MAX_SIZE, FC_STACK_MIN_SIZE,
                                  &size);
  if (rc == FFDC_NO_SPACE) return fail(FC_ERR_NO_SPACE, "No room for an error stack file.");
  if (rc != FFDC_SUCCESS) return fail(FC_ERR_STACK_DIR, "The error stack directory cannot be used.");
  if (size > FC_STACK_MAX_SIZE) size = FC_STACK_MAX_SIZE;
  // The permissions come from the creation mask: stacks are not forced world-writable.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return fail(FC_ERR_STACK_EXISTS, "The error stack file exists already.");
    if (errno == ENOSPC || errno == EDQUOT) return fail(FC_ERR_NO_SPACE, "No room for an error stack file.");
    return fail(FC_ERR_STACK_DIR, "The error stack file cannot be created.");
  }
  bool ok = lockf(fd, F_LOCK, 0) == 0;
  if (ok) {
    std::vector<uint8_t> image(static_cast<size_t>(size), 0);
    Header h;
    h.file_size = static_cast<int32_t>(size);
    auto hb = encode_header(h);
    std::memcpy(image.data(), hb.data(), hb.size());
    ok = vn::pwrite_all(fd, image.data(), image.size(), 0) == 0;
    lseek(fd, 0, SEEK_SET);
    lockf(fd, F_ULOCK, 0);
  }
  close(fd);
  if (!ok) {
    unlink(file.c_str());
    return fail(FC_ERR_NO_SPACE, "The error stack file cannot be filled.");
  }
  *path = file;
  return 0;
}

}  // namespace vn::ffdc

using namespace vn::ffdc;

extern "C" int fc_push_stack_cmd_1(char *fid_out, const char *assoc_fid, const char *resource,
                                   const char *product, const char *src_file, const char *version,
                                   int line, int /*reserved*/, const char *details,
                                   const char *detail_file, const char *msg_cat, int msg_set,
                                   int msg_num, const char *default_desc, ...) {
  std::vector<std::string> params;
  va_list ap;
  va_start(ap, default_desc);
  for (const char *p; params.size() < 32 && (p = va_arg(ap, const char *)) != nullptr;)
    params.emplace_back(p);
  va_end(ap);

  const char *pidtext = std::getenv("FFDCPID");
  const char *stack = std::getenv("FFDCSTACK");
  if (!pidtext || !std::getenv("FFDCADDR") || !stack || !*stack)
    return fail(FC_ERR_NO_ENV, "No first-failure environment with an error stack exists.");
  std::string addr = std::getenv("FFDCADDR");
  if (addr.size() != 25 || !path_in_stack_dir(stack))
    return fail(FC_ERR_ENV_CORRUPT, "The first-failure environment is corrupted.");
  std::string dir = vn::root_path(FC_STACK_DIR);
  if (fc_test_for_dir(0, nullptr, dir.c_str()) != FFDC_SUCCESS)
    return fail(FC_ERR_STACK_DIR, "The error stack directory cannot be used.");
  struct stat st;
  if (lstat(stack, &st) == 0 && S_ISDIR(st.st_mode))
    return fail(FC_ERR_STACK_IS_DIR, "The error stack name is a directory.");
  // The stack directory is writable by everyone: never follow a link planted there.
  int fd = open(stack, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(FC_ERR_STACK_FILE, "The error stack file cannot be opened.");
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(FC_ERR_STACK_FILE, "The error stack file is not a regular file.");
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  int attention = 0;
  auto note = [&](int n) {
    if (!attention) attention = n;
  };
  StackRecord rec;
  rec.assoc = assoc_fid ? assoc_fid : "";
  if (rec.assoc.size() > FC_EID_LEN) rec.assoc.resize(FC_EID_LEN);
  rec.pname = resource ? resource : "";
  int script = static_cast<int>(getppid());
  rec.pid = script;
  rec.ppid = parent_of(script);
  rec.tid = static_cast<uint32_t>(script);
  bool no_file = !src_file || !*src_file, no_ver = !version || !*version,
       no_lpp = !product || !*product;
  rec.file = no_file ? "unknown_file" : src_file;
  rec.version = no_ver ? "no_version_num" : version;
  rec.lpp = no_lpp ? "pps_product" : product;
  rec.line = line;
  rec.cat = msg_cat ? msg_cat : "";
  rec.set = msg_set;
  rec.num = msg_num;
  rec.dflt = default_desc ? default_desc : "";
  rec.args = params;
  if (details && *details) {
    rec.details = details;
    if (detail_file && *detail_file) note(FC_ERR_DETAIL_BOTH);
  } else if (detail_file && *detail_file) {
    char out[FC_PATH_MAX + 1];
    if (fc_make_dump_file_copy(0, nullptr, detail_file, out) != FFDC_SUCCESS) note(FC_ERR_DUMP_COPY);
    rec.details = out;
  }
  if (no_file || no_ver || no_lpp) note(FC_ERR_NO_SOURCE);
  if (rec.pname.empty()) note(FC_ERR_NO_RESOURCE);
  if (rec.dflt.empty()) note(FC_ERR_NO_DEFAULT_MSG);
  if (rec.cat.empty() || msg_set < 0 || msg_num < 0) note(FC_ERR_NO_CATALOG);
  if (rec.details.empty()) note(FC_ERR_NO_DETAILS);

  char fid[FC_EID_LEN + 1] = "";
  int32_t ts = 0;
  if (fc_generate_eid_2_at(addr.c_str(), stack, 0, -1, 0, &ts, fid) != FFDC_SUCCESS) {
    fid[0] = '\0';
    ts = static_cast<int32_t>(time(nullptr));
    note(FC_ERR_NO_UNIQUE_FID);
  }
  rec.fid = fid;
  rec.timestamp = ts;
  bool cut = false;
  std::vector<uint8_t> body = encode_record(rec, &cut);
  if (cut) attention = FC_ERR_TRUNCATED;

  if (lseek(fd, 0, SEEK_SET) != 0 || lockf(fd, F_LOCK, 0) != 0) {
    close(fd);
    return fail(FC_ERR_STACK_LOCK, "The error stack file cannot be locked.");
  }
  int rc = append_record(fd, body);
  lseek(fd, 0, SEEK_SET);
  lockf(fd, F_ULOCK, 0);
  close(fd);
  if (rc == FC_ERR_STACK_WRITE)
    return fail(rc, "The control information of the error stack cannot be written.");
  if (rc != 0) return fail(rc, "The error stack file is not usable.");
  if (fid_out) std::memcpy(fid_out, fid, FC_EID_LEN + 1);
  if (attention) return fail(attention, "The entry was recorded with a remark.");
  cu_set_no_error_1();
  return 0;
}
