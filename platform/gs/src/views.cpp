/*
 * Turns a decoded Note into the C structures handed to callbacks, and turns C calls into Requests
 * sent through Client. A view unpacks provider and address lists into its own vectors and borrows
 * state values, messages and leave codes from the Note, so the Note must outlive the view. The
 * requests that take a token share one path: check the connection, copy what they need out of the
 * token's target, fill a Request and send it. The protocol number and phase held in the target are
 * what a vote is sent with.
 */
#include "views.h"

#include <cstring>

#include "client.h"

namespace vn::gs {
namespace {

std::vector<gp_vs_provider_t> providers(const std::vector<uint32_t>& v) {
  std::vector<gp_vs_provider_t> out;
  out.reserve(v.size());
  for (uint32_t x : v) out.push_back(gp_vs_provider_from_u32(x));
  return out;
}

// Each address goes into the first four bytes, high byte first, and the remaining bytes are zero:
// 0x0a000001 gives 10, 0, 0, 1.
std::vector<gp_vs_ip_addr> addrs(const std::vector<uint32_t>& v) {
  std::vector<gp_vs_ip_addr> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::memset(out[i].gs_bytes, 0, sizeof out[i].gs_bytes);
    out[i].gs_bytes[0] = static_cast<uint8_t>(v[i] >> 24);
    out[i].gs_bytes[1] = static_cast<uint8_t>(v[i] >> 16);
    out[i].gs_bytes[2] = static_cast<uint8_t>(v[i] >> 8);
    out[i].gs_bytes[3] = static_cast<uint8_t>(v[i]);
  }
  return out;
}

// The result borrows the vector's storage, so the vector must not grow or go away while the list
// is in use. An empty vector gives count 0 and a null pointer.
gp_vs_membership_t list(const std::vector<gp_vs_provider_t>& v) {
  return {static_cast<uint32_t>(v.size()), v.empty() ? nullptr : v.data()};
}

}  // namespace

// The lists are unpacked before n is filled because n points into them. Use the view in place: a
// copy's n would still point into the vectors of the view it was copied from.
ProposalView::ProposalView(const Note& note, int token) {
  current = providers(note.p.current);
  changing = providers(note.p.changing);
  n.gs_header.gs_notification_type = note.ntype;
  n.gs_header.gs_token = token;
  n.gs_protocol_type = note.p.type;
  n.gs_summary_code = note.summary;
  n.gs_time_limit = note.p.time_limit;
  gp_vs_proposal_t& p = n.gs_proposal;
  p.gs_protocol_number = note.p.number;
  p.gs_protocol_type = note.p.type;
  p.gs_phase_number = note.p.phase;
  p.gs_num_phases = note.p.nphases;
  p.gs_time_limit = note.p.time_limit;
  p.gs_changed_items = note.p.changed;
  p.gs_proposed_by = note.p.proposed_by;
  p.gs_current_providers = list(current);
  p.gs_changing_providers = list(changing);
  p.gs_leave_code_count = static_cast<uint32_t>(note.p.reasons.size());
  p.gs_leave_codes = note.p.reasons.empty() ? nullptr : note.p.reasons.data();
  p.gs_current_state_value = {note.p.has_cur ? static_cast<uint32_t>(note.p.cur_state.size()) : 0,
                              note.p.has_cur ? note.p.cur_state.data() : nullptr};
  // The flag, not the length, decides presence. An absent value becomes length 0 with a null
  // pointer, while a present but empty string has length 0 and a non-null pointer, so a callback
  // can tell them apart.
  p.gs_proposed_state_value = {note.p.has_prop ? static_cast<uint32_t>(note.p.prop_state.size()) : 0,
                               note.p.has_prop ? note.p.prop_state.data() : nullptr};
  p.gs_provider_message = {note.p.has_msg ? static_cast<uint32_t>(note.p.msg.size()) : 0,
                           note.p.has_msg ? note.p.msg.data() : nullptr};
}

SubscriptionView::SubscriptionView(const Note& note, int token) {
  full = providers(note.full);
  changing = providers(note.changing);
  full_addr = addrs(note.full_addr);
  changing_addr = addrs(note.changing_addr);
  n.gs_header.gs_notification_type = note.ntype;
  n.gs_header.gs_token = token;
  n.gs_subscription_type = note.sub_type;
  n.gs_full_membership = list(full);
  n.gs_changing_membership = list(changing);
  n.gs_state_value = {note.has_state ? static_cast<uint32_t>(note.state.size()) : 0,
                      note.has_state ? note.state.data() : nullptr};
  n.gs_full_adapter_membership = {static_cast<uint32_t>(full_addr.size()), full_addr.empty() ? nullptr : full_addr.data()};
  n.gs_changing_adapter_membership = {static_cast<uint32_t>(changing_addr.size()),
                                      changing_addr.empty() ? nullptr : changing_addr.data()};
}

AnnouncementView::AnnouncementView(const Note& note, int token) {
  // The member hides the function of the same name here, hence the qualified call.
  providers = vn::gs::providers(note.providers);
  n.gs_header.gs_notification_type = note.ntype;
  n.gs_header.gs_token = token;
  n.gs_summary_code = note.summary;
  n.gs_providers = list(providers);
}

// Returned by value: the fields set here are plain numbers, with no pointer into the note.
gp_vs_delayed_error_notification_t delayed_error_view(const Note& n, int token) {
  gp_vs_delayed_error_notification_t v{};
  v.gs_header.gs_notification_type = n.ntype;
  v.gs_header.gs_token = token;
  v.gs_request_type = n.request_type;
  v.gs_return_code = n.rc;
  v.gs_protocol_type = n.p.type;
  return v;
}

gp_vs_domain_control_notification_t domain_view(const Note& n) {
  gp_vs_domain_control_notification_t v{};
  v.gs_header.gs_notification_type = n.ntype;
  // A domain control notification is delivered without a group token, so the header carries -1.
  v.gs_header.gs_token = -1;
  v.gs_domain_control_type = n.dc_type;
  v.gs_own = {n.own.node, 0, n.own.incarnation, n.own.size, 0};
  v.gs_other = {n.other.node, 0, n.other.incarnation, n.other.size, 0};
  v.gs_active_version = n.seq;
  return v;
}

// Builds the view on the stack and calls the matching callback synchronously; a callback must copy
// whatever it wants to keep. A null callback drops the notification, as does a type not listed,
// such as a subscription notification.
void deliver_provider(const Note& n, int token, const ProviderCallbacks& cb) {
  switch (n.ntype) {
    case GP_VS_N_PHASE_NOTIFICATION:
    case GP_VS_APPROVED_NOTIFICATION:
    case GP_VS_REJECTED_NOTIFICATION:
    case GP_VS_MERGE_NOTIFICATION: {
      // Four types share one layout, so the view is built once and the type is tested again to
      // pick the callback.
      ProposalView v(n, token);
      if (n.ntype == GP_VS_N_PHASE_NOTIFICATION && cb.nphase) cb.nphase(&v.n);
      if (n.ntype == GP_VS_APPROVED_NOTIFICATION && cb.approved) cb.approved(&v.n);
      if (n.ntype == GP_VS_REJECTED_NOTIFICATION && cb.rejected) cb.rejected(&v.n);
      if (n.ntype == GP_VS_MERGE_NOTIFICATION && cb.merge) cb.merge(&v.n);
      return;
    }
    case GP_VS_ANNOUNCEMENT_NOTIFICATION: {
      AnnouncementView v(n, token);
      if (cb.announcement) cb.announcement(&v.n);
      return;
    }
    case GP_VS_DELAYED_ERROR_NOTIFICATION: {
      auto v = delayed_error_view(n, token);
      if (cb.error) cb.error(&v);
      return;
    }
    default: return;
  }
}

namespace {

// Copies the target's fields out so that the caller can build its request outside with_target.
// Callers leave the outputs uninitialised and must test the result before reading them. Joined
// means a provider target in state 2; a subscriber's target does not count.
bool group_of(int token, std::string& group, bool& joined, uint32_t& number, uint32_t& phase) {
  return Client::get().with_target(token, [&](Target& t) {
    group = t.group;
    joined = t.provider && t.state == 2;
    number = t.number;
    phase = t.phase;
  });
}

// A null pointer means no state was given and succeeds. A structure of length 0 still sets
// has_state, so an empty state is sent as present.
bool set_state(const gp_vs_state_value_t* s, Request& q) {
  if (!s) return true;
  if (s->gs_length > kMaxState || (s->gs_length && !s->gs_state)) return false;
  q.has_state = true;
  q.state.assign(static_cast<const char*>(s->gs_state), s->gs_length);
  return true;
}

bool set_msg(const gp_vs_provider_message_t* m, Request& q) {
  // Unlike a state, a message of length 0 with a null pointer counts as absent: {0, nullptr}
  // leaves has_msg false here but would set has_state above.
  if (!m || (m->gs_length == 0 && !m->gs_message)) return true;
  if (m->gs_length > kMaxMessage || (m->gs_length && !m->gs_message)) return false;
  q.has_msg = true;
  q.msg.assign(static_cast<const char*>(m->gs_message), m->gs_length);
  return true;
}

}  // namespace

int vote_on(int token, uint32_t vote, const gp_vs_state_value_t* state, const gp_vs_provider_message_t* msg,
            uint32_t default_vote) {
  Client& c = Client::get();
  if (!c.connected()) return GP_VS_NO_INIT;
  std::string group;
  bool joined;
  uint32_t number, phase;
  if (!group_of(token, group, joined, number, phase)) return GP_VS_BAD_ARGUMENT;
  // With approve 1, continue 2 and reject 3, vote may be 1 to 3 and default_vote 0, 1 or 3. A
  // default of continue is refused. These bounds also mean the casts to uint8_t below lose
  // nothing.
  if (vote < GP_VS_VOTE_APPROVE || vote > GP_VS_VOTE_REJECT || default_vote > GP_VS_VOTE_REJECT ||
      default_vote == GP_VS_VOTE_CONTINUE)
    return GP_VS_BAD_ARGUMENT;
  // Number 0 marks a target with no protocol to vote on; goodbye puts it back to 0.
  if (number == 0) return GP_VS_NO_PROTOCOL;
  Request q;
  q.type = kVote;
  q.group = group;
  q.number = number;
  q.phase = phase;
  q.vote = static_cast<uint8_t>(vote);
  q.default_vote = static_cast<uint8_t>(default_vote);
  if (!set_state(state, q)) return GP_VS_BAD_ARGUMENT;
  if (!set_msg(msg, q)) return GP_VS_MESSAGE_TOO_LONG;
  Reply r;
  return c.request(q, r);
}

int propose(int token, uint32_t kind, uint32_t phases, uint32_t time_limit, const gp_vs_state_value_t* state,
            const gp_vs_provider_message_t* msg, const gp_vs_membership_t* expel) {
  Client& c = Client::get();
  if (!c.connected()) return GP_VS_NO_INIT;
  std::string group;
  bool joined;
  uint32_t number, phase;
  if (!group_of(token, group, joined, number, phase)) return GP_VS_BAD_ARGUMENT;
  // Proposing needs a joined provider, so a subscriber's token or one that has said goodbye ends
  // here.
  if (!joined) return GP_VS_NOT_A_MEMBER;
  Request q;
  q.type = kPropose;
  q.group = group;
  q.kind = static_cast<uint8_t>(kind);
  q.phases = phases;
  q.time_limit = time_limit;
  if (!set_state(state, q)) return GP_VS_BAD_ARGUMENT;
  if (!set_msg(msg, q)) return GP_VS_MESSAGE_TOO_LONG;
  if (expel)
    for (uint32_t i = 0; i < expel->gs_count && i < kMaxList; ++i) q.list.push_back(gp_vs_provider_to_u32(expel->gs_providers[i]));
  // Marked before sending, since notifications can be read while the reply is awaited and are
  // matched against the target's requested flag. It comes after the argument checks, so a refused
  // argument leaves the target as it was.
  c.with_target(token, [](Target& t) {
    t.requested = true;
    t.received.clear();
  });
  Reply r;
  int rc = c.request(q, r);
  // No protocol follows a failed request, so the mark is taken back; the received list stays
  // cleared.
  if (rc) c.with_target(token, [](Target& t) { t.requested = false; });
  return rc;
}

namespace {

// A request that names only the token's group; `after` runs on the target when it succeeds.
int group_request(int token, uint16_t type, const std::function<void(Target&)>& after) {
  Client& c = Client::get();
  if (!c.connected()) return GP_VS_NO_INIT;
  std::string group;
  bool joined;
  uint32_t number, phase;
  if (!group_of(token, group, joined, number, phase)) return GP_VS_BAD_ARGUMENT;
  Request q;
  q.type = type;
  q.group = group;
  Reply r;
  int rc = c.request(q, r);
  // The target changes only once the request has succeeded; after an error it keeps its state and
  // the call can be repeated.
  if (rc == 0) c.with_target(token, after);
  return rc;
}

}  // namespace

// State 0 makes later proposals return GP_VS_NOT_A_MEMBER, and number 0 makes an otherwise valid
// vote return GP_VS_NO_PROTOCOL.
int goodbye(int token) {
  return group_request(token, kGoodbye, [](Target& t) {
    t.state = 0;
    t.members.clear();
    t.number = 0;
  });
}

int unsubscribe(int token) {
  return group_request(token, kUnsubscribe, [](Target& t) { t.state = 0; });
}

// Names no group, so it takes no token and touches no target.
int change_responsiveness(const gp_vs_responsiveness_t& r) {
  Client& c = Client::get();
  if (!c.connected()) return GP_VS_NO_INIT;
  Request q;
  q.type = kChangeResp;
  q.resp_type = r.gs_responsiveness_type;
  q.interval = r.gs_interval;
  q.limit = r.gs_response_time_limit;
  Reply rep;
  return c.request(q, rep);
}

}  // namespace vn::gs
