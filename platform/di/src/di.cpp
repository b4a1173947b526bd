// Reader and writer of the domain node table files.
#include "vn/di.h"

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

namespace {

struct Section {
  uint32_t off = 0, len = 0;
  std::span<const uint8_t> bytes;
};

// Every read below goes through a Reader over one section, so no offset from the file can
// reach outside it.
class Parser {
 public:
  Parser(const Section& names, const Section& addrs, const Section& strings)
      : names_(names), addrs_(addrs), strings_(strings) {}

  bool str(uint32_t off, std::string& out) const {
    Reader r(strings_.bytes, host_order());
    return r.seek(off) && !r.empty() && r.cstr(out);
  }
  bool name_list(uint32_t off, uint32_t count, std::vector<std::string>& out, int& damage) const {
    out.clear();
    if (count == 0) return true;
    Reader r(names_.bytes, host_order());
    if (!r.seek(off) || r.remaining() / 4 < count) return (damage = kBadList), false;
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t s = 0;
      r.u32(s);
      if (!str(s, out[i])) return (damage = kBadString), false;
    }
    return true;
  }
  bool addr_list(uint32_t off, uint32_t count, std::vector<uint32_t>& out, int& damage) const {
    out.clear();
    if (count == 0) return true;
    Reader r(addrs_.bytes, host_order());
    if (!r.seek(off) || r.remaining() / 4 < count) return (damage = kBadList), false;
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i) r.u32(out[i]);
    return true;
  }

 private:
  const Section &names_, &addrs_, &strings_;
};

int parse_entry(uint32_t type, Reader& e, const Parser& p, Entry& out) {
  int damage = 0;
  uint32_t key = 0, names = 0, addrs = 0;
  uint16_t n_names = 0, n_addrs = 0, skip16 = 0;
  if (type == kNodeGroups) {
    uint32_t group = 0;
    e.u32(group), e.u32(names), e.u32(out.seq_no), e.u16(n_names), e.u16(out.flags);
    if (!p.str(group, out.group_name)) return kBadString;
    if (!p.name_list(names, n_names, out.names, damage)) return damage;
    return 0;
  }
  e.u64(out.node_id), e.u32(out.reserved), e.u32(out.table_type);
  e.u16(out.node_number), e.u16(out.node_status), e.u16(out.node_flevel), e.u16(skip16);
  switch (type) {
    case kManagedNodes:
      e.u32(key), e.u32(names), e.u32(addrs), e.u32(out.seq_no);
      e.u16(n_names), e.u16(n_addrs), e.u16(out.flags);
      if (!p.str(key, out.key_token)) return kBadString;
      if (!p.name_list(names, n_names, out.names, damage)) return damage;
      if (!p.addr_list(addrs, n_addrs, out.addrs, damage)) return damage;
      return 0;
    case kControlPoints: {
      uint32_t name = 0;
      e.u32(key), e.u32(name), e.u32(addrs), e.u32(out.seq_no), e.u16(n_addrs), e.u16(out.flags);
      out.names.resize(1);
      if (!p.str(key, out.key_token) || !p.str(name, out.names[0])) return kBadString;
      if (!p.addr_list(addrs, n_addrs, out.addrs, damage)) return damage;
      return 0;
    }
    case kPeerNodes:
      e.u32(names), e.u32(out.seq_no), e.u16(n_names), e.u16(out.flags);
      if (!p.name_list(names, n_names, out.names, damage)) return damage;
      return 0;
  }
  return kBadType;
}

}  // namespace

uint32_t check_word(std::span<const uint8_t> file) {
  Reader r(file, host_order());
  uint32_t x = 0, w = 0;
  if (!r.u32(x) || !r.skip(4)) return x;
  while (r.u32(w)) x ^= w;
  return x;
}

int parse(std::span<const uint8_t> file, uint32_t expected_type, Table& out) {
  out = Table{};
  Reader h(file, host_order());
  uint32_t w[16] = {};
  if (file.size() > kMaxFileSize || !h.u32(w[0]) || w[0] != file.size()) return kBadSize;
  if (!h.u32(w[1]) || w[1] != check_word(file)) return kBadCheck;
  for (int i = 2; i < 16; ++i)
    if (!h.u32(w[i])) return i <= 3 ? kBadType : kBadSection;
  if (w[3] != expected_type || entry_size(w[3]) == 0) return kBadType;
  out.type = w[3];
  out.seq_no = w[2];
  out.word16 = w[4];
  out.word40 = w[10];
  auto section = [&](uint32_t off, uint32_t len, Section& s) {
    s.off = off, s.len = len;
    Reader r(file, host_order());
    return r.seek(off) && r.view(len, s.bytes);
  };
  Section ents, names, addrs, strings;
  if (!section(w[5], w[6], ents) || !section(w[8], w[9], names) || !section(w[11], w[12], addrs) ||
      !section(w[14], w[15], strings))
    return kBadSection;
  const uint32_t count = w[7];
  const size_t esz = entry_size(out.type);
  if (static_cast<uint64_t>(count) * esz != w[6]) return kBadCount;
  if (out.type == kManagedNodes) {
    if (w[13] > w[12] / 4) return kBadSection;  // one status byte per stored address at most
    out.addr_status_len = w[13];
  }
  Parser p(names, addrs, strings);
  Reader er(ents.bytes, host_order());
  out.entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    Reader e;
    er.sub(esz, e);
    if (int d = parse_entry(out.type, e, p, out.entries[i])) {
      out = Table{};
      return d;
    }
  }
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
  // (and the size word then refuses it).
  std::vector<uint8_t> buf(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sys("read", errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  if (got == 0) return kEmpty;
  if (int d = parse(buf, expected_type, out)) {
    f.damage = d;
    return kInvalid;
  }
  return kLoaded;
}

std::vector<uint8_t> write(const Table& t) {
  const size_t esz = entry_size(t.type);
  std::vector<uint8_t> strings;
  std::map<std::string, uint32_t> at;
  auto str = [&](const std::string& s) {
    auto it = at.find(s);
    if (it != at.end()) return it->second;
    uint32_t off = static_cast<uint32_t>(strings.size());
    strings.insert(strings.end(), s.begin(), s.end());
    strings.push_back(0);
    at.emplace(s, off);
    return off;
  };
  Writer names(host_order()), addrs(host_order()), ents(host_order());
  auto name_list = [&](const std::vector<std::string>& v) {
    uint32_t off = static_cast<uint32_t>(names.size());
    for (const auto& s : v) names.u32(str(s));
    return off;
  };
  auto addr_list = [&](const std::vector<uint32_t>& v) {
    uint32_t off = static_cast<uint32_t>(addrs.size());
    for (uint32_t a : v) addrs.u32(a);
    return off;
  };
  for (const Entry& e : t.entries) {
    if (t.type == kNodeGroups) {
      ents.u32(str(e.group_name));
      ents.u32(name_list(e.names));
      ents.u32(e.seq_no);
      ents.u16(static_cast<uint16_t>(e.names.size()));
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
      ents.u32(name_list(e.names));
      ents.u32(addr_list(e.addrs));
      ents.u32(e.seq_no);
      ents.u16(static_cast<uint16_t>(e.names.size()));
      ents.u16(static_cast<uint16_t>(e.addrs.size()));
      ents.u16(e.flags);
      ents.u16(0);
    } else if (t.type == kControlPoints) {
      ents.u32(str(e.key_token));
      ents.u32(str(e.names.empty() ? std::string() : e.names[0]));
      ents.u32(addr_list(e.addrs));
      ents.u32(e.seq_no);
      ents.u16(static_cast<uint16_t>(e.addrs.size()));
      ents.u16(e.flags);
    } else {
      ents.u32(name_list(e.names));
      ents.u32(e.seq_no);
      ents.u16(static_cast<uint16_t>(e.names.size()));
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
  std::vector<bool> taken(65536, false);
  for (const Entry& e : t.entries) {
    if (e.node_number == 0) {
      if (t.type == kPeerNodes) return kNoNumber;
      continue;
    }
    if (taken[e.node_number]) return kDupNumber;
    taken[e.node_number] = true;
  }
  std::vector<uint16_t> given;
  uint32_t next = 1;
  for (const Entry& e : t.entries) {
    if (e.node_number) continue;
    while (next <= 65535 && taken[next]) ++next;
    if (next > 65535) return kNoFreeNumber;
    taken[next] = true;
    given.push_back(static_cast<uint16_t>(next));
  }
  size_t k = 0;
  for (Entry& e : t.entries)
    if (!e.node_number) e.node_number = given[k++];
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
