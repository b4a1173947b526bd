// kvqacledit: adds, replaces or deletes stanzas or single entries of the broker ACL file from
// stanzas on standard input, under the ACL lock; the new file replaces the old by a rename,
// the old one kept as ".orig".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "acledit.h"
#include "vn/files.h"
#include "vn/root.h"

using namespace acledit;

namespace {

const std::string kProg = "kvqacledit";

struct Run {
  std::string acls, installed, lock, orig, temp, keep, orig_new, cfg_dir;
  int lock_fd = -1, in_fd = -1, tmp_fd = -1;
  bool own_file = false, orig_existed = false;
  ~Run() { cleanup(); }
  void cleanup() {
    if (in_fd >= 0) close(in_fd);
    if (tmp_fd >= 0) close(tmp_fd);
    in_fd = tmp_fd = -1;
    if (!temp.empty()) unlink(temp.c_str());
    if (!keep.empty()) unlink(keep.c_str());
    if (!orig_new.empty()) unlink(orig_new.c_str());
  }
};

[[noreturn]] void fail(Run &run, const Error &e) {
  std::fputs(message(e).c_str(), stderr);
  run.cleanup();
  if (run.lock_fd >= 0) close(run.lock_fd);
  std::exit(1);
}

Error sys_error(int num, const std::string &a, int err) { return {num, {a, std::strerror(err)}}; }

void usage(FILE *to) { std::fputs(message(Error{23, {}}).c_str(), to); }

// The whole of a descriptor's text; false with errno on a read error.
bool read_all(int fd, std::string &out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

int fsync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  close(fd);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  Mode mode = Mode::whole;
  int options = 0;
  bool help = false;
  Run run;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (a[0] != '-' || a[1] == '\0') continue;  // operands are not used
    for (const char *p = a + 1; *p; ++p) {
      switch (*p) {
        case 'a': mode = Mode::add; break;
        case 'r': mode = Mode::replace; break;
        case 'd': mode = Mode::remove; break;
        case 'h': help = true; break;
        default:
          std::fputs(message(Error{19, {std::string(1, *p)}}).c_str(), stderr);
          usage(stderr);
          return 1;
      }
      ++options;
    }
  }
  if (options > 1) {
    std::fputs(message(Error{20, {}}).c_str(), stderr);
    usage(stderr);
    return 1;
  }
  if (help) {
    usage(stdout);
    return 0;
  }

  std::string input;
  if (!read_all(0, input)) fail(run, sys_error(1, "STDIN", errno));
  std::vector<Stanza> in;
  Error err;
  if (!read_input(input, mode, in, err)) fail(run, err);

  run.cfg_dir = vn::root_path("/var/vn/cfg");
  run.acls = run.cfg_dir + "/vnkvq.acls";
  run.orig = run.acls + ".orig";
  run.installed = vn::root_path("/usr/sbin/vorn/cfg/vnkvq.acls");
  run.lock = vn::root_path("/var/vn/lck/vnkvq.acls.lock");

  run.lock_fd = open(run.lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
  if (run.lock_fd < 0) fail(run, sys_error(14, run.lock, errno));
  for (int attempt = 1;; ++attempt) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(run.lock_fd, F_SETLK, &fl) == 0) break;
    const int e = errno;
    if (e != EACCES && e != EAGAIN) fail(run, sys_error(15, run.lock, e));
    if (attempt == 6) fail(run, Error{16, {}});
    sleep(1);
  }

  std::string src = run.acls;
  run.in_fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  run.own_file = run.in_fd >= 0;
  if (run.in_fd < 0 && errno == ENOENT) {
    src = run.installed;
    run.in_fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (run.in_fd < 0) fail(run, sys_error(14, src, errno));
  struct stat old_st{};
  const bool have_old_st = run.own_file && fstat(run.in_fd, &old_st) == 0;

  const std::string temp = run.acls + "." + std::to_string(getpid());
  run.tmp_fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC | O_CLOEXEC, 0644);
  if (run.tmp_fd < 0) fail(run, sys_error(14, temp, errno));
  run.temp = temp;
  // The new file keeps the old one's owner and mode.
  if (have_old_st) {
    if (fchown(run.tmp_fd, old_st.st_uid, old_st.st_gid) != 0 && errno != EPERM) fail(run, sys_error(13, temp, errno));
    if (fchmod(run.tmp_fd, old_st.st_mode & 07777) != 0) fail(run, sys_error(13, temp, errno));
  }

  std::string text;
  if (!read_all(run.in_fd, text)) fail(run, sys_error(1, src, errno));
  std::string out;
  int changes = 0;
  Stanza cur;
  bool in_stanza = false;
  // Stanzas left without entries are not written. When that would leave the file without any
  // stanza, which the broker refuses at its next refresh (so that removed access would stay
  // granted), they stay as empty stanzas: the broker reads one as granting nothing.
  bool any_stanza = false;
  std::vector<std::pair<size_t, std::string>> dropped;
  auto end_file_stanza = [&]() {
    if (!in_stanza) return;
    in_stanza = false;
    sort_entries(cur.entries);
    for (Stanza &s : in)
      if (s.name == cur.name) {
        s.used = true;
        if (merge(cur, s, mode)) ++changes;
        break;
      }
    const std::string written = write_stanza(cur);
    if (written.empty()) dropped.push_back({out.size(), write_stanza(cur, true)});
    else any_stanza = true;
    out += written;
    cur = Stanza{};
  };
  int lineno = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++lineno;
    if (line.size() > kLineMax) fail(run, Error{0, {std::to_string(lineno), src, std::to_string(kLineMax)}});
    switch (line_kind(line)) {
      case Kind::blank:
        end_file_stanza();
        out.append(line);
        out += '\n';
        break;
      case Kind::name:
        end_file_stanza();
        parse_name(line, cur.name, cur.comment);
        cur.line = lineno;
        in_stanza = true;
        break;
      case Kind::entry: {
        if (!in_stanza) fail(run, Error{10, {std::to_string(lineno), src}});
        Entry e;
        if (!parse_entry(line, lineno, src, e, err)) fail(run, err);
        cur.width = std::max(cur.width, e.ident.size());
        cur.entries.push_back(std::move(e));
        break;
      }
    }
  }
  end_file_stanza();
  if (mode != Mode::remove)
    for (const Stanza &s : in)
      if (!s.used && !s.entries.empty()) {
        out.append("\n").append(write_stanza(s));
        any_stanza = true;
        ++changes;
      }
  if (!any_stanza)
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) out.insert(it->first, it->second);

  if (changes == 0) return 0;  // the file stays as it is; the temporary goes with `run`
  close(run.in_fd);
  run.in_fd = -1;
  if (vn::write_all(run.tmp_fd, out) != 0) fail(run, sys_error(13, temp, errno));
  if (fsync(run.tmp_fd) != 0) fail(run, sys_error(22, temp, errno));
  close(run.tmp_fd);
  run.tmp_fd = -1;

  // The previous file becomes ".orig" by a link under a private name renamed over the old
  // ".orig"; the old ".orig" is kept aside until the new file is in place, so a failure puts
  // both back as they were.
  if (run.own_file) {
    struct stat ost;
    run.orig_existed = lstat(run.orig.c_str(), &ost) == 0;
    if (run.orig_existed) {
      run.keep = run.orig + "." + std::to_string(getpid()) + ".keep";
      unlink(run.keep.c_str());
      if (link(run.orig.c_str(), run.keep.c_str()) != 0) {
        const int e = errno;
        const std::string keep = run.keep;
        run.keep.clear();
        fail(run, Error{17, {run.orig, keep, std::strerror(e)}});
      }
    }
    run.orig_new = run.orig + "." + std::to_string(getpid());
    unlink(run.orig_new.c_str());
    if (link(run.acls.c_str(), run.orig_new.c_str()) != 0 || rename(run.orig_new.c_str(), run.orig.c_str()) != 0) {
      const int e = errno;
      fail(run, Error{17, {run.acls, run.orig, std::strerror(e)}});
    }
    run.orig_new.clear();
  }
  if (fsync_dir(run.cfg_dir) != 0) fail(run, sys_error(22, run.cfg_dir, errno));
  if (rename(temp.c_str(), run.acls.c_str()) != 0) {
    const int e = errno;
    // Back as before: the old ".orig" (or none).
    if (run.own_file) {
      if (!run.keep.empty()) {
        if (rename(run.keep.c_str(), run.orig.c_str()) == 0) run.keep.clear();
      } else {
        unlink(run.orig.c_str());
      }
    }
    fail(run, Error{18, {temp, run.acls, std::strerror(e)}});
  }
  run.temp.clear();
  if (fsync_dir(run.cfg_dir) != 0) fail(run, sys_error(22, run.cfg_dir, errno));
  return 0;
}
