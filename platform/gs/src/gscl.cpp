/*
 * Turns group-services calls into requests on one process-wide Client and its notifications back
 * into callbacks. A GSProvider or GSSubscriber refers to its record in that Client, a Target, by
 * token_, which is negative until the first join or subscribe gets that far. The record holds
 * state, members and a deliver closure that wraps a Note in a view and calls the object's
 * callbacks. GSController opens the connection, so its initialize() must succeed before a join or
 * subscribe can. The functions at the end map codes to their names for printing.
 */
#include "vn/gscl.h"

#include <algorithm>

#include "client.h"
#include "views.h"

using vn::gs::Client;
using vn::gs::Note;
using vn::gs::Target;

namespace vorn_gscl_V1 {

// With 3 entries, positions 0 to 2 are valid and 3 gives {0, 0}. gsd refuses node id 0, so no
// provider it registers has an all-zero id.
gp_vs_provider_t GSMembershipList::at(uint32_t pos) const {
  return pos < list_.size() ? list_[pos] : gp_vs_provider_t{0, 0};
}

// A null name is replaced because building a std::string from null is undefined. The name is
// checked later, in joinGroup() and subscribeGroup().
GSClient::GSClient(const char* group_name) : name_(group_name ? group_name : "") {}

GSClient::~GSClient() {
  // The target's deliver closure holds a pointer to this object, so the target must not outlive
  // it.
  if (token_ >= 0) Client::get().remove_target(token_);
}

int GSClient::getClientState() const {
  int s = GS_IDLE;
  if (token_ >= 0) Client::get().with_target(token_, [&](Target& t) { s = t.state; });
  return s;
}

uint32_t GSClient::getMemberCount() const {
  uint32_t n = 0;
  if (token_ >= 0) Client::get().with_target(token_, [&](Target& t) { n = static_cast<uint32_t>(t.members.size()); });
  return n;
}

// Returns 1 or 0, not a GP_VS code. A null out just asks whether the position exists. Each call
// looks the target up again, so a loop may see the list change between steps; getMembers() copies
// it in one lookup.
int GSClient::getMemberAt(uint32_t pos, gp_vs_provider_t* out) const {
  int found = 0;
  if (token_ >= 0)
    Client::get().with_target(token_, [&](Target& t) {
      if (pos < t.members.size()) {
        if (out) *out = gp_vs_provider_from_u32(t.members[pos]);
        found = 1;
      }
    });
  return found;
}

int GSClient::getMembers(GSMembershipList& out) const {
  // Cleared first, so without a token the caller gets an empty list, not its old contents, and
  // still rc 0.
  out.providers().clear();
  if (token_ >= 0)
    Client::get().with_target(token_, [&](Target& t) {
      for (uint32_t x : t.members) out.providers().push_back(gp_vs_provider_from_u32(x));
    });
  return 0;
}

// Takes effect at the next joinGroup() or subscribeGroup(), which read name_; a group already
// joined is not renamed.
void GSClient::setGroupName(const char* name) { name_ = name ? name : ""; }

int GSClient::waitForNotification(int, const struct timespec* deadline, uint32_t* ntype, uint32_t* summary) {
  if (token_ < 0) return GS_WAITFOR_NOT_REQUESTED;
  return Client::get().wait_for(token_, deadline, ntype, summary);
}

GSProvider::GSProvider(const char* group_name, uint16_t instance, const char*)
    : GSClient(group_name), instance_(instance) {}

GSProvider::~GSProvider() = default;

void GSProvider::setGroupAttributes(const gp_vs_group_attributes_t& attrs) {
  attrs_ = attrs;
  have_attrs_ = true;
}

int GSProvider::change_attributes(const gp_vs_group_attributes_t& attrs) {
  // Attributes are the first joiner's; a later change applies to a group made anew.
  setGroupAttributes(attrs);
  return 0;
}

int GSProvider::joinGroup() {
  Client& c = Client::get();
  if (!c.connected()) return GP_VS_NO_INIT;
  if (!vn::gs::valid_name(name_)) return GP_VS_BAD_ARGUMENT;
  // A token may be left from a join that failed or a membership that ended. Only a joined or
  // joining state blocks a new join; otherwise the old target is dropped so that the new one
  // starts with fresh state.
  if (token_ >= 0) {
    int st = getClientState();
    if (st == GS_IAM_JOINED || st == GS_JOINING) return GP_VS_ALREADY_MEMBER;
    c.remove_target(token_);
    token_ = -1;
  }
  Target t;
  t.group = name_;
  t.provider = true;
  t.instance = instance_;
  t.state = GS_JOINING;
  t.requested = true;
  int tok = c.add_target(t);
  // The closure is set in a second step because it needs the token that add_target() has just
  // returned.
  c.with_target(tok, [this, tok](Target& tg) {
    tg.deliver = [this, tok](const Note& n) {
      switch (n.ntype) {
        case GP_VS_N_PHASE_NOTIFICATION:
        case GP_VS_APPROVED_NOTIFICATION:
        case GP_VS_REJECTED_NOTIFICATION:
        case GP_VS_MERGE_NOTIFICATION: {
          // The view is local to this case, so the pointer given to the callback ends with the
          // call; a callback must copy what it wants to keep.
          vn::gs::ProposalView v(n, tok);
          if (n.ntype == GP_VS_N_PHASE_NOTIFICATION) nPhaseCb(&v.n);
          else if (n.ntype == GP_VS_APPROVED_NOTIFICATION) approvedCb(&v.n);
          else if (n.ntype == GP_VS_REJECTED_NOTIFICATION) rejectedCb(&v.n);
          else mergeCb(&v.n);
          break;
        }
        case GP_VS_ANNOUNCEMENT_NOTIFICATION: {
          vn::gs::AnnouncementView v(n, tok);
          announcementCb(&v.n);
          break;
        }
        case GP_VS_DELAYED_ERROR_NOTIFICATION: {
          auto v = vn::gs::delayed_error_view(n, tok);
          delayedErrorCb(&v);
          break;
        }
        default: break;
      }
    };
  });
  // Set before the request goes out, because a callback may call vote() or another method that
  // returns GP_VS_NOT_A_MEMBER while token_ is negative.
  token_ = tok;
  vn::gs::Request q;
  q.type = vn::gs::kJoin;
  q.group = name_;
  q.instance = instance_;
  // Without attributes from the caller, q.attrs keeps the values a new Request has.
  if (have_attrs_) {
    q.attrs.version = attrs_.gs_version;
    q.attrs.size = attrs_.gs_sizeof_group_attributes;
    q.attrs.client_version = attrs_.gs_client_version;
    q.attrs.batch = attrs_.gs_batch_control;
    q.attrs.phases = attrs_.gs_num_phases;
    q.attrs.reflection = attrs_.gs_source_reflection_num_phases;
    q.attrs.default_vote = attrs_.gs_group_default_vote;
    q.attrs.merge = attrs_.gs_merge_control;
    q.attrs.tl_join = attrs_.gs_time_limit;
    q.attrs.tl_leave = attrs_.gs_source_protocol_time_limit;
  }
  vn::gs::Reply r;
  int rc = c.request_join(q, tok, r);
  if (rc) {
    // Back to GS_IDLE, or the check above would answer a retry with GP_VS_ALREADY_MEMBER. The
    // token stays and the retry replaces the target.
    c.with_target(tok, [](Target& tg) {
      tg.state = GS_IDLE;
      tg.requested = false;
    });
    return rc;
  }
  // Zero does not yet mean membership. gsd even answers a duplicate instance with 0 and then sends
  // a delayed error, so the outcome comes through the callbacks.
  return 0;
}

// gsd forgets the provider as soon as it has multicast the leave, so no further provider
// notification of the group reaches this client, not even one for the leave itself.
int GSProvider::goodbyeGroup() {
  if (token_ < 0) return GP_VS_NOT_A_MEMBER;
  return vn::gs::goodbye(token_);
}

int GSProvider::leaveGroup() { return goodbyeGroup(); }

int GSProvider::changeStateValue(const gp_vs_state_change_request_t& rq) {
  if (token_ < 0) return GP_VS_NOT_A_MEMBER;
  gp_vs_state_value_t s{rq.gs_length, rq.gs_state};
  // Of the last three arguments (state, message, members) each proposal kind fills one. gsd
  // refuses with GP_VS_COLLIDE while the group has a protocol running or queued.
  return vn::gs::propose(token_, GP_VS_CHANGE_STATE_VALUE, rq.gs_num_phases, rq.gs_time_limit, &s, nullptr, nullptr);
}

int GSProvider::expelMembers(const gp_vs_membership_t& providers, uint32_t phases, uint32_t time_limit) {
  if (token_ < 0) return GP_VS_NOT_A_MEMBER;
  return vn::gs::propose(token_, GP_VS_EXPEL, phases, time_limit, nullptr, nullptr, &providers);
}

int GSProvider::send_message(const gp_vs_proposal_info_t& info) {
  if (token_ < 0) return GP_VS_NOT_A_MEMBER;
  return vn::gs::propose(token_, GP_VS_PROVIDER_MESSAGE, info.gs_num_phases, info.gs_time_limit, nullptr,
                         &info.gs_message, nullptr);
}

int GSProvider::vote(uint32_t value, uint32_t default_vote, const gp_vs_state_value_t* state,
                     const gp_vs_provider_message_t* message) {
  if (token_ < 0) return GP_VS_NOT_A_MEMBER;
  // default_vote moves from second argument here to last in vote_on(). gsd answers
  // GP_VS_STALE_VOTE when the phase has moved on or this provider has already voted in it.
  return vn::gs::vote_on(token_, value, state, message, default_vote);
}

gp_vs_provider_t GSProvider::getProviderId() const {
  gp_vs_provider_t p{0, 0};
  // gsd builds the 32-bit id as node << 16 | instance: node 3 with instance 5 is 0x00030005.
  if (token_ >= 0) Client::get().with_target(token_, [&](Target& t) { p = gp_vs_provider_from_u32(t.id); });
  return p;
}

GSSubscriber::GSSubscriber(const char* group_name, uint32_t control) : GSClient(group_name), control_(control) {}

GSSubscriber::~GSSubscriber() = default;

int GSSubscriber::subscribeGroup() {
  Client& c = Client::get();
  if (!c.connected()) return GP_VS_NO_INIT;
  if (!vn::gs::valid_name(name_)) return GP_VS_BAD_ARGUMENT;
  // Unlike joinGroup(), a repeated call is not refused: the old target is replaced whatever its
  // state.
  if (token_ >= 0) {
    c.remove_target(token_);
    token_ = -1;
  }
  Target t;
  t.group = name_;
  t.provider = false;
  t.state = GS_SUBSCRIBING;
  t.requested = true;
  int tok = c.add_target(t);
  c.with_target(tok, [this, tok](Target& tg) {
    tg.deliver = [this, tok](const Note& n) {
      if (n.ntype == GP_VS_DELAYED_ERROR_NOTIFICATION) {
        auto v = vn::gs::delayed_error_view(n, tok);
        delayedErrorCb(&v);
      } else {
        vn::gs::SubscriptionView v(n, tok);
        subscribeCb(&v.n);
      }
    };
  });
  token_ = tok;
  vn::gs::Request q;
  q.type = vn::gs::kSubscribe;
  q.group = name_;
  q.control = control_;
  vn::gs::Reply r;
  // gsd replies 0 before it looks for the group; an unknown one is reported afterwards through
  // delayedErrorCb() with GP_VS_UNKNOWN_GROUP.
  int rc = c.request(q, r);
  if (rc) c.with_target(tok, [](Target& tg) { tg.state = GS_IDLE, tg.requested = false; });
  return rc;
}

int GSSubscriber::unsubscribeGroup() {
  // Nothing to undo counts as success here, where goodbyeGroup() returns an error.
  if (token_ < 0) return 0;
  return vn::gs::unsubscribe(token_);
}

}  // namespace vorn_gscl_V1

namespace vorn_gscl_V3 {

GSController::GSController(uint32_t version) : version_(version) {}

GSController::~GSController() = default;

int GSController::initialize() {
  Client& c = Client::get();
  if (c.connected()) return GP_VS_ALREADY_INIT;
  // The three hooks are set before setup(), so they are in place for whatever arrives once the
  // connection is up.
  c.on_ping = [this](uint32_t seq) {
    gp_vs_responsiveness_notification_t n{};
    n.gs_header.gs_notification_type = GP_VS_RESPONSIVENESS_NOTIFICATION;
    // Pings belong to the connection and not to a group, hence no target token.
    n.gs_header.gs_token = -1;
    n.gs_sequence = seq;
    return responsivenessCb(&n);
  };
  c.on_domain = [this](const Note& note) {
    auto v = vn::gs::domain_view(note);
    domainControlCb(&v);
  };
  c.on_query = [this](const Note&) {
    gp_vs_notification_header_t h{GP_VS_QUERY_NOTIFICATION, -1};
    queryCb(&h);
  };
  vn::gs::Request q;
  q.type = vn::gs::kHello;
  // This is the library's own protocol version; the one given to the constructor is not sent.
  q.version = vn::gs::kClientVersion;
  q.resp_type = resp_.gs_responsiveness_type;
  q.interval = resp_.gs_interval;
  q.limit = resp_.gs_response_time_limit;
  (void)version_;
  return c.setup(q, fd_);
}

int GSController::quit() {
  Client::get().quit();
  fd_ = -1;
  return 0;
}

int GSController::dispatch(int mode) {
  Client& c = Client::get();
  if (c.fd() < 0) return GP_VS_NO_INIT;
  return c.dispatch(mode == GP_VS_BLOCKING);
}

int GSController::changeResponsiveness(const gp_vs_responsiveness_t& r) {
  int rc = vn::gs::change_responsiveness(r);
  // Kept only on success, since initialize() sends resp_ in its hello.
  if (rc == 0) resp_ = r;
  return rc;
}

int GSController::dissolveDomain(const gp_vs_domain_spec_t& spec) {
  Client& c = Client::get();
  if (!c.connected()) return GP_VS_NO_INIT;
  vn::gs::Request q;
  q.type = vn::gs::kDissolve;
  // Only gs_instance of the spec is used. gsd accepts just the caller's own sub-domain: the
  // current incarnation, or this node's side while a merge is undecided; another gives
  // GP_VS_BAD_ARGUMENT.
  q.incarnation = spec.gs_instance;
  vn::gs::Reply r;
  return c.request(q, r);
}

int GSController::getLimits(gp_vs_limits& out) const {
  out.max_provider_message_length = GP_VS_MAX_PROVIDER_MESSAGE_LENGTH;
  out.max_state_value_length = GP_VS_MAX_STATE_VALUE_LENGTH;
  return 0;
}

}  // namespace vorn_gscl_V3

namespace {
const char* pick(const char* const* names, size_t n, uint32_t i, const char* other) {
  // The range test must come first, as it guards the read. Null entries mark gaps in the
  // numbering: in gscl_rc_name(), 11 is GP_VS_NO_PROTOCOL, 12 to 14 give the fallback and 15 is
  // GP_VS_DUPLICATE_INSTANCE_NUMBER.
  return i < n && names[i] ? names[i] : other;
}
}  // namespace

const char* gscl_rc_name(int rc) {
  static const char* const names[] = {"GP_VS_OK", "GP_VS_CONNECTION_CLOSED", "GP_VS_BAD_ARGUMENT", "GP_VS_NO_INIT",
                                      "GP_VS_ALREADY_INIT", "GP_VS_NOT_A_MEMBER", "GP_VS_STALE_VOTE",
                                      "GP_VS_TOO_MANY_GROUPS", "GP_VS_MESSAGE_TOO_LONG", "GP_VS_ALREADY_MEMBER",
                                      "GP_VS_UNKNOWN_GROUP", "GP_VS_NO_PROTOCOL", nullptr, nullptr, nullptr,
                                      "GP_VS_DUPLICATE_INSTANCE_NUMBER", "GP_VS_COLLIDE",
                                      "GP_VS_SOCK_CREATE_FAILED", "GP_VS_SOCK_INIT_FAILED", "GP_VS_CONNECT_FAILED",
                                      "GP_VS_INTERNAL_ERROR"};
  return rc < 0 ? "GP_VS_UNKNOWN_RC" : pick(names, sizeof names / sizeof *names, static_cast<uint32_t>(rc), "GP_VS_UNKNOWN_RC");
}

const char* gscl_request_type_name(uint32_t t) {
  static const char* const names[] = {nullptr, "GP_VS_JOIN_REQUEST", "GP_VS_LEAVE_REQUEST", "GP_VS_EXPEL_REQUEST",
                                      "GP_VS_STATE_VALUE_REQUEST", "GP_VS_PROVIDER_MESSAGE_REQUEST",
                                      "GP_VS_SUBSCRIBE_REQUEST", "GP_VS_VOTE_REQUEST"};
  return pick(names, sizeof names / sizeof *names, t, "GP_VS_UNKNOWN_REQUEST");
}

const char* gscl_summary_a_code_name(uint32_t s) {
  // This code is compared whole, before the bit tests. Of several bits set, the first tested is
  // named: a time limit together with a default reject prints GP_VS_TIME_LIMIT_EXCEEDED.
  if (s == GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY) return "GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY";
  if (s & GP_VS_TIME_LIMIT_EXCEEDED) return "GP_VS_TIME_LIMIT_EXCEEDED";
  if (s & GP_VS_EXPLICIT_REJECT) return "GP_VS_EXPLICIT_REJECT";
  if (s & GP_VS_DEFAULT_REJECT) return "GP_VS_DEFAULT_REJECT";
  if (s & GP_VS_DEFAULT_APPROVE) return "GP_VS_DEFAULT_APPROVE";
  if (s & GP_VS_SUMMARY_APPROVED) return "GP_VS_SUMMARY_APPROVED";
  if (s & GP_VS_PROVIDER_IS_SLOW) return "GP_VS_PROVIDER_IS_SLOW";
  return "GP_VS_NO_SUMMARY";
}

const char* gscl_notification_type_name(uint32_t t) {
  // The position is the type's value, so entries must stay in order; 0 has no name.
  static const char* const names[] = {nullptr,
                                      "GP_VS_RESPONSIVENESS_NOTIFICATION",
                                      "GP_VS_DELAYED_ERROR_NOTIFICATION",
                                      "GP_VS_N_PHASE_NOTIFICATION",
                                      "GP_VS_APPROVED_NOTIFICATION",
                                      "GP_VS_REJECTED_NOTIFICATION",
                                      "GP_VS_ANNOUNCEMENT_NOTIFICATION",
                                      "GP_VS_SUBSCRIPTION_NOTIFICATION",
                                      "GP_VS_MERGE_NOTIFICATION",
                                      "GP_VS_DOMAIN_CONTROL_NOTIFICATION",
                                      "GP_VS_QUERY_NOTIFICATION"};
  return pick(names, sizeof names / sizeof *names, t, "GP_VS_UNKNOWN_NOTIFICATION");
}

const char* gscl_GSClientStateName(int s) {
  static const char* const names[] = {"GS_IDLE", "GS_JOINING", "GS_IAM_JOINED", "GS_SUBSCRIBING", "GS_SUBSCRIBED"};
  // The 5 is the table's length written by hand; a state added to the table without raising it
  // would still print as GS_UNKNOWN_STATE.
  return s < 0 ? "GS_UNKNOWN_STATE" : pick(names, 5, static_cast<uint32_t>(s), "GS_UNKNOWN_STATE");
}

const char* gscl_GSWaitForRCName(int rc) {
  static const char* const names[] = {"GS_WAITFOR_NOT_REQUESTED", "GS_WAITFOR_PENDING", "GS_WAITFOR_RECEIVED",
                                      "GS_WAITFOR_NOT_A_MEMBER"};
  // The 4 must likewise follow the table's length.
  return rc < 0 ? "GS_WAITFOR_UNKNOWN" : pick(names, 4, static_cast<uint32_t>(rc), "GS_WAITFOR_UNKNOWN");
}
