// The builder, the machine-list reader and the validator of the topology service.
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "vn/bytes.h"
#include "vn/tpvs.h"

namespace vn::tpvs {

namespace {

// Lines of a text through the bounded reader: each without its newline, numbered from 1.
class Lines {
 public:
  // The reader refers to the caller's bytes through a pointer, so the text passed in has to
  // outlive this object.
  explicit Lines(std::string_view text)
      : r_(reinterpret_cast<const uint8_t*>(text.data()), text.size(), vn::host_order()) {}
  // A newline ends a line rather than starting a new one: "a\nb\n" gives "a" and "b" and then
  // false, with no empty third line. A last line without a newline still counts. A carriage return
  // stays in the line and makes an exact value check such as the domain id fail.
  bool next(std::string& line) {
    if (r_.empty()) return false;
    const void* nl = std::memchr(r_.current(), '\n', r_.remaining());
    size_t k = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - r_.current()) : r_.remaining();
    r_.str(k, line);
    // The newline is stepped over only if one was found; at the end of the text there is no byte
    // left to skip.
    if (nl) r_.skip(1);
    ++no_;
    return true;
  }
  int number() const { return no_; }

 private:
  vn::Reader r_;
  int no_ = 0;
};

// Blank-separated words of a line (tabs count as blanks).
std::vector<std::string_view> words(std::string_view s) {
  // The words are views into s. In read_topology they point into the line buffer, so they must be
  // used or copied before the next line is read.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    // Trailing blanks leave i equal to b at the end of the text; the test keeps an empty word from
    // being counted as a field.
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Printable means ASCII 0x20 to 0x7e, so tabs and UTF-8 bytes are refused. An empty value passes,
// which is why callers that need a value test for empty as well.
bool printable(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) return false;
  return true;
}

// The first word and the rest after one blank (values like NETWORK_NIM_PAR keep their blanks).
void split_key(std::string_view line, std::string_view& key, std::string_view& rest) {
  // Only a space separates here. A tab stays in the key, which then matches no known word, and a
  // second space becomes the first character of the rest. A line without a space is all key with
  // an empty rest.
  size_t sp = line.find(' ');
  key = line.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
}

struct Group {
  std::string name;
  int line = 0;
  // -1 means not given yet; read_topology refuses a stanza that still has it at the end, so build
  // never computes with it.
  long freq = -1, sens = -1;
  struct Adapter {
    std::string ip;
    int node;
    int votes;  // -1 when the line has no fifth field
    int line;
  };
  std::vector<Adapter> adapters;
};

class Faulting {
 public:
  Faulting(Fault& f, std::string file) : f_(f), file_(std::move(file)) {}
  bool at(int line, std::string why) {
    f_.file = file_;
    f_.line = line;
    f_.why = std::move(why);
    return false;
  }

 private:
  Fault& f_;
  std::string file_;
};

// Fills the two cluster names of c. An unknown key is a fault and not skipped, and so is a line
// holding only blanks, because its key is empty.
bool read_cluster(const Inputs& in, Conf& c, Fault& fault) {
  Faulting f(fault, in.cluster_name);
  Lines ls(in.cluster);
  std::string line;
  bool have_id = false, have_name = false, have_num = false;
  while (ls.next(line)) {
    if (line.empty()) continue;
    std::string_view key, rest;
    split_key(line, key, rest);
    if (key == "CLUSTER_NAME") {
      if (have_name) return f.at(ls.number(), "CLUSTER_NAME twice");
      if (rest.empty() || !printable(rest)) return f.at(ls.number(), "CLUSTER_NAME empty or not printable");
      c.cluster_label = std::string(rest);
      have_name = true;
    } else if (key == "CLUSTER_ID") {
      if (have_id) return f.at(ls.number(), "CLUSTER_ID twice");
      if (!valid_id(rest)) return f.at(ls.number(), "CLUSTER_ID is not a domain id");
      c.cluster_id = std::string(rest);
      have_id = true;
    } else if (key == "NODE_NUMBER") {
      if (have_num) return f.at(ls.number(), "NODE_NUMBER twice");
      // The number is checked for form but not kept; the nodes of the configuration come from the
      // ADAPTER lines.
      if (!parse_int(rest)) return f.at(ls.number(), "NODE_NUMBER is not a number");
      have_num = true;
    } else {
      return f.at(ls.number(), "unknown line");
    }
  }
  if (!have_id) return f.at(0, "no CLUSTER_ID");
  if (!have_name) return f.at(0, "no CLUSTER_NAME");
  return true;
}

// The base port goes out through its own parameter because Conf holds ports per link only; build
// adds the link's index to it.
bool read_tpvs(const Inputs& in, Conf& c, int& port, Fault& fault) {
  Faulting f(fault, in.tpvs_name);
  Lines ls(in.tpvs);
  std::string line;
  std::set<std::string, std::less<>> seen;
  while (ls.next(line)) {
    if (line.empty()) continue;
    std::string_view key, rest;
    split_key(line, key, rest);
    // Unknown words are turned away before the chain below, so its final else can only be
    // LOGFILELEN.
    if (key != "REALM" && key != "ENVIRONMENT" && key != "PORT" && key != "FIXED_PRI" && key != "PIN" &&
        key != "LOGFILELEN")
      return f.at(ls.number(), "unknown line");
    if (!seen.insert(std::string(key)).second) return f.at(ls.number(), std::string(key) + " twice");
    if (key == "REALM") {
      if (rest != "CLUSTER") return f.at(ls.number(), "REALM is not CLUSTER");
    } else if (key == "ENVIRONMENT") {
      if (rest != "cfgmgr") return f.at(ls.number(), "ENVIRONMENT is not cfgmgr");
    } else if (key == "PORT") {
      auto v = parse_int(rest);
      // Link k listens on PORT + k: every one of them must be a port.
      if (!v || *v < 1 || *v > 65535 - (kMaxLinks - 1)) return f.at(ls.number(), "PORT not in 1-65528");
      port = static_cast<int>(*v);
    } else if (key == "FIXED_PRI") {
      auto v = parse_int(rest);
      if (!v || *v < -1 || *v > 99) return f.at(ls.number(), "FIXED_PRI not in -1-99");
      // Only 0 turns real-time scheduling off. Both -1 and 1 to 99 turn it on, and the priority
      // itself is not carried further.
      c.sched_rr = *v != 0;
    } else if (key == "PIN") {
      bool none = false, some = false;
      for (auto w : words(rest)) {
        if (w == "NONE") none = true;
        else if (w == "TEXT" || w == "DATA" || w == "STACK") some = true;
        else if (w != "DEFAULT") return f.at(ls.number(), "PIN word " + std::string(w) + " unknown");
      }
      // NONE wins wherever it stands: "TEXT NONE" gives false. DEFAULT alone, or no word at all,
      // also gives false.
      c.pin = some && !none;
    } else {
      auto v = parse_int(rest);
      if (!v || (*v != -1 && (*v < 1 || *v > 10000000))) return f.at(ls.number(), "LOGFILELEN not -1 or 1-10000000");
      c.log_lines = *v == -1 ? kDefaultLogLines : static_cast<int>(*v);
    }
  }
  if (!seen.count("PORT")) return f.at(0, "no PORT");
  return true;
}

// Each NETWORK_NAME opens a stanza, and the lines after it belong to that stanza until the next
// one. The order of the groups matters: build numbers the links by it.
bool read_topology(const Inputs& in, std::vector<Group>& groups, Fault& fault) {
  Faulting f(fault, in.topology_name);
  Lines ls(in.topology);
  std::string line;
  std::set<std::string, std::less<>> keys;  // of the current stanza
  while (ls.next(line)) {
    if (line.empty()) continue;
    std::string_view key, rest;
    split_key(line, key, rest);
    if (key == "NETWORK_NAME") {
      if (rest.empty() || !printable(rest)) return f.at(ls.number(), "NETWORK_NAME empty or not printable");
      for (const auto& g : groups)
        if (g.name == rest) return f.at(ls.number(), "group " + std::string(rest) + " twice");
      groups.push_back({std::string(rest), ls.number(), -1, -1, {}});
      keys.clear();
      continue;
    }
    if (groups.empty()) return f.at(ls.number(), "line before the first NETWORK_NAME");
    // Taken afresh for each line, because adding a group may move the whole vector and leave an
    // older reference dangling.
    Group& g = groups.back();
    if (key == "ADAPTER") {
      auto w = words(rest);
      if (w.size() != 4 && w.size() != 5) return f.at(ls.number(), "ADAPTER needs 4 or 5 fields");
      if (!valid_ipv4(w[0])) return f.at(ls.number(), "ADAPTER address is not IPv4");
      auto node = parse_int(w[2]);
      if (!node || *node < 1 || *node > kMaxNode) return f.at(ls.number(), "ADAPTER node not in 1-2047");
      if (w[3] != g.name) return f.at(ls.number(), "ADAPTER of another group");
      // -1 keeps "no field" apart from an explicit 0 until build turns it into one vote.
      int votes = -1;
      if (w.size() == 5) {
        if (w[4] != "0" && w[4] != "1") return f.at(ls.number(), "ADAPTER quorum field not 0 or 1");
        votes = w[4] == "1";
      }
      // build stores one address for a node and link, so a second adapter of the same node in this
      // group would overwrite the first.
      for (const auto& a : g.adapters)
        if (a.node == *node) return f.at(ls.number(), "node " + std::to_string(*node) + " twice in the group");
      g.adapters.push_back({std::string(w[0]), static_cast<int>(*node), votes, ls.number()});
      continue;
    }
    if (key != "NETWORK_TYPE" && key != "NETWORK_FREQ" && key != "NETWORK_SENS" && key != "NETWORK_SRC_ROUTING" &&
        key != "NETWORK_BCAST" && key != "NETWORK_NIM_EXEC" && key != "NETWORK_NIM_PAR")
      return f.at(ls.number(), "unknown line");
    if (!keys.insert(std::string(key)).second) return f.at(ls.number(), std::string(key) + " twice");
    if (key == "NETWORK_FREQ" || key == "NETWORK_SENS") {
      std::string arg = std::string(key) + ":" + std::string(rest);
      // The limits are those of the validator's own words, so both agree. A result of 0 also means
      // that parse_int has a value for this text, which the dereference below relies on.
      if (validate(arg, nullptr) != 0)
        return f.at(ls.number(), key == "NETWORK_FREQ" ? "NETWORK_FREQ not in 1-30" : "NETWORK_SENS not in 2-30");
      (key == "NETWORK_FREQ" ? g.freq : g.sens) = *parse_int(rest);
    } else if (key == "NETWORK_SRC_ROUTING" || key == "NETWORK_BCAST") {
      if (!parse_int(rest)) return f.at(ls.number(), std::string(key) + " is not a number");
    } else if (key == "NETWORK_TYPE") {
      if (rest != "mixed") return f.at(ls.number(), "NETWORK_TYPE is not mixed");
    } else if (!printable(rest)) {
      return f.at(ls.number(), std::string(key) + " not printable");
    }
  }
  // This can be checked only after the last line, since the two keys may come anywhere in their
  // stanza. The fault names the stanza's NETWORK_NAME line, and groups without adapters are held
  // to it too.
  for (const auto& g : groups)
    if (g.freq < 0 || g.sens < 0) return f.at(g.line, "group " + g.name + " without NETWORK_FREQ or NETWORK_SENS");
  return true;
}

// The ": " written here and the " {" that open writes are the exact separators ListReader looks
// for; changing one side alone makes the machine list unreadable.
void put(std::string& o, int depth, std::string_view key, std::string_view value) {
  o.append(static_cast<size_t>(depth) * 4, ' ');
  o.append(key).append(": ").append(value).append("\n");
}
void put(std::string& o, int depth, std::string_view key, long value) { put(o, depth, key, std::to_string(value)); }
void open(std::string& o, int depth, std::string_view name) {
  o.append(static_cast<size_t>(depth) * 4, ' ');
  o.append(name).append(" {\n");
}
void close(std::string& o, int depth) {
  o.append(static_cast<size_t>(depth) * 4, ' ');
  o.append("}\n");
}

}  // namespace

std::string Fault::text() const {
  if (line > 0) return file + ": line " + std::to_string(line) + ": " + why;
  return file + ": " + why;
}

// Takes an optional minus and one to nine digits, nothing else: no plus sign, no blanks. Leading
// zeros are allowed but count towards the nine, so "007" is 7.
std::optional<long> parse_int(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  // The first test catches both "" and "-". Nine digits reach at most 999999999, which fits even a
  // 32-bit long, so the loop below cannot overflow.
  if (i == s.size() || s.size() - i > 9) return std::nullopt;
  long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

bool valid_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == b || i - b > 3) return false;
    // No leading zeros: "010" means octal to some readers and decimal to others.
    if (i - b > 1 && s[b] == '0') return false;
    int v = 0;
    for (size_t k = b; k < i; ++k) v = v * 10 + (s[k] - '0');
    if (v > 255) return false;
    if (++parts == 4) return i == s.size();
    if (i == s.size() || s[i] != '.') return false;
    ++i;
  }
}

bool valid_id(std::string_view s) {
  if (s.empty() || s.size() > 63 || s == "IW") return false;
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

int validate(std::string_view arg, int* prio_out) {
  if (arg == "PRIO") {
    int p = sched_get_priority_max(SCHED_RR);
    if (p < 0) return 1;
    if (prio_out) *prio_out = p;
    return 0;
  }
  size_t colon = arg.find(':');
  if (colon == std::string_view::npos) return 2;
  std::string_view word = arg.substr(0, colon);
  // Has no start value because each way past the chain below sets it; a new word must set it as
  // well.
  long lo;
  if (word == "NETWORK_SENS") lo = 2;
  else if (word == "NETWORK_FREQ") lo = 1;
  else return 2;
  std::string_view v = arg.substr(colon + 1);
  // Any run of digits is a number, however long: out of range rather than malformed.
  size_t d = v.size() > 0 && v[0] == '-' ? 1 : 0;
  // Nothing after the colon, or a lone minus, is malformed and gives 2.
  if (d == v.size()) return 2;
  for (size_t i = d; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return 2;
  auto n = parse_int(v);
  // parse_int gives nothing for more than nine digits, and that counts as out of range. So
  // "NETWORK_SENS:1" and "NETWORK_FREQ:12345678901" both give 1, "NETWORK_FREQ:1" gives 0 and
  // "NETWORK_FREQ:x" has already given 2.
  return n && *n >= lo && *n <= 30 ? 0 : 1;
}

// Reads the three texts in turn and stops at the first fault. Then it makes a link of each group
// with adapters, turns the times into corosync's and gathers the nodes across the links. The
// version is checked for form and does not enter the result.
std::optional<Conf> build(const Inputs& in, Fault& fault) {
  Conf c;
  int port = 0;
  if (!in.version.empty()) {
    if (!valid_ipv4(in.version)) {
      fault = {"-l", 0, "not four dotted numbers 0-255"};
      return std::nullopt;
    }
  }
  if (!read_cluster(in, c, fault) || !read_tpvs(in, c, port, fault)) return std::nullopt;
  std::vector<Group> groups;
  if (!read_topology(in, groups, fault)) return std::nullopt;
  Faulting f(fault, in.topology_name);
  // A group without adapters makes no link.
  std::vector<const Group*> used;
  for (const auto& g : groups) {
    if (g.adapters.empty()) continue;
    // Tested after the empty groups are passed over, so they do not count towards the eight. The
    // pointers collected here refer into groups, which must not grow from now on.
    if (used.size() == kMaxLinks) {
      f.at(g.line, "more than 8 groups with adapters");
      return std::nullopt;
    }
    used.push_back(&g);
  }
  if (used.empty()) {
    f.at(0, "no group with an adapter");
    return std::nullopt;
  }
  long max_sp = 0;
  for (const Group* g : used) max_sp = std::max(max_sp, g->sens * g->freq);
  // The slowest group sets the token for all, with 1000 ms as the floor, which is also the least
  // the machine list accepts. A largest product of 10 gives 10 * 1000 * 10 / 22 = 4545 ms. The
  // highest product, 30 * 30 = 900, gives 409090, well within an int.
  c.token = static_cast<int>(std::max(1000L, max_sp * 1000 * 10 / 22));
  for (size_t k = 0; k < used.size(); ++k) {
    // A faster group keeps its own time, but none goes beyond the token. With a token of 4545, a
    // group with product 2 gets t = 2000, so ping interval 500 and timeout 1000; the group with
    // product 10 is cut to 4545 and gets 1136 and 2272. The smallest possible t is 1000, so the
    // interval never becomes 0.
    long t = std::min(used[k]->sens * used[k]->freq * 1000, static_cast<long>(c.token));
    // The first group gets priority 8, the next 7 and so on. In passive mode corosync uses the
    // link with the highest number, so the order of the groups in the file is the order of
    // preference.
    c.links.push_back({8 - static_cast<int>(k), static_cast<int>(t / 4), static_cast<int>(t / 2), port + static_cast<int>(k)});
  }
  // Nodes: each with its address per link, the first group's address filling its gaps.
  std::map<int, std::vector<std::string>> addrs;
  std::map<int, std::pair<int, int>> votes;  // node -> (votes, line of the first)
  std::map<std::string, int> owner;
  for (size_t k = 0; k < used.size(); ++k) {
    for (const auto& a : used[k]->adapters) {
      auto o = owner.emplace(a.ip, a.node);
      // A node may use one address in several groups; only a second node with the same address is
      // a fault. emplace leaves the first owner in place, so the message can name both.
      if (!o.second && o.first->second != a.node) {
        f.at(a.line, "address " + a.ip + " on nodes " + std::to_string(o.first->second) + " and " + std::to_string(a.node));
        return std::nullopt;
      }
      auto& v = addrs[a.node];
      // Gives the node one slot for each link, empty where it has no adapter. Later calls have the
      // same size and leave stored addresses alone.
      v.resize(used.size());
      v[k] = a.ip;
      // A missing quorum field counts as 1 before the comparison: a node with no field in one
      // group and 1 in another agrees, while no field and 0 is a fault.
      int n = a.votes < 0 ? 1 : a.votes;
      auto q = votes.emplace(a.node, std::make_pair(n, a.line));
      if (!q.second && q.first->second.first != n) {
        f.at(a.line, "quorum field of node " + std::to_string(a.node) + " differs from line " +
                         std::to_string(q.first->second.second));
        return std::nullopt;
      }
    }
  }
  for (auto& [id, v] : addrs) {
    std::string first;
    for (const auto& a : v)
      if (!a.empty()) {
        first = a;
        break;
      }
    for (auto& a : v)
      if (a.empty()) a = first;
    c.nodes.push_back({id, votes[id].first, v});
  }
  return c;
}

// Without local the result can be read back by ListReader. The crypto entries, the logging section
// and state_dir, written with local, are entries and a section which that reader refuses.
std::string render(const Conf& c, const Local* local) {
  std::string o;
  o += local ? "# corosync.conf of this node, made by vntpvs from the machine list.\n"
             : "# Machine list of the topology service: corosync.conf without node-local sections.\n";
  o += "# CLUSTER_NAME " + c.cluster_label + "\n";
  o += "# LOGFILELEN " + std::to_string(c.log_lines) + "\n";
  o += std::string("# PIN ") + (c.pin ? "yes" : "no") + "\n";
  open(o, 0, "totem");
  put(o, 1, "version", 2);
  put(o, 1, "cluster_name", c.cluster_id);
  put(o, 1, "transport", "knet");
  put(o, 1, "token", c.token);
  // corosync lengthens the token by this much for each node beyond two; 0 keeps the token at the
  // computed value whatever the size of the domain.
  put(o, 1, "token_coefficient", 0);
  put(o, 1, "link_mode", "passive");
  if (local) {
    if (local->keyfile.empty()) {
      put(o, 1, "crypto_cipher", "none");
      put(o, 1, "crypto_hash", "none");
    } else {
      put(o, 1, "crypto_cipher", "aes256");
      put(o, 1, "crypto_hash", "sha256");
      put(o, 1, "keyfile", local->keyfile);
    }
  }
  for (size_t k = 0; k < c.links.size(); ++k) {
    const Link& l = c.links[k];
    open(o, 1, "interface");
    put(o, 2, "linknumber", static_cast<long>(k));
    put(o, 2, "knet_link_priority", l.priority);
    put(o, 2, "knet_ping_interval", l.ping_interval);
    put(o, 2, "knet_ping_timeout", l.ping_timeout);
    put(o, 2, "mcastport", l.port);
    close(o, 1);
  }
  close(o, 0);
  open(o, 0, "nodelist");
  for (const Node& n : c.nodes) {
    open(o, 1, "node");
    put(o, 2, "nodeid", n.id);
    // The name is made from the id, 12 giving "n12", and ListReader refuses any other.
    put(o, 2, "name", "n" + std::to_string(n.id));
    put(o, 2, "quorum_votes", n.votes);
    for (size_t k = 0; k < n.addrs.size(); ++k) put(o, 2, "ring" + std::to_string(k) + "_addr", n.addrs[k]);
    close(o, 1);
  }
  close(o, 0);
  open(o, 0, "quorum");
  put(o, 1, "provider", "corosync_votequorum");
  int quorum_nodes = 0;
  // Counts the nodes with a vote, not all nodes. Votes 1, 1, 0 give two_node, which lets one of
  // the two voters keep quorum alone; votes 1, 1, 1 do not. ListReader makes the same count and
  // refuses a list that disagrees.
  for (const Node& n : c.nodes) quorum_nodes += n.votes > 0;
  if (quorum_nodes == 2) put(o, 1, "two_node", 1);
  close(o, 0);
  if (local) {
    open(o, 0, "logging");
    put(o, 1, "to_stderr", "yes");
    put(o, 1, "to_logfile", "no");
    put(o, 1, "to_syslog", "no");
    put(o, 1, "timestamp", "hires");
    close(o, 0);
  }
  open(o, 0, "system");
  put(o, 1, "sched_rr", c.sched_rr ? "yes" : "no");
  if (local) put(o, 1, "state_dir", local->state_dir);
  close(o, 0);
  return o;
}

namespace {

// The machine list's grammar: sections "name {", entries "key: value", "}", comments.
class ListReader {
 public:
  ListReader(std::string_view text, const std::string& name, Fault& fault) : ls_(text), f_(fault, name) {}

  // Goes through the lines with path as the stack of open sections, filling c as it goes. Rules
  // that span sections, such as one address a link, wait until the last line is read. On false c
  // may be half filled.
  bool read(Conf& c) {
    std::string line;
    std::vector<std::string> path;
    std::set<std::string> seen_sections;
    std::set<std::string> keys;  // of the current leaf section
    // node and link point at the last element of their vectors in c. The vector grows only when a
    // new section of that kind opens, and the pointer is then set again.
    Node* node = nullptr;
    Link* link = nullptr;
    std::map<std::string, bool> have;  // totem keys, quorum keys, system keys
    bool label = false, loglines = false, pin = false;
    while (ls_.next(line)) {
      std::string_view s = trim(line);
      if (s.empty()) continue;
      if (s[0] == '#') {
        std::string_view key, rest;
        // Drops the "#" and one space if there is one, so "# PIN yes" and "#PIN yes" read alike.
        split_key(s.substr(1 + (s.size() > 1 && s[1] == ' ')), key, rest);
        // These comments carry values only outside all sections and only the first time. A
        // repeated one, or one inside a section, is skipped like any other comment.
        if (path.empty() && key == "CLUSTER_NAME" && !label) {
          if (rest.empty() || !printable(rest)) return f_.at(ls_.number(), "CLUSTER_NAME empty or not printable");
          c.cluster_label = std::string(rest);
          label = true;
        } else if (path.empty() && key == "LOGFILELEN" && !loglines) {
          // No -1 here, unlike the input file: build has already replaced it, and render writes
          // the actual count.
          auto v = parse_int(rest);
          if (!v || *v < 1 || *v > 10000000) return f_.at(ls_.number(), "LOGFILELEN not in 1-10000000");
          c.log_lines = static_cast<int>(*v);
          loglines = true;
        } else if (path.empty() && key == "PIN" && !pin) {
          if (rest != "yes" && rest != "no") return f_.at(ls_.number(), "PIN not yes or no");
          c.pin = rest == "yes";
          pin = true;
        }
        continue;
      }
      if (s == "}") {
        if (path.empty()) return f_.at(ls_.number(), "} without a section");
        if (path.back() == "interface") {
          if (!keys.count("knet_link_priority") || !keys.count("knet_ping_interval") ||
              !keys.count("knet_ping_timeout") || !keys.count("mcastport") || !keys.count("linknumber"))
            return f_.at(ls_.number(), "interface incomplete");
          link = nullptr;
        } else if (path.back() == "node") {
          // quorum_votes may be left out; the node then keeps the one vote it was created with.
          if (!keys.count("nodeid") || !keys.count("name") || node->addrs.empty())
            return f_.at(ls_.number(), "node incomplete");
          node = nullptr;
        }
        path.pop_back();
        keys.clear();
        continue;
      }
      if (s.size() > 2 && s.substr(s.size() - 2) == " {") {
        std::string sec(s.substr(0, s.size() - 2));
        std::string where = path.empty() ? "" : path.back();
        // Four sections stand at the top level, and only interface in totem and node in nodelist
        // may nest, so path never holds more than two names.
        bool ok = (path.empty() && (sec == "totem" || sec == "nodelist" || sec == "quorum" || sec == "system")) ||
                  (where == "totem" && sec == "interface" && path.size() == 1) ||
                  (where == "nodelist" && sec == "node" && path.size() == 1);
        if (!ok) return f_.at(ls_.number(), "section " + sec + " not expected here");
        if (path.empty() && !seen_sections.insert(sec).second) return f_.at(ls_.number(), "section " + sec + " twice");
        if (sec == "interface") {
          if (c.links.size() == kMaxLinks) return f_.at(ls_.number(), "more than 8 interfaces");
          c.links.push_back({});
          link = &c.links.back();
        } else if (sec == "node") {
          if (c.nodes.size() == kMaxNode) return f_.at(ls_.number(), "too many nodes");
          c.nodes.push_back({0, 1, {}});
          node = &c.nodes.back();
        }
        path.push_back(sec);
        keys.clear();
        continue;
      }
      // The line is already trimmed, so an entry with an empty value has lost the blank after its
      // colon and is refused here.
      size_t colon = s.find(": ");
      if (path.empty() || colon == std::string_view::npos) return f_.at(ls_.number(), "not a section, entry or comment");
      std::string key(s.substr(0, colon));
      std::string_view val = s.substr(colon + 2);
      if (path.back() == "nodelist") return f_.at(ls_.number(), "entry outside a node");
      if (!keys.insert(key).second) return f_.at(ls_.number(), key + " twice");
      if (!entry(path.back(), key, val, c, node, link, have)) return false;
    }
    if (!path.empty()) return f_.at(ls_.number(), "section " + path.back() + " not closed");
    // These names carry their section and come from have, because keys is emptied whenever a
    // section opens or closes.
    for (const char* k : {"totem.cluster_name", "totem.token", "system.sched_rr"})
      if (!have.count(k)) return f_.at(0, std::string("no ") + k);
    if (!label) return f_.at(0, "no CLUSTER_NAME");
    if (c.links.empty()) return f_.at(0, "no interface");
    if (c.nodes.empty()) return f_.at(0, "no node");
    std::set<int> ids;
    std::set<std::string> addrs;
    int quorum_nodes = 0;
    for (const Node& n : c.nodes) {
      if (n.addrs.size() != c.links.size()) return f_.at(0, "node " + std::to_string(n.id) + " has not one address a link");
      if (!ids.insert(n.id).second) return f_.at(0, "node " + std::to_string(n.id) + " twice");
      // A node repeats its address on links where a gap was filled. The set folds those repeats,
      // so a clash in addrs can only come from another node.
      std::set<std::string> own(n.addrs.begin(), n.addrs.end());
      for (const auto& a : own)
        if (!addrs.insert(a).second) return f_.at(0, "address " + a + " on two nodes");
      quorum_nodes += n.votes > 0;
    }
    if (!std::is_sorted(c.nodes.begin(), c.nodes.end(), [](const Node& a, const Node& b) { return a.id < b.id; }))
      return f_.at(0, "nodes not in ascending nodeid");
    // Works both ways: two_node with one or three voters is refused, and so is its absence with
    // exactly two.
    if (have.count("quorum.two_node") != (quorum_nodes == 2))
      return f_.at(0, "two_node does not match the quorum nodes");
    return true;
  }

 private:
  static std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
  }

  // Writes out only when the value is in range; otherwise the fault is set and out stays as it
  // was. Equal bounds demand one exact value.
  bool number(std::string_view v, long lo, long hi, long& out) {
    auto n = parse_int(v);
    if (!n || *n < lo || *n > hi) return f_.at(ls_.number(), "value " + std::string(v) + " not in " + std::to_string(lo) + "-" + std::to_string(hi));
    out = *n;
    return true;
  }

  bool fixed(std::string_view v, std::string_view want) {
    if (v != want) return f_.at(ls_.number(), "value " + std::string(v) + " is not " + std::string(want));
    return true;
  }

  // Sorts an entry by section and key, checks its value and stores what Conf keeps. A key that no
  // branch returns for falls through to the fault at the end, so a new entry in render needs a
  // branch here.
  bool entry(const std::string& sec, const std::string& key, std::string_view v, Conf& c, Node* node, Link* link,
             std::map<std::string, bool>& have) {
    long n = 0;
    if (sec == "totem") {
      have["totem." + key] = true;
      if (key == "version") return fixed(v, "2");
      if (key == "transport") return fixed(v, "knet");
      if (key == "token_coefficient") return fixed(v, "0");
      if (key == "link_mode") return fixed(v, "passive");
      if (key == "cluster_name") {
        if (!valid_id(v)) return f_.at(ls_.number(), "cluster_name is not a domain id");
        c.cluster_id = std::string(v);
        return true;
      }
      if (key == "token") {
        if (!number(v, 1000, 10000000, n)) return false;
        c.token = static_cast<int>(n);
        return true;
      }
    } else if (sec == "interface") {
      int k = static_cast<int>(c.links.size()) - 1;
      // The interface was added when its section opened, so its index is the only number accepted:
      // the third interface must say 2. That keeps positions in links equal to corosync's link
      // numbers.
      if (key == "linknumber") return number(v, k, k, n);
      // The comma and true matter: the assignment alone would yield the stored number, and a valid
      // priority of 0 would then end the read as false with no fault set.
      if (key == "knet_link_priority") return number(v, 0, 255, n) && ((link->priority = static_cast<int>(n)), true);
      if (key == "knet_ping_interval")
        return number(v, 1, 10000000, n) && ((link->ping_interval = static_cast<int>(n)), true);
      if (key == "knet_ping_timeout")
        return number(v, 1, 10000000, n) && ((link->ping_timeout = static_cast<int>(n)), true);
      if (key == "mcastport") return number(v, 1, 65535, n) && ((link->port = static_cast<int>(n)), true);
    } else if (sec == "node") {
      if (key == "nodeid") return number(v, 1, kMaxNode, n) && ((node->id = static_cast<int>(n)), true);
      if (key == "name") return fixed(v, "n" + std::to_string(node->id));
      if (key == "quorum_votes") return number(v, 0, 1, n) && ((node->votes = static_cast<int>(n)), true);
      // The next address expected follows from how many are stored: after ring0_addr only
      // ring1_addr is accepted. Gaps, repeats and a changed order all end in the fault below.
      std::string want = "ring" + std::to_string(node->addrs.size()) + "_addr";
      if (key == want) {
        if (!valid_ipv4(v)) return f_.at(ls_.number(), key + " is not IPv4");
        node->addrs.emplace_back(v);
        return true;
      }
    } else if (sec == "quorum") {
      have["quorum." + key] = true;
      if (key == "provider") return fixed(v, "corosync_votequorum");
      if (key == "two_node") return fixed(v, "1");
    } else if (sec == "system") {
      have["system." + key] = true;
      if (key == "sched_rr") {
        if (v != "yes" && v != "no") return f_.at(ls_.number(), "sched_rr not yes or no");
        c.sched_rr = v == "yes";
        return true;
      }
    }
    return f_.at(ls_.number(), "entry " + key + " not expected in " + sec);
  }

  Lines ls_;
  Faulting f_;
};

}  // namespace

// Returns nothing on a fault, so a half-filled configuration never reaches the caller.
std::optional<Conf> parse_machine_list(std::string_view text, const std::string& name, Fault& fault) {
  Conf c;
  c.log_lines = kDefaultLogLines;
  c.pin = false;
  ListReader r(text, name, fault);
  if (!r.read(c)) return std::nullopt;
  return c;
}

// Token, priorities, ping times, nodes and votes are left out because a reload takes them. The log
// length and memory lock are not compared either; those settings are vntpvs's own.
std::vector<std::string> needs_restart(const Conf& a, const Conf& b) {
  std::vector<std::string> out;
  if (a.cluster_id != b.cluster_id) out.push_back("cluster name");
  if (a.sched_rr != b.sched_rr) out.push_back("real-time scheduling");
  if (a.links.size() != b.links.size()) out.push_back("link count");
  // Compares the links both sides have and names the port once: moving 5000 and 5001 to 6000 and
  // 6001 gives a single "port". A changed link count is reported separately above.
  for (size_t k = 0; k < std::min(a.links.size(), b.links.size()); ++k)
    if (a.links[k].port != b.links[k].port) {
      out.push_back("port");
      break;
    }
  return out;
}

}  // namespace vn::tpvs
