// The topology service's configuration: the three input files the domain daemon writes
// ("cluster.info", "tpvs.info", "topology.info"), the machine list vntpvs builds from them (a
// corosync.conf without node-local sections) and the full corosync.conf the daemon runs
// corosync with. Everything read here comes from outside: each reader is bounded and exact,
// and a fault names its file and line.
#ifndef VN_TPVS_H
#define VN_TPVS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::tpvs {

inline constexpr int kMaxLinks = 8;      // knet links of one corosync
inline constexpr int kMaxNode = 2047;    // domain node numbers
inline constexpr int kDefaultLogLines = 5000;
inline constexpr size_t kMaxInput = 4u << 20;  // any one input file or machine list

// A reader's fault: file (as named on the command line), line (0: the file as a whole) and why.
struct Fault {
  std::string file;
  int line = 0;
  std::string why;
  std::string text() const;  // "FILE: line N: WHY" (or "FILE: WHY")
};

// One corosync node of the machine list.
struct Node {
  int id = 0;                      // corosync nodeid = domain node number
  int votes = 1;                   // quorum_votes
  std::vector<std::string> addrs;  // ring<k>_addr, one a link
  bool operator==(const Node&) const = default;
};

// One knet link (one communication group).
struct Link {
  int priority = 8;       // knet_link_priority
  int ping_interval = 0;  // ms
  int ping_timeout = 0;   // ms
  int port = 0;           // mcastport
  bool operator==(const Link&) const = default;
};

// What the machine list says. Fields marked "ours" travel as comments that corosync skips.
struct Conf {
  std::string cluster_id;     // totem.cluster_name
  std::string cluster_label;  // ours: the domain name
  int token = 1000;
  std::vector<Link> links;
  std::vector<Node> nodes;    // ascending nodeid
  bool sched_rr = true;
  int log_lines = kDefaultLogLines;  // ours: lines of vntpvs.log before it is rotated
  bool pin = false;                  // ours: vntpvs locks its memory
  bool operator==(const Conf&) const = default;
};

// The node-local part the daemon adds.
struct Local {
  std::string state_dir;
  std::string keyfile;  // empty: crypto none
};

// The three input files' contents (already read) and the names used in faults. Returns the
// configuration or nothing with `fault` set. `version` is "-l"'s value or empty.
struct Inputs {
  std::string tpvs_name, tpvs;
  std::string cluster_name, cluster;
  std::string topology_name, topology;
  std::string version;
};
std::optional<Conf> build(const Inputs& in, Fault& fault);

// The machine list (no local) or the full corosync.conf (with local).
std::string render(const Conf& c, const Local* local = nullptr);

// Reads a machine list back: the form render writes without local sections (entries of a
// section in any order but a node's nodeid first and its ring addresses in link order; blank
// lines and other comments skipped).
std::optional<Conf> parse_machine_list(std::string_view text, const std::string& name, Fault& fault);

// The validator's "-V" word: 0 valid, 1 out of range, 2 not a word it knows or not a number.
// For "PRIO", *prio_out receives the value to print.
int validate(std::string_view arg, int* prio_out);

// Number checks shared by the readers and the validator.
std::optional<long> parse_int(std::string_view s);
bool valid_ipv4(std::string_view s);
bool valid_id(std::string_view s);  // a domain id: 1-63 of [A-Za-z0-9_], not "IW"

// What a changed configuration needs that corosync cannot take at run time, named for the
// long status; empty when a reload takes everything.
std::vector<std::string> needs_restart(const Conf& running, const Conf& next);

}  // namespace vn::tpvs

#endif
