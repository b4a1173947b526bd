// The C calls of libgp_vs over the process's one connection (client.h).
#include "vn/gp_vs.h"

#include <cstring>
#include <map>
#include <mutex>

#include "client.h"
#include "views.h"

using namespace vn::gs;

namespace {

// Connection-wide callbacks, as opposed to those given with one join or subscription. gp_vs_setup
// replaces all four together; the client hooks and each token's deliver function look them up here
// when an event comes.
struct Callbacks {
  gp_vs_responsiveness_cb_t resp = nullptr;
  gp_vs_error_cb_t error = nullptr;
  gp_vs_query_cb_t query = nullptr;
  gp_vs_domain_control_cb_t domain = nullptr;
};
Callbacks conn_cb;
int max_groups = 0;

// A null pointer gives default attributes, as when a join names its group through gs_group_name
// alone. The two limits change names on the way: gs_time_limit becomes tl_join and
// gs_source_protocol_time_limit becomes tl_leave. The group name is not carried here; gp_vs_join
// puts it in the request.
Attrs to_attrs(const gp_vs_group_attributes_t* a) {
  Attrs x;
  if (!a) return x;
  x.version = a->gs_version;
  x.size = a->gs_sizeof_group_attributes;
  x.client_version = a->gs_client_version;
  x.batch = a->gs_batch_control;
  x.phases = a->gs_num_phases;
  x.reflection = a->gs_source_reflection_num_phases;
  x.default_vote = a->gs_group_default_vote;
  x.merge = a->gs_merge_control;
  x.tl_join = a->gs_time_limit;
  x.tl_leave = a->gs_source_protocol_time_limit;
  return x;
}

// Walks the token numbers from 1 with an empty callback, using only with_target's answer on
// whether the token exists. Gaps up to 4096 are stepped over; past that the first unused number
// ends the walk. Provider and subscription tokens are counted alike.
int count_targets() {
  int n = 0;
  for (int t = 1; t < 100000; ++t) {
    bool any = Client::get().with_target(t, [](Target&) {});
    if (any) ++n;
    else if (t > 4096) break;
  }
  return n;
}

}  // namespace

extern "C" {

// The connected check comes before conn_cb is touched, so a repeated call cannot replace the
// callbacks of a live connection. Hooks and callbacks are in place before c.setup gets the hello,
// so an event right after the connection opens finds them. The unnamed int parameters are ignored.
int gp_vs_setup(int version, int groups, int* descriptor, int, const gp_vs_responsiveness_t* resp, int,
                gp_vs_responsiveness_cb_t resp_cb, gp_vs_error_cb_t error_cb, gp_vs_query_cb_t query_cb,
                gp_vs_domain_control_cb_t domain_cb) {
  if (version < 1 || groups < 1 || groups > 64 || !descriptor) return GP_VS_BAD_ARGUMENT;
  Client& c = Client::get();
  if (c.connected()) return GP_VS_ALREADY_INIT;
  conn_cb = {resp_cb, error_cb, query_cb, domain_cb};
  max_groups = groups;
  c.on_ping = [](uint32_t seq) {
    // Without a responsiveness callback the hook itself returns 1; otherwise the program's own
    // return value goes back unchanged.
    if (!conn_cb.resp) return 1;
    gp_vs_responsiveness_notification_t n{};
    n.gs_header.gs_notification_type = GP_VS_RESPONSIVENESS_NOTIFICATION;
    n.gs_header.gs_token = -1;
    n.gs_sequence = seq;
    return conn_cb.resp(&n);
  };
  c.on_domain = [](const Note& note) {
    if (!conn_cb.domain) return;
    gp_vs_domain_control_notification_t n = domain_view(note);
    conn_cb.domain(&n);
  };
  c.on_query = [](const Note&) {
    if (!conn_cb.query) return;
    gp_vs_notification_header_t h{GP_VS_QUERY_NOTIFICATION, -1};
    conn_cb.query(&h);
  };
  Request q;
  q.type = kHello;
  q.version = kClientVersion;
  if (resp) {
    q.resp_type = resp->gs_responsiveness_type;
    q.interval = resp->gs_interval;
    q.limit = resp->gs_response_time_limit;
  }
  return c.setup(q, *descriptor);
}

int gp_vs_init(int version, int groups, int* descriptor, gp_vs_error_cb_t error_cb) {
  return gp_vs_setup(version, groups, descriptor, 0, nullptr, 0, nullptr, error_cb, nullptr, nullptr);
}

int gp_vs_get_vorn_active_version(gp_vs_vorn_version_t* out) {
  if (!out) return GP_VS_BAD_ARGUMENT;
  if (!Client::get().connected()) return GP_VS_NO_INIT;
  uint32_t v = Client::get().active_version();
  out->gs_vrmf = v;
  // The packed number holds one part per byte, highest first: 0x03010204 gives version 3, release
  // 1, modification 2 and fix 4.
  out->gs_version = static_cast<uint16_t>(v >> 24);
  out->gs_release = static_cast<uint16_t>((v >> 16) & 0xff);
  out->gs_modification = static_cast<uint16_t>((v >> 8) & 0xff);
  out->gs_fix = static_cast<uint16_t>(v & 0xff);
  return 0;
}

// A return of 0 means only that the request was accepted; the outcome of the join comes later,
// through the callbacks in rq. *token is written only in that case.
int gp_vs_join(gp_vs_token_t* token, const gp_vs_join_request_t* rq) {
  if (!token || !rq) return GP_VS_BAD_ARGUMENT;
  Client& c = Client::get();
  if (!c.connected()) return GP_VS_NO_INIT;
  // An explicit gs_group_name wins over the name inside the attributes; with neither given, name
  // stays null and the join is refused.
  const char* name = rq->gs_group_name ? rq->gs_group_name
                     : rq->gs_group_attributes ? rq->gs_group_attributes->gs_group_name : nullptr;
  if (!name || !valid_name(name)) return GP_VS_BAD_ARGUMENT;
  // A rejected (or ended) join of the group is done with: it neither counts nor hears more.
  c.drop_idle_providers(name);
  if (count_targets() >= max_groups) return GP_VS_TOO_MANY_GROUPS;
  Target t;
  t.group = name;
  t.provider = true;
  t.instance = rq->gs_instance_number;
  t.state = 1;
  t.requested = true;
  ProviderCallbacks cbs{rq->gs_n_phase_cb, rq->gs_approved_cb, rq->gs_rejected_cb, rq->gs_announcement_cb,
                        rq->gs_merge_cb, nullptr};
  // The token has to exist before the request is made: the deliver function captures it and
  // request_join takes it. If the request fails, the target is removed again and so takes up no
  // place in count_targets.
  int tok = c.add_target(t);
  c.with_target(tok, [&](Target& tg) {
    // tok and cbs are captured by value because this function outlives the call to gp_vs_join and
    // its locals.
    tg.deliver = [tok, cbs](const Note& n) {
      if (n.ntype == GP_VS_DELAYED_ERROR_NOTIFICATION) {
        if (!conn_cb.error) return;
        auto v = delayed_error_view(n, tok);
        conn_cb.error(&v);
        return;
      }
      deliver_provider(n, tok, cbs);
    };
  });
  Request q;
  q.type = kJoin;
  q.group = name;
  q.instance = rq->gs_instance_number;
  q.attrs = to_attrs(rq->gs_group_attributes);
  Reply r;
  int rc = c.request_join(q, tok, r);
  if (rc) {
    c.remove_target(tok);
    return rc;
  }
  *token = tok;
  return 0;
}

int gp_vs_vote(gp_vs_token_t token, uint32_t vote, const gp_vs_state_value_t* state,
               const gp_vs_provider_message_t* message, uint32_t default_vote) {
  return vote_on(token, vote, state, message, default_vote);
}

int gp_vs_send_message(gp_vs_token_t token, const gp_vs_proposal_info_t* info) {
  if (!info) return GP_VS_BAD_ARGUMENT;
  return propose(token, GP_VS_PROVIDER_MESSAGE, info->gs_num_phases, info->gs_time_limit, nullptr,
                 &info->gs_message, nullptr);
}

int gp_vs_change_state_value(gp_vs_token_t token, const gp_vs_state_change_request_t* rq) {
  if (!rq) return GP_VS_BAD_ARGUMENT;
  gp_vs_state_value_t s{rq->gs_length, rq->gs_state};
  return propose(token, GP_VS_CHANGE_STATE_VALUE, rq->gs_num_phases, rq->gs_time_limit, &s, nullptr, nullptr);
}

int gp_vs_expel(gp_vs_token_t token, const gp_vs_membership_t* providers, uint32_t phases, uint32_t limit) {
  if (!providers || !providers->gs_count || !providers->gs_providers) return GP_VS_BAD_ARGUMENT;
  return propose(token, GP_VS_EXPEL, phases, limit, nullptr, nullptr, providers);
}

int gp_vs_goodbye(gp_vs_token_t token) { return goodbye(token); }

// Follows the same path as gp_vs_join, but with provider false, no attributes and no check against
// max_groups. gp_vs_get_membership tests the state of providers only, so a subscription can read
// the membership while in state 3.
int gp_vs_subscribe(gp_vs_token_t* token, const char* group, uint32_t control, gp_vs_subscription_cb_t cb) {
  if (!token || !group || !valid_name(group)) return GP_VS_BAD_ARGUMENT;
  Client& c = Client::get();
  if (!c.connected()) return GP_VS_NO_INIT;
  Target t;
  t.group = group;
  t.provider = false;
  t.state = 3;
  t.requested = true;
  int tok = c.add_target(t);
  c.with_target(tok, [&](Target& tg) {
    tg.deliver = [tok, cb](const Note& n) {
      if (n.ntype == GP_VS_DELAYED_ERROR_NOTIFICATION) {
        if (!conn_cb.error) return;
        auto v = delayed_error_view(n, tok);
        conn_cb.error(&v);
        return;
      }
      if (!cb) return;
      // The view lives only for this one delivery, so the callback must copy whatever it needs
      // after it returns.
      SubscriptionView v(n, tok);
      cb(&v.n);
    };
  });
  Request q;
  q.type = kSubscribe;
  q.group = group;
  q.control = control;
  Reply r;
  int rc = c.request(q, r);
  if (rc) {
    c.remove_target(tok);
    return rc;
  }
  *token = tok;
  return 0;
}

int gp_vs_unsubscribe(gp_vs_token_t token) { return unsubscribe(token); }

int gp_vs_change_responsiveness(const gp_vs_responsiveness_t* r) {
  if (!r) return GP_VS_BAD_ARGUMENT;
  return change_responsiveness(*r);
}

// Only the first dispatch may wait, and only in GP_VS_BLOCKING mode; the following ones just
// drain. The first nonzero result ends the loop and is returned, even if more is pending.
int gp_vs_dispatch(int mode) {
  Client& c = Client::get();
  if (c.fd() < 0) return GP_VS_NO_INIT;
  // Everything that waits now, so that the caller's select loop sees no stale readiness.
  int rc = c.dispatch(mode == GP_VS_BLOCKING);
  while (rc == 0 && c.pending()) rc = c.dispatch(false);
  return rc;
}

int gp_vs_quit(void) {
  Client::get().quit();
  return 0;
}

// On entry *count is the room in out, on success it becomes the full member count: with five
// members and *count 3, three are copied and *count becomes 5. A null out just asks for the
// number. An unknown token, or a provider whose state is not 2, leaves *count untouched and gives
// GP_VS_NOT_A_MEMBER.
int gp_vs_get_membership(gp_vs_token_t token, gp_vs_provider_t* out, uint32_t* count) {
  if (!count) return GP_VS_BAD_ARGUMENT;
  int rc = GP_VS_NOT_A_MEMBER;
  Client::get().with_target(token, [&](Target& t) {
    if (t.provider && t.state != 2) return;
    uint32_t n = static_cast<uint32_t>(t.members.size());
    if (out)
      for (uint32_t i = 0; i < n && i < *count; ++i) out[i] = gp_vs_provider_from_u32(t.members[i]);
    *count = n;
    rc = 0;
  });
  return rc;
}

int gp_vs_get_provider(gp_vs_token_t token, gp_vs_provider_t* out) {
  if (!out) return GP_VS_BAD_ARGUMENT;
  int rc = GP_VS_NOT_A_MEMBER;
  Client::get().with_target(token, [&](Target& t) {
    // A subscription has no provider id to give, and an id of zero counts as not assigned yet;
    // both end as GP_VS_NOT_A_MEMBER.
    if (!t.provider || !t.id) return;
    *out = gp_vs_provider_from_u32(t.id);
    rc = 0;
  });
  return rc;
}

}  // extern "C"
