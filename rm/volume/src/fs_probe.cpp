// Superblocks, table lines, device identity and the probes of one partition.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "vn/bytes.h"
#include "vn/root.h"
#include "vn/volume_fs.h"

namespace volume {

namespace {

// Features the ext3 driver carries; any other one is ext4's.
constexpr uint32_t kExt3Incompat = 0x0002 | 0x0004 | 0x0008 | 0x0010;  // filetype, recover, journal dev, meta_bg
constexpr uint32_t kExt3RoCompat = 0x0001 | 0x0002 | 0x0004;           // sparse super, large file, btree dir
// Tells ext3 from ext2, but only once no feature bit outside the two masks above is set.
constexpr uint32_t kExtCompatJournal = 0x0004;

// Without a converter the bytes pass through unchanged, so callers need not test toUtf8
// themselves.
std::string utf8(const Paths& p, const std::string& s) { return p.toUtf8 ? p.toUtf8(s) : s; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated field of `s` from `at`; empty at the end.
std::string_view field(std::string_view s, size_t& at) {
  while (at < s.size() && blank(s[at])) ++at;
  size_t b = at;
  while (at < s.size() && !blank(s[at])) ++at;
  return s.substr(b, at - b);
}

// A decimal as sscanf's %d takes it (sign, digits, nothing after); false otherwise.
bool decimal(std::string_view f, int64_t lo, int64_t hi, int64_t& v) {
  size_t i = 0;
  bool neg = false;
  if (i < f.size() && (f[i] == '-' || f[i] == '+')) neg = f[i++] == '-';
  // An empty field or a lone sign has no digits left at this point, so a table line that lacks its
  // last two fields is refused.
  if (i == f.size()) return false;
  int64_t r = 0;
  for (; i < f.size(); ++i) {
    if (!is_digit(f[i])) return false;
    r = r * 10 + (f[i] - '0');
    // Stopping here keeps the next multiplication by ten from overflowing. The one above hi lets
    // -2147483648 through when hi is INT32_MAX; the range test at the end still refuses
    // +2147483648.
    if (r > hi + 1) return false;
  }
  v = neg ? -r : r;
  return v >= lo && v <= hi;
}

// Reads exactly `len` bytes at `off`.
bool read_at(int fd, uint64_t off, std::vector<uint8_t>& buf, size_t len) {
  // The buffer gets its full size even if the read fails, so its contents count only after a true
  // result.
  buf.assign(len, 0);
  size_t got = 0;
  while (got < len) {
    ssize_t n = pread(fd, buf.data() + got, len - got, off_t(off + got));
    if (n < 0 && errno == EINTR) continue;
    // End of file is a failure too: a device shorter than off + len never yields a partly filled
    // block.
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// Opens a device to probe: a block device, or an image file through the seam.
int open_device(const Paths& p, const std::string& dev, int& fd) {
  struct stat st;
  // A missing path and a wrong kind of file both give kNotSupported; kCannotOpen is kept for a
  // suitable node whose open fails. The caller owns fd only after kProbeOk.
  if (dev.empty() || stat(dev.c_str(), &st) != 0) return kNotSupported;
  if (!S_ISBLK(st.st_mode) && !(p.allowRegular && S_ISREG(st.st_mode))) return kNotSupported;
  fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? kCannotOpen : kProbeOk;
}

// Both superblocks of an open device: false when neither could be read.
bool read_supers(int fd, SuperInfo& sb, bool& known) {
  std::vector<uint8_t> buf;
  known = false;
  bool extRead = read_at(fd, kExtSuperOffset, buf, kExtSuperSize);
  // An ext superblock wins: the reiserfs offset is read only when the first read failed or its
  // bytes were not recognised.
  if (extRead && probe_ext_super(buf, sb)) return known = true;
  if (!read_at(fd, kReiserSuperOffset, buf, kReiserSuperSize)) return false;
  known = probe_reiser_super(buf, sb);
  // True with known still false means a readable device of neither kind; find_attrs then goes on
  // with what the tables say.
  return true;
}

}  // namespace

// Reads every field into locals before it resets out, so out is untouched whenever the result is
// false.
bool probe_ext_super(std::span<const uint8_t> sb, SuperInfo& out) {
  vn::Reader r(sb, vn::Order::little);
  uint16_t magic = 0, state = 0, errors = 0, count = 0, maxc = 0;
  uint32_t reserved = 0, compat = 0, incompat = 0, rocompat = 0;
  if (!r.peek_at(56, magic) || (magic != 0xEF53 && magic != 0xEF51)) return false;
  if (!r.peek_at(8, reserved) || !r.peek_at(52, count) || !r.peek_at(54, maxc) || !r.peek_at(58, state) ||
      !r.peek_at(60, errors) || !r.peek_at(92, compat) || !r.peek_at(96, incompat) || !r.peek_at(100, rocompat))
    return false;
  out = SuperInfo{};
  out.ext = true;
  out.reserved = reserved;
  out.mountCount = count;
  // The 16 bits are taken as signed, so a stored 0xFFFF becomes -1 and not 65535.
  out.maxMountCount = int16_t(maxc);
  // Only the exact values 1 and 0 get a word; a state with further bits, such as 3, is left empty.
  out.state = state == 1 ? "clean" : state == 0 ? "not clean" : "";
  static const char* const kErrors[] = {"", "continue", "remount-ro", "panic"};
  // The range test guards the index into kErrors, as the value comes straight from the disk.
  out.errors = errors >= 1 && errors <= 3 ? kErrors[errors] : "";
  // Bits outside the ext3 masks decide first: incompat 0x0040 is not in 0x001E, so the type is
  // ext4 whether or not the journal bit is set.
  if ((incompat & ~kExt3Incompat) || (rocompat & ~kExt3RoCompat)) out.type = "ext4";
  else out.type = (compat & kExtCompatJournal) ? "ext3" : "ext2";
  return true;
}

bool probe_reiser_super(std::span<const uint8_t> sb, SuperInfo& out) {
  vn::Reader r(sb, vn::Order::little);
  uint16_t state = 0;
  std::span<const uint8_t> magic;
  if (!r.peek_at(50, state) || !r.seek(52) || !r.view(10, magic)) return false;
  // The compared lengths include the terminating zero, so a longer word that merely begins with
  // the magic does not match.
  bool v1 = std::memcmp(magic.data(), "ReIsErFs\0", 9) == 0;
  bool v2 = std::memcmp(magic.data(), "ReIsEr2Fs\0", 10) == 0;
  if (!v1 && !v2) return false;
  // The reset leaves ext false, which keeps find_attrs from copying mount counts, reserved blocks
  // and error behaviour that this superblock does not supply.
  out = SuperInfo{};
  out.type = "reiserfs";
  // The coding differs from ext: here 2 is "not clean", and 0 has no word.
  out.state = state == 1 ? "clean" : state == 2 ? "not clean" : "";
  return true;
}

// Turns the escapes of the mount tables back into bytes: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a
// blank. It must run after the line is split, or that blank would end the field.
std::string decode_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // Three characters must follow the backslash; a shorter tail is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
        int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
        // \000 and values that do not fit a byte, such as \400 (256), stay as plain text, so no
        // zero byte enters a path.
        if (v > 0 && v < 256) {
          out.push_back(char(v));
          // Together with the loop's own step this passes the whole escape, so a backslash decoded
          // from \134 never starts another one.
          i += 3;
          continue;
        }
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Compares whole items between commas, so "nodev" does not count as "dev", and an option with a
// value matches only if opt includes that value.
bool has_option(std::string_view opts, std::string_view opt) {
  size_t at = 0;
  // The test is <= so that an empty list, or the empty item after a trailing comma, is still
  // compared once; after the last item at is size + 1 and the loop ends.
  while (at <= opts.size()) {
    size_t c = opts.find(',', at);
    if (c == std::string_view::npos) c = opts.size();
    if (opts.substr(at, c - at) == opt) return true;
    at = c + 1;
  }
  return false;
}

bool supported_type(std::string_view t) { return t == "ext2" || t == "ext3" || t == "ext4" || t == "reiserfs"; }

bool parse_mount_line(std::string_view line, MountLine& out) {
  size_t at = 0;
  std::string_view f[6];
  // Six fields are taken from every line; those past its end come back empty and are refused
  // below.
  for (auto& x : f) x = field(line, at);
  int64_t dump = 0, pass = 0;
  // A filled fourth field implies a filled second and third, so those two need no test of their
  // own.
  if (f[0].empty() || f[0][0] == '#' || f[3].empty()) return false;
  if (!decimal(f[4], INT32_MIN, INT32_MAX, dump) || !decimal(f[5], INT32_MIN, INT32_MAX, pass)) return false;
  if (!supported_type(f[2])) return false;
  // Nothing is written to out before all checks have passed. Only the device and the directory are
  // decoded.
  out.dev = decode_octal(f[0]);
  out.dir = decode_octal(f[1]);
  out.type = std::string(f[2]);
  out.opts = std::string(f[3]);
  out.dump = int(dump);
  out.pass = int(pass);
  return true;
}

bool parse_partition_line(std::string_view line, std::string& name) {
  size_t at = 0;
  std::string_view f[4];
  for (auto& x : f) x = field(line, at);
  int64_t v;
  // The first three fields must be numbers, which drops a heading line of words. The upper limit
  // leaves decimal room to multiply by ten within 64 bits.
  for (int i = 0; i < 3; ++i)
    if (!decimal(f[i], INT32_MIN, INT64_MAX / 16, v)) return false;
  // A name must end in a digit: "sda1" is taken, "sda" is passed over.
  if (f[3].empty() || !is_digit(f[3].back()) || f[3].size() > 255) return false;
  // A plain device name: it becomes a path under /dev.
  for (char c : f[3])
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' || c == '/'))
      return false;
  // Inner slashes are allowed, as in "cciss/c0d0p1", but ".." could lead the joined path out of
  // the device directory.
  if (f[3].front() == '/' || f[3].find("..") != std::string_view::npos) return false;
  name = std::string(f[3]);
  return true;
}

// The lines are views into the caller's buffer, which must stay alive and unchanged while they are
// used. A final newline adds no empty last line, but an empty line in between is kept.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The name is appended to devDir without a separator, so devDir has to end in a slash. The order
// of the text is kept.
std::vector<std::string> partition_devices(std::string_view text, const std::string& devDir) {
  std::vector<std::string> out;
  std::string name;
  for (std::string_view l : text_lines(text))
    if (parse_partition_line(l, name)) out.push_back(devDir + name);
  return out;
}

bool same_device(const std::string& a, const std::string& b) {
  // Equal names match without a stat, even when no such node exists.
  if (a == b) return true;
  struct stat sa, sb;
  if (a.empty() || b.empty() || stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  // Only device nodes carry a device number worth comparing.
  if (!S_ISBLK(sa.st_mode) || !S_ISBLK(sb.st_mode)) return false;
  return uint64_t(sa.st_rdev) == uint64_t(sb.st_rdev);
}

// Only these two paths go through vn::root_path; the other members keep the defaults of Paths.
Paths Paths::system() {
  Paths p;
  p.fstab = vn::root_path("/etc/fstab");
  p.mtab = vn::root_path("/etc/mtab");
  return p;
}

bool read_table(const std::string& path, std::string& out) {
  out.clear();
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the fstat below could refuse
  // it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode))) {
    close(fd);
    return false;
  }
  char buf[65536];
  constexpr size_t kLimit = 16u << 20;
  for (;;) {
    // Reads up to end of file instead of relying on st_size, which is 0 for files under /proc.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    // The last read may overshoot the limit, so the text is cut back to exactly 16 MiB; its last
    // line may then be incomplete.
    if (out.size() > kLimit) {
      out.resize(kLimit);
      break;
    }
  }
  close(fd);
  return true;
}

int is_supported(const Paths& p, const std::string& devSys, SuperInfo* out) {
  int fd = -1;
  int rc = open_device(p, devSys, fd);
  if (rc != kProbeOk) return rc;
  SuperInfo sb;
  bool known = false;
  // The result is not needed: on a failed read known stays false, and both cases give
  // kNotSupported.
  read_supers(fd, sb, known);
  close(fd);
  if (known && out) *out = sb;
  return known ? kProbeOk : kNotSupported;
}

void DevId::examine() const {
  if (examined_) return;
  // Set before the stat so that a failure is remembered as well; each DevId asks the system once
  // at most, however many entries it is compared with.
  examined_ = true;
  struct stat st;
  if (!name.empty() && stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    blk_ = true;
    rdev_ = uint64_t(st.st_rdev);
  }
}

// Anything but an existing block device matches nothing by number. This side is tested first,
// which can spare the stat of the other.
bool DevId::sameNumber(const DevId& o) const {
  examine();
  if (!blk_) return false;
  o.examine();
  return o.blk_ && rdev_ == o.rdev_;
}

Tables Tables::read(const Paths& p) {
  Tables t;
  std::string text;
  MountLine l;
  auto take = [&](std::vector<Entry>& to, bool convert) {
    // The views point into the shared text, so each table has to be taken before the next
    // read_table overwrites it.
    for (std::string_view s : text_lines(text))
      if (parse_mount_line(s, l)) to.push_back({l, DevId(convert ? utf8(p, l.dev) : l.dev)});
  };
  if (read_table(p.fstab, text)) take(t.fstab, false);
  if (read_table(p.mtab, text)) take(t.mtab, false);
  // haveMounts tells an unreadable mounts table from an empty one, which find_mount_line needs for
  // its result. Its device names are converted because they are looked up by the UTF-8 name, those
  // of the other two tables by the system one.
  if ((t.haveMounts = read_table(p.mounts, text))) take(t.mounts, true);
  return t;
}

SpaceFigures space_figures(const SpaceStat& s) {
  SpaceFigures f;
  f.blockSize = uint32_t(s.bsize);
  // The product is formed in 128 bits, so large block counts cannot overflow before the division.
  unsigned __int128 bytes = (unsigned __int128)s.blocks * s.bsize;
  f.sizeKiB = uint64_t(bytes / 1024);
  // A free count above the total gives 0 instead of wrapping around.
  uint64_t used = s.blocks > s.bfree ? s.blocks - s.bfree : 0;
  // The base is used plus available blocks, which leaves reserved ones out. With 100 blocks, 20
  // free and 15 available, used is 80, whole is 95 and the result (8000 + 94) / 95 = 85.
  unsigned __int128 whole = (unsigned __int128)used + s.bavail;
  // Whole-number arithmetic: "the smallest integer not below" without rounding noise.
  if (whole) f.pctUsed = int32_t(((unsigned __int128)used * 100 + whole - 1) / whole);
  // Some file systems report no inode total; the test avoids a division by zero and leaves
  // pctInode at its initial value.
  if (s.files) {
    uint64_t iused = s.files > s.ffree ? s.files - s.ffree : 0;
    f.pctInode = int32_t(((unsigned __int128)iused * 100 + s.files - 1) / s.files);
  }
  return f;
}

int find_stat(const std::string& dirSys, FsAttrs& out) {
  struct statfs st;
  if (dirSys.empty() || statfs(dirSys.c_str(), &st) != 0) {
    out.opState = kOpUnknown;
    // Only the state and the percentages are reset on failure; sizeKiB and blockSize keep what out
    // already held.
    out.pctUsed = out.pctInode = 0;
    return -1;
  }
  SpaceStat s;
  s.bsize = uint64_t(st.f_bsize);
  s.blocks = st.f_blocks;
  s.bfree = st.f_bfree;
  s.bavail = st.f_bavail;
  s.files = st.f_files;
  s.ffree = st.f_ffree;
  SpaceFigures f = space_figures(s);
  out.sizeKiB = f.sizeKiB;
  out.blockSize = f.blockSize;
  out.pctUsed = f.pctUsed;
  out.pctInode = f.pctInode;
  out.opState = kOpOnline;
  return 0;
}

namespace {

// The mount of a device: the root line of "/etc/mtab", else any line of "/proc/mounts".
// 0 and the line, 1 when not mounted, kCannotOpen without "/proc/mounts".
// The first entry for a device: by its own name, else by its device number.
const Tables::Entry* find_entry(const std::vector<Tables::Entry>& v, const DevId& dev, bool rootOnly) {
  // All names are compared before any device number, so an exact name late in the list beats an
  // earlier alias. The result points into v and lives no longer than the tables.
  for (const Tables::Entry& e : v)
    if ((!rootOnly || e.line.dir == "/") && e.dev.name == dev.name) return &e;
  for (const Tables::Entry& e : v)
    if ((!rootOnly || e.line.dir == "/") && e.dev.sameNumber(dev)) return &e;
  return nullptr;
}

int find_mount_line(const Tables& t, const DevId& devSys, const DevId& devUtf8, MountLine& out) {
  const Tables::Entry* e = find_entry(t.mtab, devSys, true);
  // A missing mounts table is an error only when the mtab has not already answered for the root
  // device.
  if (!e && !t.haveMounts) return kCannotOpen;
  if (!e) e = find_entry(t.mounts, devUtf8, false);
  if (!e) return 1;
  out = e->line;
  return 0;
}

}  // namespace

int find_mount_dir(const Paths& p, const std::string& dev, std::string& dir) {
  MountLine l;
  DevId d(dev);
  // One DevId serves both lookups, so dev is compared as given with names in either encoding. The
  // directory comes back in the table's own bytes, unlike mountDir in find_attrs, which is
  // converted.
  int rc = find_mount_line(Tables::read(p), d, d, l);
  if (rc == 0) dir = l.dir;
  return rc;
}

// Reads all tables afresh for one device; for many devices, read Tables once and call the overload
// below.
int find_attrs(const Paths& p, const std::string& devUtf8, const std::string& devSys, FsAttrs& out) {
  return find_attrs(p, Tables::read(p), devUtf8, devSys, out);
}

// Lays three sources over one another: superblock, fstab, live mount. The fstab's type replaces
// the probed one, and the mount supplies mount point, type, dump and pass only when the fstab has
// no line for the device.
int find_attrs(const Paths& p, const Tables& t, const std::string& devUtf8, const std::string& devSys, FsAttrs& out,
               const SuperInfo* given) {
  out = FsAttrs{};
  out.dev = devUtf8;
  SuperInfo sb;
  bool known = false;
  // A superblock passed in spares opening the device again and counts as recognised.
  if (given) {
    sb = *given;
    known = true;
  } else {
    int fd = -1;
    int rc = open_device(p, devSys, fd);
    if (rc != kProbeOk) return rc;
    bool read = read_supers(fd, sb, known);
    close(fd);
    if (!read) return kNotSupported;
  }
  if (known) {
    out.type = sb.type;
    out.state = sb.state;
    if (sb.ext) {
      out.errors = sb.errors;
      out.reserved = sb.reserved;
      out.mountCount = sb.mountCount;
      out.maxMountCount = sb.maxMountCount;
    }
  }

  DevId sys(devSys), u8(devUtf8);
  bool inFstab = false, defaults = false;
  if (const Tables::Entry* e = find_entry(t.fstab, sys, false)) {
    out.mountPoint = utf8(p, e->line.dir);
    defaults = has_option(e->line.opts, "defaults");
    out.type = e->line.type;
    out.dump = e->line.dump;
    out.pass = e->line.pass;
    inFstab = true;
  }

  MountLine l;
  if (find_mount_line(t, sys, u8, l) == 0) {
    if (!inFstab) {
      out.mountPoint = utf8(p, l.dir);
      out.type = l.type;
      out.dump = l.dump;
      out.pass = l.pass;
    }
    out.mounted = true;
    out.mountDir = utf8(p, l.dir);
    // statfs needs the path in the system's encoding, hence l.dir and not the converted mountDir.
    find_stat(l.dir, out);
    // The mount's own options decide; the table's "defaults" fills in what they leave out.
    if (has_option(l.opts, "rw")) out.perms = "rw";
    else if (has_option(l.opts, "ro")) out.perms = "ro";
    else if (defaults) out.perms = "rw";
    // Mount options "rw,nosuid" with "defaults" in the fstab give "rw", "dev" and "nosuid";
    // without "defaults", noDev would keep its initial value.
    if (has_option(l.opts, "nodev")) out.noDev = "nodev";
    else if (has_option(l.opts, "dev") || defaults) out.noDev = "dev";
    if (has_option(l.opts, "nosuid")) out.noSuid = "nosuid";
    else if (has_option(l.opts, "suid") || defaults) out.noSuid = "suid";
  }
  // Derived from the final type, since a table line may have replaced the probed one.
  out.ext = out.type == "ext2" || out.type == "ext3" || out.type == "ext4";
  return kProbeOk;
}

namespace {

// Marks each partition and row that denote the same device; no cut on either list.
CompareResult compare_by(size_t np, size_t nr, const std::function<bool(size_t, size_t)>& same) {
  // The inner loop goes on after a hit, so a second row for the same device is marked too and not
  // reported as removed; rowOf keeps the first. Partitions {A, B} against rows {C, A, A} give
  // rowOf {1, -1}, added {1} and removed {0}.
  CompareResult r;
  std::vector<bool> matched(nr, false);
  r.rowOf.assign(np, -1);
  for (size_t i = 0; i < np; ++i) {
    for (size_t j = 0; j < nr; ++j)
      if (same(i, j)) {
        matched[j] = true;
        if (r.rowOf[i] < 0) r.rowOf[i] = int(j);
      }
    if (r.rowOf[i] < 0) r.added.push_back(i);
  }
  for (size_t j = 0; j < nr; ++j)
    if (!matched[j]) r.removed.push_back(j);
  return r;
}

}  // namespace

CompareResult compare_lists(const std::vector<std::string>& partitions, const std::vector<std::string>& rowDevs,
                            const std::function<bool(const std::string&, const std::string&)>& same) {
  return compare_by(partitions.size(), rowDevs.size(),
                    [&](size_t i, size_t j) { return same(partitions[i], rowDevs[j]); });
}

CompareResult compare_lists(const std::vector<DevId>& partitions, const std::vector<DevId>& rowDevs) {
  return compare_by(partitions.size(), rowDevs.size(), [&](size_t i, size_t j) { return partitions[i].same(rowDevs[j]); });
}

}  // namespace volume
