// Reader and writer of the domain node table files.
#include "vn/di.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "vn/bytes.h"

namespace vn::di {

size_t entry_size(uint32_t type) {
  switch (type) {
    case kManagedNodes: return 48;
    case kNodeGroups: return 16;
    case kControlPoints: return 44;
    case kPeerNodes: return 36;
  }
  return 0;
}

const char* table_title(uint32_t type) {
  switch (type) {
    case kManagedNodes: return "Managed Node Table";
    case kNodeGroups: return "Node Group Name Table";
    case kControlPoints: return "Management Control Point Table";
    case kPeerNodes: return "Shared Resource Cluster Node Table";
  }
  return "Unknown Table";
}

Entry& Table::add(const OwnedEntry& o) {
  Entry e;
  static_cast<EntryFields&>(e) = o;
  auto keep = [this](const std::string& v) { return CStr(kept_.emplace_back(v).c_str()); };
  e.key_token = keep(o.key_token);
  e.group_name = keep(o.group_name);
  std::vector<CStr>& names = kept_names_.emplace_back();
  for (const std::string& n : o.names) names.push_back(keep(n));
  e.set_names(names);
  e.set_addrs(kept_addrs_.emplace_back(o.addrs));
  return entries.emplace_back(e);
}

namespace {

// Every section is a view the Reader bounded inside the file, and every read below stays
// inside one section, so no offset from the file can reach outside it. Strings and lists
// point into the table's image.
class Parser {
 public:
  Parser(std::span<const uint8_t> names, std::span<const uint8_t> addrs,
         std::span<const uint8_t> strings)
      : names_(names), addrs_(addrs), strings_(strings) {
    // A string is whole when a NUL follows it inside the section: any offset up to the last NUL.
    for (size_t k = strings.size(); k > 0; --k)
      if (strings[k - 1] == 0) {
        nul_end_ = k;
        break;
      }
  }

  bool str(uint32_t off, CStr& out) const {
    if (off >= nul_end_) return false;  // nul_end_ is inside the section
    out = CStr(reinterpret_cast<const char*>(strings_.data() + off));
    return true;
  }
  // `count` names into out[0..count).
  int name_list(uint32_t off, uint32_t count, CStr* out) const {
    if (count == 0) return 0;
    std::span<const uint8_t> list;
    if (!list_view(names_, off, count, list)) return kBadList;
    for (uint32_t i = 0; i < count; ++i)
      if (!str(load_u32(list.data() + 4 * i, host_order()), out[i])) return kBadString;
    return 0;
  }
  int addr_list(uint32_t off, uint32_t count, uint32_t* out) const {
    if (count == 0) return 0;
    std::span<const uint8_t> list;
    if (!list_view(addrs_, off, count, list)) return kBadList;
    for (uint32_t i = 0; i < count; ++i) out[i] = load_u32(list.data() + 4 * i, host_order());
    return 0;
  }

 private:
  // `count` words at `off` of a section.
  static bool list_view(std::span<const uint8_t> section, uint32_t off, uint32_t count,
                        std::span<const uint8_t>& out) {
    Reader r(section, host_order());
    return r.seek(off) && r.view(size_t{count} * 4, out);
  }

  std::span<const uint8_t> names_, addrs_, strings_;
  size_t nul_end_ = 0;  // one past the section's last NUL (0: none)
};

// Where an entry of a type keeps the lengths of its name and address lists (-1: none; a
// control point's one name takes one name slot: kOneName).
constexpr int kOneName = -2;
struct ListCounts {
  int names, addrs;
};
ListCounts list_counts(uint32_t type) {
  switch (type) {
    case kManagedNodes: return {40, 42};
    case kNodeGroups: return {12, -1};
    case kControlPoints: return {kOneName, 40};
    case kPeerNodes: return {32, -1};
  }
  return {-1, -1};
}

// One entry's bytes, a view the Reader bounded to the entry size of its type; the fields are
// read at their fixed offsets, all inside that size.
struct Raw {
  std::span<const uint8_t> b;
  uint16_t u16(size_t off) const { return load_u16(b.data() + off, host_order()); }
  uint32_t u32(size_t off) const { return load_u32(b.data() + off, host_order()); }
  uint64_t u64(size_t off) const { return load_u64(b.data() + off, host_order()); }
};

// One of the table's list arrays, sized once and handed out from the front, so it never moves
// and the entries' spans stay valid. kNoRoom: the lists need more than it holds.
constexpr int kNoRoom = -1;
template <typename T>
struct Room {
  std::vector<T>& v;
  size_t used = 0;
  bool take(size_t n, T*& at) {
    if (v.size() - used < n) return false;
    at = v.data() + used;
    used += n;
    return true;
  }
};

// Every entry of the entries section, in order, with its lists. One loop per type, so each
// is compiled for its own layout.
template <uint32_t Type>
int parse_entries(std::span<const uint8_t> ents, const Parser& p, std::vector<Entry>& out,
                  Room<CStr>& names, Room<uint32_t>& addrs) {
  constexpr size_t esz = Type == kManagedNodes ? 48 : Type == kNodeGroups ? 16
                         : Type == kControlPoints ? 44 : 36;
  Reader walk(ents, host_order());
  Raw r;
  while (walk.view(esz, r.b)) {
    Entry& e = out.emplace_back();
    uint16_t n_names = 0, n_addrs = 0;
    CStr* nl = nullptr;
    uint32_t* al = nullptr;
    if constexpr (Type == kNodeGroups) {
      e.seq_no = r.u32(8), n_names = r.u16(12), e.flags = r.u16(14);
      if (!names.take(n_names, nl)) return kNoRoom;
      if (!p.str(r.u32(0), e.group_name)) return kBadString;
      if (int d = p.name_list(r.u32(4), n_names, nl)) return d;
    } else {
      e.node_id = r.u64(0), e.reserved = r.u32(8), e.table_type = r.u32(12);
      e.node_number = r.u16(16), e.node_status = r.u16(18), e.node_flevel = r.u16(20);
      if constexpr (Type == kManagedNodes) {
        e.seq_no = r.u32(36), n_names = r.u16(40), n_addrs = r.u16(42), e.flags = r.u16(44);
        if (!names.take(n_names, nl) || !addrs.take(n_addrs, al)) return kNoRoom;
        if (!p.str(r.u32(24), e.key_token)) return kBadString;
        if (int d = p.name_list(r.u32(28), n_names, nl)) return d;
        if (int d = p.addr_list(r.u32(32), n_addrs, al)) return d;
      } else if constexpr (Type == kControlPoints) {
        e.seq_no = r.u32(36), n_names = 1, n_addrs = r.u16(40), e.flags = r.u16(42);
        if (!names.take(n_names, nl) || !addrs.take(n_addrs, al)) return kNoRoom;
        if (!p.str(r.u32(24), e.key_token) || !p.str(r.u32(28), nl[0])) return kBadString;
        if (int d = p.addr_list(r.u32(32), n_addrs, al)) return d;
      } else {
        e.seq_no = r.u32(28), n_names = r.u16(32), e.flags = r.u16(34);
        if (!names.take(n_names, nl)) return kNoRoom;
        if (int d = p.name_list(r.u32(24), n_names, nl)) return d;
      }
    }
    e.set_names({nl, n_names});
    e.set_addrs({al, n_addrs});
  }
  return 0;
}

}  // namespace

uint32_t check_word(std::span<const uint8_t> file) {
  Reader r(file, host_order());
  uint32_t x = 0;
  std::span<const uint8_t> words;
  if (!r.u32(x) || !r.skip(4) || !r.view(r.remaining() & ~size_t{3}, words)) return x;
  // Inside the view (a multiple of 4 bytes): pairs of words XORed as one 64-bit word, in four
  // independent lanes, then folded.
  uint64_t lane[4] = {};
  size_t i = 0;
  for (; i + 32 <= words.size(); i += 32)
    for (int k = 0; k < 4; ++k) lane[k] ^= load_u64(words.data() + i + 8 * k, host_order());
  uint64_t all = lane[0] ^ lane[1] ^ lane[2] ^ lane[3];
  x ^= static_cast<uint32_t>(all) ^ static_cast<uint32_t>(all >> 32);
  for (; i < words.size(); i += 4) x ^= load_u32(words.data() + i, host_order());
  return x;
}

int parse(std::span<const uint8_t> file, uint32_t expected_type, Table& out) {
  auto image = std::make_unique_for_overwrite<uint8_t[]>(file.size());
  if (!file.empty()) std::memcpy(image.get(), file.data(), file.size());
  return parse_image(std::move(image), file.size(), expected_type, out);
}

int parse_image(std::unique_ptr<uint8_t[]> image, size_t size, uint32_t expected_type, Table& out) {
  out = Table{};
  const std::span<const uint8_t> file(image.get(), size);
  Reader h(file, host_order());
  uint32_t w[16] = {};
  if (file.size() > kMaxFileSize || !h.u32(w[0]) || w[0] != file.size()) return kBadSize;
  if (!h.u32(w[1]) || w[1] != check_word(file)) return kBadCheck;
  for (int i = 2; i < 16; ++i)
    if (!h.u32(w[i])) return i <= 3 ? kBadType : kBadSection;
  if (w[3] != expected_type || entry_size(w[3]) == 0) return kBadType;
  auto section = [&](uint32_t off, uint32_t len, std::span<const uint8_t>& s) {
    Reader r(file, host_order());
    return r.seek(off) && r.view(len, s);
  };
  std::span<const uint8_t> ents, names, addrs, strings;
  if (!section(w[5], w[6], ents) || !section(w[8], w[9], names) || !section(w[11], w[12], addrs) ||
      !section(w[14], w[15], strings))
    return kBadSection;
  const uint32_t type = w[3], count = w[7];
  const size_t esz = entry_size(type);
  if (static_cast<uint64_t>(count) * esz != w[6]) return kBadCount;
  if (type == kManagedNodes && w[13] > w[12] / 4)
    return kBadSection;  // one status byte per stored address at most
  Table t;
  t.type = type;
  t.seq_no = w[2];
  t.word16 = w[4];
  t.word40 = w[10];
  if (type == kManagedNodes) t.addr_status_len = w[13];
  const Parser p(names, addrs, strings);
  auto fill = [&](size_t names_room, size_t addrs_room) {
    t.entries.clear();
    t.entries.reserve(count);
    t.names_.assign(names_room, CStr());
    t.addrs_.assign(addrs_room, 0);
    Room<CStr> nr{t.names_};
    Room<uint32_t> ar{t.addrs_};
    int d = type == kManagedNodes ? parse_entries<kManagedNodes>(ents, p, t.entries, nr, ar)
            : type == kNodeGroups ? parse_entries<kNodeGroups>(ents, p, t.entries, nr, ar)
            : type == kControlPoints ? parse_entries<kControlPoints>(ents, p, t.entries, nr, ar)
            : parse_entries<kPeerNodes>(ents, p, t.entries, nr, ar);
    if (d != 0) return d;
    // Shrinking keeps the arrays where they are.
    t.names_.resize(nr.used);
    t.addrs_.resize(ar.used);
    return 0;
  };
  // Lists that do not overlap hold no more items than their sections hold words. Only lists
  // shared between entries need more: then the lengths are counted first.
  int d = fill(names.size() / 4 + (type == kControlPoints ? count : 0), addrs.size() / 4);
  if (d == kNoRoom) {
    const ListCounts at = list_counts(type);
    uint64_t n_names = at.names == kOneName ? count : 0, n_addrs = 0;
    Reader walk(ents, host_order());
    Raw raw;
    for (size_t i = 0; i < count; ++i) {
      walk.view(esz, raw.b);
      if (at.names >= 0) n_names += raw.u16(static_cast<size_t>(at.names));
      if (at.addrs >= 0) n_addrs += raw.u16(static_cast<size_t>(at.addrs));
    }
    if (n_names > kMaxListItems || n_addrs > kMaxListItems) return kBadList;
    d = fill(n_names, n_addrs);
  }
  if (d != 0) return d;
  t.image_ = std::move(image);
  out = std::move(t);
  return 0;
}

int read_table(const std::string& path, uint32_t expected_type, bool missing_ok, Table& out,
               Failure& f) {
  f = Failure{};
  out = Table{};
  auto sys = [&](const char* call, int err) {
    f.call = call;
    f.err = err;
    return kSysFailed;
  };
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missing_ok) return kMissing;
    return sys("open", errno);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  if (fcntl(fd, F_SETLK, &lk) != 0) {
    if (errno == EACCES || errno == EAGAIN) return kLocked;
    return sys("fcntl", errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return sys("fstat", errno);
  if (!S_ISREG(st.st_mode)) return sys("fstat", EINVAL);
  if (st.st_size == 0) return kEmpty;
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    f.damage = kBadSize;
    return kInvalid;
  }
  // Read, never mapped: a writer that cuts the file short meanwhile only shortens what is read
  // (and the size word then refuses it). One byte more than the size shows a file grown since;
  // a read that stops at the size found the end already.
  const size_t size = static_cast<size_t>(st.st_size), want = size + 1;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(want);
  size_t got = 0;
  while (got < want) {
    ssize_t r = pread(fd, buf.get() + got, want - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sys("read", errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
    if (got == size) break;
  }
  if (got == 0) return kEmpty;
  if (int d = parse_image(std::move(buf), got, expected_type, out)) {
    f.damage = d;
    return kInvalid;
  }
  return kLoaded;
}

std::vector<uint8_t> write(const Table& t) {
  const size_t esz = entry_size(t.type);
  std::vector<uint8_t> strings;
  std::map<std::string_view, uint32_t> at;
  auto str = [&](std::string_view s) {
    auto it = at.find(s);
    if (it != at.end()) return it->second;
    uint32_t off = static_cast<uint32_t>(strings.size());
    strings.insert(strings.end(), s.begin(), s.end());
    strings.push_back(0);
    at.emplace(s, off);
    return off;
  };
  Writer names(host_order()), addrs(host_order()), ents(host_order());
  auto name_list = [&](std::span<const CStr> v) {
    uint32_t off = static_cast<uint32_t>(names.size());
    for (CStr s : v) names.u32(str(s));
    return off;
  };
  auto addr_list = [&](std::span<const uint32_t> v) {
    uint32_t off = static_cast<uint32_t>(addrs.size());
    for (uint32_t a : v) addrs.u32(a);
    return off;
  };
  for (const Entry& e : t.entries) {
    if (t.type == kNodeGroups) {
      ents.u32(str(e.group_name));
      ents.u32(name_list(e.names()));
      ents.u32(e.seq_no);
      ents.u16(static_cast<uint16_t>(e.names().size()));
      ents.u16(e.flags);
      continue;
    }
    ents.u64(e.node_id);
    ents.u32(e.reserved);
    ents.u32(e.table_type ? e.table_type : t.type);
    ents.u16(e.node_number);
    ents.u16(e.node_status);
    ents.u16(e.node_flevel);
    ents.u16(0);
    if (t.type == kManagedNodes) {
      ents.u32(str(e.key_token));
      ents.u32(name_list(e.names()));
      ents.u32(addr_list(e.addrs()));
      ents.u32(e.seq_no);
      ents.u16(static_cast<uint16_t>(e.names().size()));
      ents.u16(static_cast<uint16_t>(e.addrs().size()));
      ents.u16(e.flags);
      ents.u16(0);
    } else if (t.type == kControlPoints) {
      ents.u32(str(e.key_token));
      ents.u32(str(e.names().empty() ? CStr() : e.names()[0]));
      ents.u32(addr_list(e.addrs()));
      ents.u32(e.seq_no);
      ents.u16(static_cast<uint16_t>(e.addrs().size()));
      ents.u16(e.flags);
    } else {
      ents.u32(name_list(e.names()));
      ents.u32(e.seq_no);
      ents.u16(static_cast<uint16_t>(e.names().size()));
      ents.u16(e.flags);
    }
  }
  (void)esz;
  const uint32_t eo = kHeaderSize, el = static_cast<uint32_t>(ents.size());
  const uint32_t no = eo + el, nl = static_cast<uint32_t>(names.size());
  const uint32_t ao = no + nl, al = static_cast<uint32_t>(addrs.size());
  const uint32_t so = ao + al, sl = static_cast<uint32_t>(strings.size());
  Writer f(host_order());
  const uint32_t total = so + sl;
  // One status byte per address written, whatever the table was read with.
  uint32_t status = t.type == kManagedNodes ? al / 4 : 0;
  const uint32_t head[16] = {total, 0, t.seq_no, t.type, t.word16, eo, el,
                             static_cast<uint32_t>(t.entries.size()), no, nl, t.word40, ao, al,
                             status, so, sl};
  for (uint32_t v : head) f.u32(v);
  std::vector<uint8_t> out = f.take();
  out.insert(out.end(), ents.data().begin(), ents.data().end());
  out.insert(out.end(), names.data().begin(), names.data().end());
  out.insert(out.end(), addrs.data().begin(), addrs.data().end());
  out.insert(out.end(), strings.begin(), strings.end());
  const uint32_t chk = check_word(out);
  std::memcpy(out.data() + 4, &chk, 4);
  return out;
}

int write_table_file(const std::string& path, const Table& t) {
  const std::vector<uint8_t> img = write(t);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_len = 1;
  int rc = 0;
  if (fcntl(fd, F_SETLKW, &lk) != 0) rc = errno;
  size_t done = 0;
  while (rc == 0 && done < img.size()) {
    ssize_t w = pwrite(fd, img.data() + done, img.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) rc = errno;
    else done += static_cast<size_t>(w);
  }
  if (rc == 0 && ftruncate(fd, static_cast<off_t>(img.size())) != 0) rc = errno;
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  close(fd);
  return rc;
}

uint32_t map_size(const Table& t) {
  uint32_t hi = 0;
  for (const Entry& e : t.entries) hi = e.node_number > hi ? e.node_number : hi;
  uint32_t n = static_cast<uint32_t>(t.entries.size());
  return (hi > n ? hi : n) + 1;
}

int number_nodes(Table& t) {
  if (t.type == kNodeGroups) return 0;
  if (t.entries.size() > 65535) return kNoFreeNumber;
  uint64_t taken[65536 / 64] = {};
  auto held = [&](uint32_t n) { return (taken[n / 64] >> (n % 64)) & 1; };
  auto take = [&](uint32_t n) { taken[n / 64] |= uint64_t{1} << (n % 64); };
  take(0);
  size_t unnumbered = 0;
  for (const Entry& e : t.entries) {
    if (e.node_number == 0) {
      if (t.type == kPeerNodes) return kNoNumber;
      ++unnumbered;
      continue;
    }
    if (held(e.node_number)) return kDupNumber;
    take(e.node_number);
  }
  // Each number is held once and there are at most 65535 entries: every entry without a
  // number finds a free one, so nothing below can fail half-way.
  uint32_t w = 0;
  for (size_t i = 0; unnumbered > 0; ++i) {
    Entry& e = t.entries[i];
    if (e.node_number) continue;
    --unnumbered;
    while (taken[w] == ~uint64_t{0}) ++w;
    const uint32_t n = w * 64 + static_cast<uint32_t>(std::countr_one(taken[w]));
    take(n);
    e.node_number = static_cast<uint16_t>(n);
  }
  return 0;
}

int find_node(const Table& t, uint64_t node_id) {
  for (size_t i = 0; i < t.entries.size(); ++i)
    if (t.entries[i].node_id == node_id) return static_cast<int>(i);
  return -1;
}

int check_local(const Table& t, uint64_t local_id, uint16_t local_number) {
  int found = -1;
  for (size_t i = 0; i < t.entries.size(); ++i) {
    if (t.entries[i].node_id != local_id) continue;
    if (found >= 0) return kBadLocal;
    found = static_cast<int>(i);
  }
  if (found < 0) return kBadLocal;
  if (local_number && t.entries[static_cast<size_t>(found)].node_number != local_number)
    return kLocalNumber;
  return 0;
}

bool suffix_ok(std::string_view s) {
  if (s.empty() || s.size() > kMaxSuffix || s == "." || s == "..") return false;
  for (unsigned char c : s)
    if (c <= ' ' || c == '/' || c >= 0x7f) return false;
  return true;
}

bool parse_hb_tuning(std::string_view text, uint32_t& first, uint32_t& second) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  auto num = [](std::string_view s, int base, uint32_t& v) {
    if (base == 0) {
      if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
      else if (s.size() > 1 && s[0] == '0') base = 8, s.remove_prefix(1);
      else base = 10;
    }
    if (s.empty()) return false;
    uint64_t acc = 0;
    for (char c : s) {
      int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      if (d >= base) return false;
      acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (acc > 0xffffffffull) return false;
    }
    v = static_cast<uint32_t>(acc);
    return true;
  };
  return num(text.substr(0, colon), 10, first) && num(text.substr(colon + 1), 0, second);
}

}  // namespace vn::di
