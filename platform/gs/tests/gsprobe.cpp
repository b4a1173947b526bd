// gsprobe: a libgp_vs client the multi-node tests drive line by line on standard input; it
// prints every callback and result on standard output, one line each.
//   setup [RESP_TYPE INTERVAL LIMIT]     connect (answers "rc setup N")
//   join G INST [merge M] [dv D] [tl T]  join with the broker's settings {0,44,0,3,2,1,3,M,T,T}
//   policy G approve|reject|silent|cont N [msg TEXT]   how the n-phase callback votes
//   vote G V [msg TEXT] [state TEXT]     vote now
//   send G PHASES LIMIT TEXT             provider message
//   state G PHASES LIMIT TEXT            state-value change
//   goodbye G | sub G CONTROL | unsub G | members G | quit | sleep MS
//   dump                                 gsd's debug dump of every group ("dump| " lines)
//   dissolve [INCARNATION]               dissolveDomain of the last merge event's own side (or
//                                        of the incarnation given, hex)
//   version                              the domain's active code version
// Domain-control events print as "domain type=T version=V own=NODE/INC/SIZE other=NODE/INC/SIZE".
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "vn/gp_vs.h"
#include "vn/gscl.h"

namespace {

// How nphase_cb votes for one group. The defaults approve with no message, and a "policy" command
// replaces the whole record, so an option it leaves out falls back to its default.
struct Policy {
  std::string mode = "approve";
  // Read in "cont" mode only: the last phase that gets a continue vote.
  int cont = 0;
  std::string msg;
  // Passed along with each automatic vote; "policy G approve dv N" changes it.
  uint32_t dv = GP_VS_NULL_VOTE;
};
// Group name to token for the commands; names below is the way back for the callbacks. Join and
// sub fill both on success, and goodbye and unsub remove nothing, so a late callback still finds
// its group's name.
std::map<std::string, int> tokens;
std::map<int, std::string> names;
std::map<std::string, Policy> policies;
// Stays -1 until gp_vs_setup fills it and goes back to -1 when the connection closes; main polls
// and dispatches only while it is not negative.
int fd = -1;

// Two digits per byte, so the bytes 0a ff give "0aff". No bytes give "-", which keeps a field from
// being blank in the printed line.
std::string hex(const void* p, uint32_t n) {
  std::string s;
  char b[3];
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(p)[i]);
    s += b;
  }
  return s.empty() ? "-" : s;
}

// Providers as node.instance, such as "1.16,2.17", or "-" for an empty list.
std::string ids(const gp_vs_membership_t& m) {
  std::string s;
  for (uint32_t i = 0; i < m.gs_count; ++i) {
    if (i) s += ",";
    s += std::to_string(m.gs_providers[i].gs_node_number) + "." + std::to_string(m.gs_providers[i].gs_instance_number);
  }
  return s.empty() ? "-" : s;
}

// The one printer behind the n-phase, approved, merge and rejected callbacks, so their lines
// differ only in the first word. A token not in names prints as an empty name, and the lookup adds
// an empty entry for it.
void print_proposal(const char* what, const gp_vs_n_phase_notification_t* n) {
  const gp_vs_proposal_t& p = n->gs_proposal;
  std::string reasons;
  for (uint32_t i = 0; i < p.gs_leave_code_count; ++i) reasons.append(i ? "," : "").append(std::to_string(p.gs_leave_codes[i]));
  // The message is bytes with a length and need not end in a zero, so the string is built from
  // both. The %s below still prints only up to a zero byte inside it.
  std::string msg = p.gs_provider_message.gs_length
                        ? std::string(static_cast<const char*>(p.gs_provider_message.gs_message), p.gs_provider_message.gs_length)
                        : "-";
  // The proposer is packed with the node in the high 16 bits and the instance in the low 16:
  // 0x00020010 prints as "2.16". All bits set prints as "gs".
  std::string by = p.gs_proposed_by == 0xffffffffu ? "gs"
                                                   : std::to_string(p.gs_proposed_by >> 16) + "." +
                                                         std::to_string(p.gs_proposed_by & 0xffff);
  std::printf("%s %s type=%u num=%u phase=%u summary=%u changed=%u by=%s cur=%s changing=%s reasons=%s msg=%s "
              "state=%s pstate=%s\n",
              what, names[n->gs_header.gs_token].c_str(), p.gs_protocol_type, p.gs_protocol_number, p.gs_phase_number,
              n->gs_summary_code, p.gs_changed_items, by.c_str(), ids(p.gs_current_providers).c_str(),
              ids(p.gs_changing_providers).c_str(), reasons.empty() ? "-" : reasons.c_str(), msg.c_str(),
              hex(p.gs_current_state_value.gs_state, p.gs_current_state_value.gs_length).c_str(),
              hex(p.gs_proposed_state_value.gs_state, p.gs_proposed_state_value.gs_length).c_str());
  // Standard output is fully buffered on a pipe; without the flush a driver waiting for this line
  // would not see it yet.
  std::fflush(stdout);
}

// Prints the proposal first and then votes from inside the callback, so the "nphase" line comes
// before its "rc autovote" line.
void nphase_cb(const gp_vs_n_phase_notification_t* n) {
  print_proposal("nphase", n);
  const std::string& g = names[n->gs_header.gs_token];
  // The lookup creates a default Policy for a group that has had no policy command, so such a
  // group approves.
  Policy& pol = policies[g];
  // No vote is cast here, which leaves the phase to a later "vote" command.
  if (pol.mode == "silent") return;
  uint32_t v = pol.mode == "reject" ? GP_VS_VOTE_REJECT : GP_VS_VOTE_APPROVE;
  // Points into the stored policy without copying; pol is a reference into the map, so the bytes
  // outlive the vote call.
  gp_vs_provider_message_t m{static_cast<uint32_t>(pol.msg.size()), pol.msg.data()};
  bool with_msg = !pol.msg.empty();
  // With cont 2, phases 1 and 2 vote continue and phase 3 falls through to approve.
  if (pol.mode == "cont" && static_cast<int>(n->gs_proposal.gs_phase_number) <= pol.cont) v = GP_VS_VOTE_CONTINUE;
  int rc = gp_vs_vote(n->gs_header.gs_token, v, nullptr, with_msg ? &m : nullptr, pol.dv);
  std::printf("rc autovote %d\n", rc);
  std::fflush(stdout);
}
void approved_cb(const gp_vs_approved_notification_t* n) { print_proposal("approved", n); }
void merge_cb(const gp_vs_merge_notification_t* n) { print_proposal("merge", n); }
void rejected_cb(const gp_vs_rejected_notification_t* n) { print_proposal("rejected", n); }
void announce_cb(const gp_vs_announcement_notification_t* n) {
  std::printf("announce %s summary=%u providers=%s\n", names[n->gs_header.gs_token].c_str(), n->gs_summary_code,
              ids(n->gs_providers).c_str());
  std::fflush(stdout);
}
void error_cb(const gp_vs_delayed_error_notification_t* n) {
  std::printf("error %s req=%u rc=%u\n", names[n->gs_header.gs_token].c_str(), n->gs_request_type, n->gs_return_code);
  std::fflush(stdout);
}
std::string addrs(const gp_vs_adapter_ip_membership_t& m) {
  std::string s;
  for (uint32_t i = 0; i < m.gs_count; ++i) {
    const uint8_t* b = m.gs_addresses[i].gs_bytes;
    s += std::string(i ? "," : "").append(std::to_string(b[0])) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
  }
  return s.empty() ? "-" : s;
}

void sub_cb(const gp_vs_subscription_notification_t* n) {
  std::printf("sub %s type=%u full=%s changing=%s addrs=%s caddrs=%s state=%s\n", names[n->gs_header.gs_token].c_str(),
              n->gs_subscription_type, ids(n->gs_full_membership).c_str(), ids(n->gs_changing_membership).c_str(),
              addrs(n->gs_full_adapter_membership).c_str(), addrs(n->gs_changing_adapter_membership).c_str(),
              hex(n->gs_state_value.gs_state, n->gs_state_value.gs_length).c_str());
  std::fflush(stdout);
}
// Answers without printing, so these notifications leave no line in the output.
int resp_cb(const gp_vs_responsiveness_notification_t*) { return 1; }

// The domain's own side from the latest event of type 2; other events leave it alone. It is all
// zero until the first one, and "dissolve" starts from it.
gp_vs_domain_spec_t last_own{};
void domain_cb(const gp_vs_domain_control_notification_t* n) {
  if (n->gs_domain_control_type == 2) last_own = n->gs_own;
  std::printf("domain type=%u version=%08x own=%u/%016llx/%u other=%u/%016llx/%u\n", n->gs_domain_control_type,
              n->gs_active_version,
              n->gs_own.gs_node_number, static_cast<unsigned long long>(n->gs_own.gs_instance), n->gs_own.gs_size,
              n->gs_other.gs_node_number, static_cast<unsigned long long>(n->gs_other.gs_instance),
              n->gs_other.gs_size);
  std::fflush(stdout);
}

// Runs one input line. Each command but quit ends in the common "rc CMD N" line at the bottom,
// after any lines of its own, so a driver can read up to that line. Numbers missing at the end of
// a line keep the defaults set before the read.
void command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, g;
  in >> cmd;
  int rc = 0;
  if (cmd == "setup") {
    // Stays all zero unless all three numbers are given.
    gp_vs_responsiveness_t r{0, 0, 0};
    uint32_t t = 0, i = 0, l = 0;
    if (in >> t >> i >> l) r = {t, i, static_cast<uint16_t>(l)};
    // Tries for about ten seconds (100 times 100 ms) while the connection cannot be made; any
    // other result, good or bad, ends the loop at once.
    for (int k = 0; k < 100; ++k) {
      rc = gp_vs_setup(20, 8, &fd, 0, &r, 0, resp_cb, error_cb, nullptr, domain_cb);
      if (rc != GP_VS_CONNECT_FAILED && rc != GP_VS_SOCK_INIT_FAILED) break;
      usleep(100000);
    }
  } else if (cmd == "join") {
    int inst = 0;
    in >> g >> inst;
    uint32_t merge = 3, dv = 3, tl = 60;
    std::string k;
    // Options are keyword and value pairs in any order, as in "join g 16 dv 1 tl 30". An unknown
    // word is skipped.
    while (in >> k) {
      if (k == "merge") in >> merge;
      else if (k == "dv") in >> dv;
      else if (k == "tl") in >> tl;
    }
    // The library keeps the name and the attributes for the group's life: held to the end (a
    // deque moves no name already handed out).
    static auto& keep = *new std::deque<std::string>;
    // Both containers are allocated and never destroyed, so std::exit does not free what the
    // library still points to. This one holds pointers, so its growth moves no attributes.
    static auto& attrs = *new std::vector<gp_vs_group_attributes_t*>;
    keep.push_back(g);
    // The second time limit is half the first: tl 60 gives 60 and 30. Both are cut to 16 bits.
    gp_vs_group_attributes_t* a = new gp_vs_group_attributes_t{0, 44, 0, 3, 2, 1, dv, merge,
                                                                static_cast<uint16_t>(tl), static_cast<uint16_t>(tl / 2),
                                                                keep.back().c_str(), nullptr};
    attrs.push_back(a);
    gp_vs_join_request_t rq{a, static_cast<uint16_t>(inst), keep.back().c_str(), nphase_cb, approved_cb, rejected_cb,
                            announce_cb, merge_cb};
    int tok = -1;
    rc = gp_vs_join(&tok, &rq);
    // Only a successful join is recorded; a failed one leaves an earlier token of the same group
    // in place.
    if (rc == 0) tokens[g] = tok, names[tok] = g;
  } else if (cmd == "policy") {
    in >> g;
    // Starts from the defaults rather than from the group's present policy.
    Policy p;
    in >> p.mode;
    if (p.mode == "cont") in >> p.cont;
    std::string k;
    while (in >> k) {
      if (k == "msg") in >> p.msg;
      else if (k == "dv") in >> p.dv;
    }
    policies[g] = p;
  } else if (cmd == "vote") {
    uint32_t v = 0;
    in >> g >> v;
    std::string k, msg, st;
    while (in >> k) {
      if (k == "msg") in >> msg;
      else if (k == "state") in >> st;
    }
    // Both records point into the local strings, which live until the call returns. An empty
    // string is passed as a null pointer, meaning no message or no state value.
    gp_vs_provider_message_t m{static_cast<uint32_t>(msg.size()), msg.data()};
    gp_vs_state_value_t s{static_cast<uint32_t>(st.size()), st.data()};
    // The count test matters: tokens[g] alone would add an unknown group with token 0, and the
    // call would go to whatever holds that token. Unknown groups pass -1 instead, and the
    // library's answer is printed.
    rc = gp_vs_vote(tokens.count(g) ? tokens[g] : -1, v, st.empty() ? nullptr : &s, msg.empty() ? nullptr : &m, 0);
  } else if (cmd == "send" || cmd == "state") {
    uint32_t ph = 0, lim = 0;
    // One word only, since the read stops at a blank.
    std::string text;
    in >> g >> ph >> lim >> text;
    int tok = tokens.count(g) ? tokens[g] : -1;
    if (cmd == "send") {
      gp_vs_proposal_info_t info{ph, lim, {static_cast<uint32_t>(text.size()), text.data()}};
      rc = gp_vs_send_message(tok, &info);
    } else {
      gp_vs_state_change_request_t sc{ph, lim, static_cast<uint32_t>(text.size()), text.data()};
      rc = gp_vs_change_state_value(tok, &sc);
    }
  } else if (cmd == "goodbye") {
    in >> g;
    rc = gp_vs_goodbye(tokens.count(g) ? tokens[g] : -1);
  } else if (cmd == "sub") {
    uint32_t control = 0;
    in >> g >> control;
    int tok = -1;
    rc = gp_vs_subscribe(&tok, g.c_str(), control, sub_cb);
    // Shares the maps with join: after "join G" and "sub G" the name G stands for the
    // subscription's token, while callbacks on the join's token still print G.
    if (rc == 0) tokens[g] = tok, names[tok] = g;
  } else if (cmd == "unsub") {
    in >> g;
    rc = gp_vs_unsubscribe(tokens.count(g) ? tokens[g] : -1);
  } else if (cmd == "members") {
    in >> g;
    gp_vs_provider_t list[64];
    // Goes in as the room in list and is used afterwards as the number of providers.
    uint32_t n = 64;
    rc = gp_vs_get_membership(tokens.count(g) ? tokens[g] : -1, list, &n);
    // A failed call counts as no members and prints "-".
    gp_vs_membership_t m{rc ? 0 : n, list};
    std::printf("members %s %s\n", g.c_str(), ids(m).c_str());
  } else if (cmd == "dump") {
    // Goes through the client's own request rather than a gp_vs_ call. The prefix on each line
    // keeps the dump text apart from the result lines.
    vn::gs::Request q;
    q.type = vn::gs::kDump;
    vn::gs::Reply r;
    rc = vn::gs::Client::get().request(q, r);
    std::istringstream lines(r.text);
    for (std::string l; std::getline(lines, l);) std::printf("dump| %s\n", l.c_str());
  } else if (cmd == "dissolve") {
    // A copy, so an incarnation given on the line replaces only that field and last_own keeps its
    // value.
    gp_vs_domain_spec_t spec = last_own;
    std::string inc;
    // Base 16, with or without a leading 0x; text that is no number gives 0.
    if (in >> inc) spec.gs_instance = std::strtoull(inc.c_str(), nullptr, 16);
    vorn_gscl_V3::GSController ctl(0x30014);
    rc = ctl.dissolveDomain(spec);
  } else if (cmd == "version") {
    gp_vs_vorn_version_t v{};
    rc = gp_vs_get_vorn_active_version(&v);
    std::printf("version %08x %u.%u.%u.%u\n", v.gs_vrmf, v.gs_version, v.gs_release, v.gs_modification, v.gs_fix);
  } else if (cmd == "sleep") {
    int ms = 0;
    in >> ms;
    // The probe has one thread, so nothing is dispatched during the sleep and callbacks wait until
    // it ends.
    usleep(ms * 1000);
  } else if (cmd == "quit") {
    gp_vs_quit();
    std::printf("rc quit 0\n");
    std::fflush(stdout);
    // Control does not come back to the common result line, which is why quit prints its own
    // above.
    std::exit(0);
  } else {
    rc = -1;
  }
  std::printf("rc %s %d\n", cmd.c_str(), rc);
  std::fflush(stdout);
}

}  // namespace

// A single loop serves both the library and standard input. Library events are dispatched before
// the commands that arrived in the same round, and callbacks and commands share the globals
// without locks.
int main() {
  std::string buf;
  while (true) {
    pollfd p[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    // Before setup only standard input is polled. The 200 ms limit also brings a dispatch when
    // neither descriptor has anything to report.
    int n = poll(p, fd >= 0 ? 2 : 1, 200);
    if (n < 0) continue;
    if (fd >= 0 && (p[1].revents || n == 0)) {
      if (gp_vs_dispatch(GP_VS_NON_BLOCKING) == GP_VS_CONNECTION_CLOSED) {
        std::printf("closed\n");
        std::fflush(stdout);
        // Takes the dead descriptor out of the poll; a later "setup" can connect again.
        fd = -1;
      }
    }
    if (p[0].revents) {
      char b[4096];
      ssize_t k = read(0, b, sizeof b);
      // End of input or a read error ends the probe without gp_vs_quit.
      if (k <= 0) return 0;
      buf.append(b, static_cast<size_t>(k));
      size_t at;
      // One read may hold several lines or part of one: "a\nb\nc" runs a and b and keeps "c" until
      // its newline arrives.
      while ((at = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, at);
        buf.erase(0, at + 1);
        if (!line.empty()) command(line);
      }
    }
  }
}
