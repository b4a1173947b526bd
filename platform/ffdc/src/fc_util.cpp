// First-failure utilities: return-code names, file tests, sized files, dump copies, the
// detecting-file field, event priorities and screen-width cutting.
#include "vn/fc_util.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fc_internal.h"
#include "vn/files.h"
#include "vn/root.h"

namespace {

struct CodeName {
  int code;
  const char *name;
};
const CodeName kCodes[] = {
    {FFDC_SUCCESS, "FFDC_SUCCESS"},         {FFDC_FAILURE, "FFDC_FAILURE"},
    {FFDC_INV_PARAM1, "FFDC_INV_PARAM1"},   {FFDC_INV_PARAM2, "FFDC_INV_PARAM2"},
    {FFDC_INV_PARAM3, "FFDC_INV_PARAM3"},   {FFDC_INV_PARAM4, "FFDC_INV_PARAM4"},
    {FFDC_INV_PARAM5, "FFDC_INV_PARAM5"},   {FFDC_INV_PARAM6, "FFDC_INV_PARAM6"},
    {FFDC_INV_PARAM7, "FFDC_INV_PARAM7"},   {FFDC_INV_PARAM8, "FFDC_INV_PARAM8"},
    {FFDC_INV_PARAM9, "FFDC_INV_PARAM9"},   {FFDC_INV_PARAMCOMBO, "FFDC_INV_PARAMCOMBO"},
    {FFDC_DIR_ACCESS, "FFDC_DIR_ACCESS"},   {FFDC_DIR_MISSING, "FFDC_DIR_MISSING"},
    {FFDC_STALE_FILE, "FFDC_STALE_FILE"},   {FFDC_NOT_WRITABLE, "FFDC_NOT_WRITABLE"},
    {FFDC_NOT_DIR, "FFDC_NOT_DIR"},         {FFDC_NO_SPACE, "FFDC_NO_SPACE"},
    {FFDC_NO_MEMORY, "FFDC_NO_MEMORY"},     {FFDC_NO_RESOURCE, "FFDC_NO_RESOURCE"},
    {FFDC_LINK_LOOP, "FFDC_LINK_LOOP"},     {FFDC_NAME_TOO_LONG, "FFDC_NAME_TOO_LONG"},
    {FFDC_IS_DIR, "FFDC_IS_DIR"},           {FFDC_FILE_MISSING, "FFDC_FILE_MISSING"},
    {FFDC_FILE_ACCESS, "FFDC_FILE_ACCESS"}, {FFDC_FILE_CORRUPT, "FFDC_FILE_CORRUPT"},
    {FFDC_FILE_EXIST, "FFDC_FILE_EXIST"},   {FFDC_LOCK, "FFDC_LOCK"},
    {FFDC_UNLOCK, "FFDC_UNLOCK"},           {FFDC_IO_ERROR, "FFDC_IO_ERROR"},
    {FFDC_INV_ENV, "FFDC_INV_ENV"},         {FFDC_INV_STACKNAME, "FFDC_INV_STACKNAME"},
    {FFDC_INV_RECLEN, "FFDC_INV_RECLEN"},   {FFDC_INV_RECVERSN, "FFDC_INV_RECVERSN"},
    {FFDC_REC_CORRUPT, "FFDC_REC_CORRUPT"}, {FFDC_INV_FID, "FFDC_INV_FID"},
    {FFDC_REMOTE_FID, "FFDC_REMOTE_FID"},   {FFDC_UNSUPPORTED, "FFDC_UNSUPPORTED"},
};

std::string dir_part(const char *path) {
  std::string copy(path);
  return dirname(copy.data());
}

// The FFDCPNAME part of a dump file name must stay inside the dump directory.
bool pname_ok(const char *p) {
  return p && *p && !std::strchr(p, '/') && std::strcmp(p, ".") != 0 && std::strcmp(p, "..") != 0;
}

}  // namespace

extern "C" {

const char *fc_code_name(int code) {
  for (const auto &c : kCodes)
    if (c.code == code) return c.name;
  return "FFDC_UNKNOWN";
}

long fclear(int fildes, long offset) {
  if (fildes < 0) {
    errno = EBADF;
    return -1;
  }
  off_t pos = lseek(fildes, 0, SEEK_CUR);
  if (pos < 0) {
    if (errno == ESPIPE) errno = EINVAL;
    return -1;
  }
  if (offset < 0 || pos + offset < 0) {
    errno = EFBIG;
    return -1;
  }
  char zeros[1024];
  std::memset(zeros, 0, sizeof zeros);
  long left = offset;
  while (left > 0) {
    size_t n = left > 1024 ? 1024 : static_cast<size_t>(left);
    if (vn::write_all(fildes, zeros, n) != 0) return -1;
    left -= static_cast<long>(n);
  }
  return offset;
}

int fc_test_for_file(int debug_active, const char *debug_file, const char *check_file) {
  if (!check_file || !*check_file) FC_RETURN(FFDC_INV_PARAM1, "No path\n");
  struct stat st;
  std::string dir = dir_part(check_file);
  if (stat(dir.c_str(), &st) != 0) {
    int e = errno;
    int rc = e == EACCES ? FFDC_DIR_ACCESS : (e == ENOENT || e == ENOTDIR) ? FFDC_DIR_MISSING
                                                                           : FFDC_FAILURE;
    FC_RETURN(rc, "Directory of %s: errno %d\n", check_file, e);
  }
  if (stat(check_file, &st) != 0) {
    int e = errno;
    int rc = e == EACCES ? FFDC_FILE_ACCESS : e == ENOENT ? FFDC_FILE_MISSING
                                          : e == ENOTDIR ? FFDC_DIR_MISSING
                                                         : FFDC_FAILURE;
    FC_RETURN(rc, "%s: errno %d\n", check_file, e);
  }
  FC_RETURN(S_ISDIR(st.st_mode) ? FFDC_IS_DIR : FFDC_SUCCESS, "Tested %s\n", check_file);
}

int fc_test_for_dir(int debug_active, const char *debug_file, const char *check_dir) {
  int rc = fc_test_for_file(debug_active, debug_file, check_dir);
  if (rc == FFDC_IS_DIR) return FFDC_SUCCESS;
  if (rc == FFDC_SUCCESS) return FFDC_NOT_DIR;
  return rc;
}

int fc_make_dump_file_copy(int debug_active, const char *debug_file, const char *dump_input_file,
                           char *dump_output_file) {
  if (!dump_input_file || !*dump_input_file) FC_RETURN(FFDC_INV_PARAM3, "No input file\n");
  if (!dump_output_file) FC_RETURN(FFDC_INV_PARAM4, "No output area\n");
  auto fail = [&](int rc) {
    std::strncpy(dump_output_file, dump_input_file, FC_PATH_MAX);
    dump_output_file[FC_PATH_MAX] = '\0';
    return rc;
  };
  int rc = fc_test_for_file(debug_active, debug_file, dump_input_file);
  if (rc != FFDC_SUCCESS) FC_RETURN(fail(rc), "Input %s unusable\n", dump_input_file);
  std::string dir = vn::root_path(FC_DUMP_DIR);
  rc = fc_test_for_dir(debug_active, debug_file, dir.c_str());
  if (rc != FFDC_SUCCESS) FC_RETURN(fail(rc), "Dump directory %s unusable\n", dir.c_str());
  const char *pname = std::getenv("FFDCPNAME");
  if (!pname_ok(pname)) FC_RETURN(fail(FFDC_INV_ENV), "FFDCPNAME unset or not a file name\n");
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char name[FC_PATH_MAX + 64];
  snprintf(name, sizeof name, "%s/%s.%d.%4d%.2d%.2d.%.2d%.2d%.2d", dir.c_str(), pname,
           static_cast<int>(getpid()), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  if (std::strlen(name) > FC_PATH_MAX) FC_RETURN(fail(FFDC_NAME_TOO_LONG), "Name too long\n");
  rc = fc_test_for_file(debug_active, debug_file, name);
  if (rc != FFDC_FILE_MISSING)
    FC_RETURN(fail(rc == FFDC_SUCCESS || rc == FFDC_IS_DIR ? FFDC_FILE_EXIST : rc),
              "Dump file %s exists or cannot be tested\n", name);
  int out = open(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    rc = (e == ENFILE || e == EMFILE || e == EDQUOT) ? FFDC_NO_RESOURCE
         : e == ENOSPC                              ? FFDC_NO_SPACE
         : e == EROFS                               ? FFDC_NOT_WRITABLE
                                                    : FFDC_FAILURE;
    FC_RETURN(fail(rc), "Cannot create %s: errno %d\n", name, e);
  }
  int in = open(dump_input_file, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int e = errno;
    close(out);
    unlink(name);
    rc = (e == ENFILE || e == EMFILE || e == EDQUOT) ? FFDC_NO_RESOURCE
         : e == ENOSPC                              ? FFDC_NO_SPACE
                                                    : FFDC_FAILURE;
    FC_RETURN(fail(rc), "Cannot open %s: errno %d\n", dump_input_file, e);
  }
  char buf[1024];
  rc = FFDC_SUCCESS;
  for (;;) {
    ssize_t r = read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      rc = FFDC_IO_ERROR;
      break;
    }
    if (r == 0) break;
    if (vn::write_all(out, buf, static_cast<size_t>(r)) != 0) {
      rc = (errno == EFBIG || errno == ENOSPC || errno == EDQUOT) ? FFDC_NO_SPACE : FFDC_FAILURE;
      break;
    }
  }
  close(in);
  close(out);
  if (rc != FFDC_SUCCESS) {
    unlink(name);
    FC_RETURN(fail(rc), "Copy of %s failed\n", dump_input_file);
  }
  std::memcpy(dump_output_file, name, std::strlen(name) + 1);  // length checked above
  FC_RETURN(FFDC_SUCCESS, "Copied %s to %s\n", dump_input_file, name);
}

int fc_make_file_info_msg(int debug_active, const char *debug_file, char *buffer,
                          const char *lpp_name, const char *detecting_file, const char *sid_level,
                          int line_pos, const int *error_flags) {
  static const int kNoFlags[11] = {0};
  const int *f = error_flags ? error_flags : kNoFlags;
  const char *product = f[7] ? "pps_product" : (lpp_name ? lpp_name : "");
  std::string file = "unknown_file";
  if (!f[5] && detecting_file) {
    std::string copy(detecting_file);
    file = basename(copy.data());
  }
  const char *version = f[6] ? "no_version_num" : (sid_level ? sid_level : "");
  int line = f[8] ? 0 : line_pos;
  char text[FC_PATH_MAX * 2];
  int n = snprintf(text, sizeof text, "%-s,%-s,%-s,%-d", product, file.c_str(), version, line);
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof text) - 1) n = static_cast<int>(sizeof text) - 1;
  if (n <= 45) {
    std::memcpy(buffer, text, static_cast<size_t>(n));
    std::memset(buffer + n, ' ', static_cast<size_t>(46 - n));
  } else {
    std::memcpy(buffer, text, 45);
    buffer[45] = '>';
    FC_DBG("Detecting file information \"%s\" cut to 46 characters\n", text);
  }
  return 46;
}

int fc_fsize_from_stats(uint64_t total, uint64_t avail, uint64_t bsize, long requested_size,
                        long min_size, long *file_size) {
  if (bsize == 0) return FFDC_FAILURE;
  uint64_t reserve = static_cast<uint64_t>(static_cast<double>(total) * 0.05);
  uint64_t used = total > avail ? total - avail : 0;
  if (used > total - reserve) return FFDC_NO_SPACE;
  long size = requested_size;
  for (;;) {
    uint64_t needed = static_cast<uint64_t>(size < 0 ? 0 : size) / bsize + 1;
    if (used + needed < total - reserve) {
      *file_size = size;
      return FFDC_SUCCESS;
    }
    size -= static_cast<long>(2 * bsize);
    if (size <= min_size) return FFDC_NO_SPACE;
  }
}

int fc_determine_max_fsize(int debug_active, const char *debug_file, const char *filename,
                           long requested_size, long min_size, long *file_size) {
  if (!filename) FC_RETURN(FFDC_INV_PARAM3, "No file name\n");
  if (!file_size) FC_RETURN(FFDC_INV_PARAM4, "No size output\n");
  std::string dir = dir_part(filename);
  struct statvfs vfs;
  if (statvfs(dir.c_str(), &vfs) != 0) {
    int e = errno;
    int rc = e == EACCES ? FFDC_DIR_ACCESS : e == ENOENT ? FFDC_DIR_MISSING
                                         : e == ESTALE ? FFDC_STALE_FILE
                                                       : FFDC_FAILURE;
    FC_RETURN(rc, "statvfs(%s): errno %d\n", dir.c_str(), e);
  }
  int rc = fc_fsize_from_stats(vfs.f_blocks, vfs.f_bavail, vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize,
                               requested_size, min_size, file_size);
  FC_RETURN(rc, "Size for %s (requested %ld, least %ld): %ld\n", filename, requested_size,
            min_size, rc == FFDC_SUCCESS ? *file_size : 0L);
}

int fc_allocate_file(int debug_active, const char *debug_file, const char *filename,
                     long requested_size, long min_size, long *actual_size) {
  if (!filename) FC_RETURN(FFDC_INV_PARAM3, "No file name\n");
  long request = requested_size;
  for (;;) {
    long size = 0;
    int rc = fc_determine_max_fsize(debug_active, debug_file, filename, request, min_size, &size);
    if (rc != FFDC_SUCCESS) return rc;
    // The permissions come from the process's creation mask: a debug file is not forced
    // world-writable.
    int fd = open(filename, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EEXIST) FC_RETURN(FFDC_SUCCESS, "%s exists already\n", filename);
      rc = (e == EACCES || e == EROFS)                                   ? FFDC_NOT_WRITABLE
           : (e == ENFILE || e == EMFILE || e == EFBIG || e == EDQUOT) ? FFDC_NO_RESOURCE
           : e == ENOSPC                                                 ? FFDC_NO_SPACE
                                                                         : FFDC_FAILURE;
      FC_RETURN(rc, "Cannot create %s: errno %d\n", filename, e);
    }
    auto fail = [&](int code) {
      lseek(fd, 0, SEEK_SET);
      lockf(fd, F_ULOCK, 0);
      close(fd);
      unlink(filename);
      return code;
    };
    if (lockf(fd, F_LOCK, 0) != 0) FC_RETURN(fail(FFDC_LOCK), "Cannot lock %s\n", filename);
    if (fclear(fd, size) < 0) FC_RETURN(fail(FFDC_NO_SPACE), "Cannot fill %s\n", filename);
    char ctrl[FC_DEBUG_CTRL_LEN + 8];
    int n = snprintf(ctrl, sizeof ctrl, "%s%-5d %s%-5d %s%-5d\n", "FCTFO=", FC_DEBUG_CTRL_LEN,
                     "FCTFW=", 0, "FCTFS=", static_cast<int>(size));
    if (n != FC_DEBUG_CTRL_LEN || pwrite(fd, ctrl, static_cast<size_t>(n), 0) != n)
      FC_RETURN(fail(FFDC_FAILURE), "Cannot write the control block of %s\n", filename);
    struct statvfs vfs;
    if (statvfs(dir_part(filename).c_str(), &vfs) != 0)
      FC_RETURN(fail(FFDC_FAILURE), "statvfs failed\n");
    uint64_t reserve = static_cast<uint64_t>(static_cast<double>(vfs.f_blocks) * 0.05);
    uint64_t used = vfs.f_blocks > vfs.f_bavail ? vfs.f_blocks - vfs.f_bavail : 0;
    if (used > vfs.f_blocks - reserve) {
      fail(0);
      uint64_t bs = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
      request = size - static_cast<long>(2 * bs);
      if (request > 8192) continue;
      FC_RETURN(FFDC_NO_SPACE, "No room for %s\n", filename);
    }
    lseek(fd, 0, SEEK_SET);
    lockf(fd, F_ULOCK, 0);
    close(fd);
    if (actual_size) *actual_size = size;
    FC_RETURN(FFDC_SUCCESS, "Created %s of %ld bytes\n", filename, size);
  }
}

void fc_determine_bsd_priority(int debug_active, const char *debug_file, int event_type,
                               int *bsd_pri, int track_errors, int *error_flags) {
  static const int kPri[] = {0, 3, 5, 4, 6, 7, 7};
  int pri;
  if (event_type >= FFDC_EMERG && event_type <= FFDC_DEBUG) {
    pri = kPri[event_type];
  } else {
    pri = 7;
    FC_DBG("Invalid FFDC Event Type %d - mapping to type %s(%d)\n", event_type, "FFDC_DEBUG",
           FFDC_DEBUG);
    if (track_errors == 1 && error_flags) error_flags[10] = 1;
  }
  FC_DBG("Assigning SysLog priority of %d to event type %d\n", pri, event_type);
  if (bsd_pri) *bsd_pri = pri;
}

void fc_truncate_description(char *descript, int start) {
  if (!descript) return;
  int width = 80;
  const char *c = std::getenv("COLUMNS");
  if (c && *c) {
    long v = std::strtol(c, nullptr, 10);
    if (v >= 1 && v < 100000) width = static_cast<int>(v);
  }
  int room = width - start;
  if (room < 0) return;
  if (std::strlen(descript) > static_cast<size_t>(room)) descript[room] = '\0';
}

char *fc_get_msgcat_name(char *dstring, const char *catstring) {
  setlocale(LC_ALL, "");
  if (!dstring) return nullptr;
  std::strcpy(dstring, catstring ? catstring : "");
  return dstring;
}

}  // extern "C"
