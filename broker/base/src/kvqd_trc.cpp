// kvqd_trc: trace categories of the component "_VQD", start and run-time trace terms, the
// message trace file, one-time dumps and node status records. Main thread only; the
// security thread only reads the levels.
#define KVQD_SRC "kvqd_trc"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_domain.h"
#include "kvqd_err.h"
#include "kvqd_trc.h"
#include "kvqd_xcb.h"
#include "vn/root.h"

#define C(i, name, dflt) {i, name, dflt, 0}
// Row order matters: category_index() returns the position here, and that position indexes the
// level and file arrays.
const tr_category_description_t trace_categories[TRC_CATEGORY_COUNT] = {
    C(0, "init", 1),     C(1, "config", 1),  C(2, "insts", 0),    C(3, "kvqctrl", 1),
    C(4, "cci", 1),      C(5, "vqp", 1),     C(6, "obsv", 0),     C(7, "evgn", 1),
    C(8, "reg", 1),      C(9, "pci", 1),     C(10, "msgs", 0),    C(11, "query", 0),
    C(12, "gsi", 1),     C(13, "eval", 0),   C(14, "rdi", 0),     C(15, "sched", 0),
    C(16, "shm", 0),     C(17, "sec", 1),    C(18, "routg", 1),   C(19, "cmdproc", 0),
    C(20, "sami", 0),    C(21, "rstree", 0), C(22, "rcv", 0),     C(23, "sri", 0),
    C(24, "dcfg", 1),    C(25, "iolists", 0), C(26, "nodestat", 1),
};
#undef C

// Handed to the trace library at registration. This code only reads the levels; changes go through
// tr_set_trace_levels_1().
unsigned char trace_levels[TRC_CATEGORY_COUNT];
// Holds the levels asked for at start until trc_enable() can apply them.
unsigned char init_trace_levels[TRC_CATEGORY_COUNT];
tr_file_t trace_files[TRC_CATEGORY_COUNT];
// The first column is the name accepted in trace terms, the second the component name passed to
// the library. The first six rows must stay in front, as "vnsec" selects them by position.
other_trace_component_t other_trace_components[KVQD_OTHER_COMPONENTS] = {
    {"SEA", "_SEA", 0}, {"SEM", "_SEM", 0}, {"SEK", "_SEK", 0}, {"SEL", "_SEL", 0},
    {"SEI", "_SEI", 0}, {"SEU", "_SEU", 0}, {"SRA", "_SRA", 0},
};
int PRMtracelevel;
int trace_msg_fd = -1;
uint32_t msgtrace_seqno;

namespace {
const int kSecComponents = 6;  // the first six rows: "vnsec"

int category_index(const std::string &name) {
  for (int i = 0; i < TRC_CATEGORY_COUNT; ++i)
    if (name == trace_categories[i].category_name) return i;
  return -1;
}

other_trace_component_t *other_component(const std::string &name) {
  for (auto &c : other_trace_components)
    if (name == c.short_name) return &c;
  return nullptr;
}

std::string trace_path() { return vn::root_path(KVQD_TRACE_FILE); }

// PRM: the reliable-messaging library is not linked yet; its level is kept for it and for
// the status report.
void prm_apply(int level) { PRMtracelevel = level; }
}  // namespace

// Only records a start term such as "query=3"; nothing takes effect before trc_enable(). A term
// without a level means level 1. An unknown name, or a null term, returns -1.
int set_initial_trace_level(const char *term) {
  char copy[32];
  std::snprintf(copy, sizeof copy, "%s", term ? term : "");
  std::string name = copy;
  int level = 1;
  size_t eq = name.find('=');
  if (eq != std::string::npos) {
    long v = std::strtol(copy + eq + 1, nullptr, 10);
    // The levels are stored in unsigned char, where a larger number would wrap: "query=300" is
    // kept as 255 and "query=-2" as 0.
    level = v > 255 ? 255 : v < 0 ? 0 : static_cast<int>(v);
    name.resize(eq);
  }
  if (name == "all" || name == "all_but_msgs") {
    for (int i = 0; i < TRC_CATEGORY_COUNT; ++i) init_trace_levels[i] = static_cast<unsigned char>(level);
    // "all" leaves this category off; it has to be named in a term of its own, given after "all",
    // since terms act in the order they come.
    init_trace_levels[TRC_IOLISTS] = 0;
    if (name == "all_but_msgs") init_trace_levels[TRC_MSGS] = 0;
    return 0;
  }
  int cat = category_index(name);
  if (cat >= 0) {
    init_trace_levels[cat] = static_cast<unsigned char>(level);
    return 0;
  }
  if (name == "PRM") {
    PRMtracelevel = level;
    return 0;
  }
  if (name == "vnsec") {
    for (int i = 0; i < kSecComponents; ++i) other_trace_components[i].level = level;
    return 0;
  }
  if (other_trace_component_t *c = other_component(name)) {
    c->level = level;
    return 0;
  }
  return -1;
}

// Sets up the trace file, registers the component, maps the node status category to its own file
// and then applies the recorded levels. The first failing step is logged and ends the setup; the
// caller is not told.
void trc_enable(void) {
  std::string path = trace_path();
  int rc = tr_set_filename_1(path.c_str());
  // Each call is made only while the ones before it succeeded, so the one report below carries the
  // first error code.
  if (rc == 0) rc = tr_set_size_1(KVQD_TRACE_SIZE);
  if (rc == 0)
    rc = tr_ms_register_component_1(KVQD_TRC_COMP, trace_levels, trace_categories,
                                    TRC_CATEGORY_COUNT, trace_files);
  if (rc != 0) {
    log_trace_err(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, rc, path.c_str());
    return;
  }
  std::string nodestat = path + ".nodestat";
  rc = tr_set_file_size_1(nodestat.c_str(), KVQD_TRACE_SIZE);
  if (rc != 0) {
    log_trace_err(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, rc, nodestat.c_str());
    return;
  }
  // The map term is the component and category joined by a colon, which sends only the node status
  // records to the second file.
  std::string map = std::string(KVQD_TRC_COMP) + ":" + "nodestat";
  rc = tr_set_file_map_1(nodestat.c_str(), map.c_str());
  if (rc != 0) {
    log_trace_err(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, rc, map.c_str());
    return;
  }
  char lvl[96];
  // Every category is passed on, with its level if it has one, as in "_VQD:query=3", and otherwise
  // by name alone.
  for (int i = 0; i < TRC_CATEGORY_COUNT; ++i) {
    if (init_trace_levels[i])
      std::snprintf(lvl, sizeof lvl, "%s:%s=%d", KVQD_TRC_COMP,
                    trace_categories[i].category_name, init_trace_levels[i]);
    else
      std::snprintf(lvl, sizeof lvl, "%s:%s", KVQD_TRC_COMP, trace_categories[i].category_name);
    rc = tr_set_trace_levels_1(lvl);
    if (rc != 0) {
      log_trace_err(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, rc, lvl);
      return;
    }
  }
  for (const auto &c : other_trace_components) {
    // Level 0 here means that no start term named the component, so its level is left as it is.
    if (!c.level) continue;
    std::snprintf(lvl, sizeof lvl, "%s:*=%d", c.component, c.level);
    rc = tr_set_trace_levels_1(lvl);
    if (rc != 0) {
      log_trace_err(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, rc, lvl);
      return;
    }
  }
  // Looks at the live level, not the recorded one, so this has to come after the level terms have
  // been applied.
  if (trace_levels[TRC_MSGS]) open_trace_msg_file();
  prm_apply(PRMtracelevel);
}

// Returns 0 when the term named a dump, which has then been written, and -1 when it should be read
// as a level term. The match is exact, so "regs=1" is not a dump.
int check_onetime_trace(const char *term) {
  if (!std::strcmp(term, "regs")) dump_reg_events();
  else if (!std::strcmp(term, "ctbs")) dump_ctbs();
  else if (!std::strcmp(term, "olists")) dump_obsv_lists();
  else if (!std::strcmp(term, "dcfgs")) dump_cached_tables();
  else return -1;
  return 0;
}

// Run-time terms are tried in a fixed order: one-time dumps, PRM, the security and S components,
// and last the daemon's own categories. The result is 0 or a trace library code.
int trc_set_level(const char *term) {
  if (!term) return TR_EINVAL;
  if (check_onetime_trace(term) == 0) return 0;
  if (!std::strncmp(term, "PRM", 3)) {
    const char *eq = std::strchr(term, '=');
    // PRM without a level turns it off here, whereas the same start term sets level 1.
    prm_apply(eq ? std::atoi(eq + 1) : 0);
    return 0;
  }
  int rc;
  if (!std::strncmp(term, "vnsec", 5) || term[0] == 'S') {
    char copy[32];
    std::snprintf(copy, sizeof copy, "%s", term);
    char *eq = std::strchr(copy, '=');
    // The text is kept with its equals sign and must be taken before the copy is cut at that
    // place.
    std::string level = eq ? eq : "";
    if (eq) *eq = '\0';
    std::string lvl;
    // "SEA=3" becomes "_SEA:*=3". "vnsec=2" becomes one comma-separated term for the first six
    // rows, "_SEA:*=2,_SEM:*=2" and so on; SRA can only be set by its own name.
    if (copy[0] == 'S') {
      other_trace_component_t *c = other_component(copy);
      if (!c) return TR_ENOCOMP;
      lvl = std::string(c->component) + ":*" + level;
    } else {
      for (int i = 0; i < kSecComponents; ++i)
        lvl += std::string(i ? "," : "") + other_trace_components[i].component + ":*" + level;
    }
    return tr_set_trace_levels_1(lvl.c_str());
  }
  std::string t = term;
  if (t.size() > 224) t.resize(224);
  std::string name = t.substr(0, t.find('='));
  bool all = name == "all" || name == "all_but_msgs";
  // Replaces the name by the library's wildcard and keeps the level: "all_but_msgs=3" becomes
  // "*=3".
  if (all) t = std::string("*").append(t.substr(name.size()));
  std::string lvl = std::string(KVQD_TRC_COMP) + ":" + t;
  rc = tr_set_trace_levels_1(lvl.c_str());
  if (rc == 0 && all) {
    // The wildcard has just raised these categories too, so they are lowered again afterwards,
    // before the message level is looked at below.
    tr_set_trace_levels_1("_VQD:iolists=0");
    if (name == "all_but_msgs") tr_set_trace_levels_1("_VQD:msgs=0");
  }
  // Follows the level now in force rather than the term, so any term that changes "msgs", directly
  // or by wildcard, also opens or closes the file.
  if (!trace_levels[TRC_MSGS]) {
    if (trace_msg_fd >= 0) trc_suspend();
  } else {
    open_trace_msg_file();
  }
  return rc;
}

// Does nothing when the file is already open, so callers need not check first.
void open_trace_msg_file(void) {
  if (trace_msg_fd >= 0) return;
  std::string path = vn::root_path(KVQD_MSGTRACE_FILE);
  // Appending keeps the messages of earlier runs, and O_CLOEXEC keeps the descriptor out of
  // programs the daemon starts.
  trace_msg_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (trace_msg_fd >= 0) {
    trc_printf("Open msg trc file %s\n", path.c_str());
    return;
  }
  log_error_int_text(KVQD_2610_115_ER, KVQD_SRC, __LINE__, KVQD_LOG_KIND_ERROR, errno,
                     path.c_str());
  // Without a file the category is switched off, so that its level does not claim a trace that is
  // not being written.
  char lvl[64];
  std::snprintf(lvl, sizeof lvl, "%s:%s=%d", KVQD_TRC_COMP, "msgs", 0);
  int rc = tr_set_trace_levels_1(lvl);
  if (rc != 0) log_trace_err(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, rc, lvl);
}

// Closes the file but leaves the level alone, which is how trc_restore() knows whether to open it
// again.
void trc_suspend(void) {
  if (trace_msg_fd < 0) return;
  close(trace_msg_fd);
  trace_msg_fd = -1;
  trc_printf("Close msg trc file\n");
}

void trc_restore(void) {
  if (trace_levels[TRC_MSGS]) open_trace_msg_file();
}

// Writes one message as a header followed by its segments, without copying them together. It does
// nothing while the message file is closed.
void dump_msg_segments(uint32_t type, uint32_t xcb_flags, uint32_t peer_id,
                       const void *const *seg, const uint32_t *seg_len, int nseg) {
  if (trace_msg_fd < 0) return;
  // The same number goes into the component trace and into the header, so a record in one can be
  // matched with the message in the other.
  uint32_t seqno = ++msgtrace_seqno;
  tr_record_values_32_1(KVQD_TRC_COMP, 0x100, 2, seqno, type);
  uint64_t total = 0;
  for (int i = 0; i < nseg; ++i) total += seg_len[i];
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The length field counts the header as well: segments of 10, 20 and 5 bytes give KVQD_TMH_LEN +
  // 35.
  uint32_t hdr[8] = {KVQD_TMH_MAGIC, seqno, static_cast<uint32_t>(KVQD_TMH_LEN + total), type,
                     xcb_flags, peer_id, static_cast<uint32_t>(tv.tv_sec),
                     static_cast<uint32_t>(tv.tv_usec)};
  // Gathered writes of at most 1024 buffers; the header is the first buffer of the first.
  const int kMax = 1024;
  struct iovec iov[kMax];
  uint64_t written = 0;
  int next = 0;
  bool first = true;
  // Testing first makes a message with no segments still write its header. With 2000 segments the
  // first write takes the header and 1023 of them, the second the other 977.
  while (first || next < nseg) {
    int n = 0;
    size_t want = 0;
    if (first) {
      iov[n++] = {hdr, sizeof hdr};
      want += sizeof hdr;
      first = false;
    }
    while (n < kMax && next < nseg) {
      // The cast is needed because iovec has no const form; writev() only reads the buffers.
      iov[n++] = {const_cast<void *>(seg[next]), seg_len[next]};
      want += seg_len[next++];
    }
    ssize_t w = writev(trace_msg_fd, iov, n);
    if (w < 0 || static_cast<size_t>(w) != want) return;  // abandoned silently
    written += static_cast<uint64_t>(w);
  }
  KVQD_ASSERT(written == KVQD_TMH_LEN + total, written, total);
}

void dump_msg(const xmit_cb_t *x, uint32_t id) {
  if (trace_msg_fd < 0 || !x) return;
  std::vector<const void *> seg;
  std::vector<uint32_t> seg_len;
  // slots_used is an end index, not a count from first_slot: with first_slot 1 and slots_used 3,
  // slots 1 and 2 are written.
  for (uint32_t i = x->first_slot; i < x->slots_used; ++i) {
    seg.push_back(x->slots[i].buf);
    seg_len.push_back(x->slots[i].length);
  }
  dump_msg_segments(x->kind, x->flags, id, seg.data(), seg_len.data(), static_cast<int>(seg.size()));
}

// The records these dumps walk belong to later modules; with none of them present each dump
// says what it found.
void dump_reg_events(void) { trc_printf("dump_reg_events: no event registrations\n"); }
void dump_ctbs(void) { trc_printf("dump_ctbs: no command tracking blocks\n"); }
void dump_obsv_lists(void) { trc_printf("dump_obsv_lists: no observation control record\n"); }

void dump_cached_tables(void) {
  // A domain without a configuration table is skipped.
  for (int i = 0; i < 3; ++i)
    if (cluster_domain_info[i].config_table) dump_cached_table(cluster_domain_info[i].config_table);
}

void trc_node_status(uint64_t node_id, uint16_t status, uint32_t trace_point) {
  if (!trace_levels[TRC_NODESTAT]) return;
  // The record holds 32-bit values, so the node id is split, high half first: 0x0000000500000007
  // is recorded as 5 and 7, followed by the status.
  tr_ms_record_values_32_1(KVQD_TRC_COMP, trace_files[TRC_NODESTAT], trace_point, 3,
                           static_cast<uint32_t>(node_id >> 32),
                           static_cast<uint32_t>(node_id), static_cast<uint32_t>(status));
}

// While this is null, dump_cached_table() prints only the table's address; a module that knows the
// layout can set it to print the contents.
void (*dump_cached_table_hook)(const void *table) = nullptr;

void dump_cached_table(const void *table) {
  if (dump_cached_table_hook) {
    dump_cached_table_hook(table);
    return;
  }
  trc_printf("Configuration Table Anchor: table = %p\n", table);
}

// ---- gathered value records ----------------------------------------------------------------

namespace {
// Gatherers form a stack linked through outer_, with this pointer at its top.
trc_gather_base *g_gathers = nullptr;  // the innermost gatherer under way
}

// Construction pushes and destruction pops, so gatherers must end in the reverse order of their
// creation, as local objects do.
trc_gather_base::trc_gather_base() : outer_(g_gathers) { g_gathers = this; }
trc_gather_base::~trc_gather_base() { g_gathers = outer_; }

void trc_flush_gathered(void) {
  // The outermost first: its entries are the older ones.
  trc_gather_base *inner[64];
  unsigned n = 0;
  // Collects from the innermost outwards, then flushes backwards: with B begun inside A, the array
  // holds B, A, and A is flushed first. The array limits this to the 64 innermost gatherers.
  for (trc_gather_base *g = g_gathers; g && n < 64; g = g->outer_) inner[n++] = g;
  while (n) inner[--n]->flush();
}
