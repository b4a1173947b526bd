// A double of gsd's client side for the daemon's group-services objects: it records what the
// provider asks of group services (joins, proposals, votes, goodbyes), answers waits from a
// script, and keeps the daemon alive where it would end (restarts are recorded, ends thrown).
// Notifications are built here as the client library hands them to the callbacks.
#ifndef VN_DRM_FAKE_GS_H
#define VN_DRM_FAKE_GS_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "domainrm.h"
#include "vn/drm_pgmsg.h"

namespace drmtest {

struct Ended {
  int code;
};

struct Vote {
  uint32_t value;
  std::vector<uint8_t> state;
  std::vector<uint8_t> message;
};

struct WaitStep {
  int rc;  // GS_WAITFOR_*
  uint32_t ntype = 0;
  uint32_t summary = 0;
  int stateAfter = -1;  // the client state from then on (-1: unchanged)
};

class FakeProvider : public domainrm::DomainRMProvider {
 public:
  explicit FakeProvider(domainrm::DomainRMController* c = nullptr) : DomainRMProvider(domainrm::kRmName, 0, c) {}

  std::vector<Vote> votes;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<int> sendRcs, joinRcs;  // answers in order; 0 once used up
  std::deque<WaitStep> waits;
  std::vector<int> restarts;  // error-log templates of the restarts asked for
  int state = vorn_gscl_V1::GS_IAM_JOINED;
  std::vector<gp_vs_provider_t> members;
  gp_vs_provider_t me{0, 1};
  int joins = 0, goodbyes = 0, reconnects = 0;
  long long slept = 0;
  bool connected = true;

  uint32_t lastVote() const { return votes.empty() ? 0 : votes.back().value; }
  // The text of the last vote's rejection message, "" without one.
  std::string lastReason() const {
    if (votes.empty() || votes.back().message.empty()) return "";
    cu_error_t* e = nullptr;
    if (domainrm::convertGSLMsgToError(votes.back().message.data(), votes.back().message.size(), &e) != 0 || !e)
      return "?";
    std::string t = errorText(e);
    cu_rel_error_1(e);
    return t;
  }
  static std::string errorText(const cu_error_t* e) {
    if (!e) return "";
    char* m = nullptr;
    std::string t;
    if (cu_get_errmsg_1(e, &m) == 0 && m) t = m;
    if (m) cu_rel_errmsg_1(m);
    return t;
  }

 protected:
  int gsJoinGroup() override {
    const int rc = joins < int(joinRcs.size()) ? joinRcs[size_t(joins)] : 0;
    ++joins;
    return rc;
  }
  int gsGoodbyeGroup() override {
    ++goodbyes;
    return 0;
  }
  int gsSendMessage(const gp_vs_proposal_info_t& info) override {
    const auto* b = static_cast<const uint8_t*>(info.gs_message.gs_message);
    sent.emplace_back(b, b + info.gs_message.gs_length);
    return sent.size() <= sendRcs.size() ? sendRcs[sent.size() - 1] : 0;
  }
  int gsVote(uint32_t value, uint32_t, const gp_vs_state_value_t* s, const gp_vs_provider_message_t* m) override {
    Vote v{value, {}, {}};
    if (s && s->gs_state) v.state.assign(static_cast<const uint8_t*>(s->gs_state),
                                         static_cast<const uint8_t*>(s->gs_state) + s->gs_length);
    if (m && m->gs_message) v.message.assign(static_cast<const uint8_t*>(m->gs_message),
                                             static_cast<const uint8_t*>(m->gs_message) + m->gs_length);
    votes.push_back(std::move(v));
    return 0;
  }
  int gsClientState() const override { return state; }
  uint32_t gsMemberCount() const override { return uint32_t(members.size()); }
  int gsMemberAt(uint32_t pos, gp_vs_provider_t* out) const override {
    if (pos >= members.size()) return 0;
    if (out) *out = members[pos];
    return 1;
  }
  int gsWait(const struct timespec* deadline, uint32_t* ntype, uint32_t* summary) override {
    // A deadline in the past asks what the client kept of earlier protocols: nothing.
    if (deadline && deadline->tv_sec == 0) return vorn_gscl_V1::GS_WAITFOR_NOT_REQUESTED;
    if (waits.empty()) return vorn_gscl_V1::GS_WAITFOR_NOT_A_MEMBER;
    WaitStep w = waits.front();
    waits.pop_front();
    if (w.stateAfter >= 0) state = w.stateAfter;
    *ntype = w.ntype;
    *summary = w.summary;
    return w.rc;
  }
  gp_vs_provider_t gsProviderId() const override { return me; }
  uint32_t gsMaxMessageLength() const override { return GP_VS_MAX_PROVIDER_MESSAGE_LENGTH; }
  bool kvqConnected() const override { return connected; }
  void sleepUs(long long us) override { slept += us; }
  void gsReconnect() override { ++reconnects; }
  void restartDaemon(int tmpl, int, const void*, int, int) override { restarts.push_back(tmpl); }
  void endDaemon(int code) override { throw Ended{code}; }
};

// A notification as the client library delivers it; the vectors keep what it points to.
struct Note {
  gp_vs_n_phase_notification_t n{};
  std::vector<uint8_t> message, current, proposed;
  std::vector<gp_vs_provider_t> currentProviders, changingProviders;

  Note(uint32_t protocol, uint32_t proposedBy) {
    n.gs_protocol_type = protocol;
    n.gs_proposal.gs_protocol_type = protocol;
    n.gs_proposal.gs_proposed_by = proposedBy;
    n.gs_proposal.gs_num_phases = 2;
  }
  Note& withMessage(std::vector<uint8_t> m) {
    message = std::move(m);
    n.gs_proposal.gs_changed_items |= GP_VS_UPDATED_PROVIDER_MESSAGE;
    n.gs_proposal.gs_provider_message = {uint32_t(message.size()), message.empty() ? nullptr : message.data()};
    return *this;
  }
  Note& withReason(std::vector<uint8_t> m) {  // a rejection's message, no changed-items bit
    message = std::move(m);
    n.gs_proposal.gs_provider_message = {uint32_t(message.size()), message.empty() ? nullptr : message.data()};
    return *this;
  }
  Note& withCurrentState(std::vector<uint8_t> s) {
    current = std::move(s);
    n.gs_proposal.gs_current_state_value = {uint32_t(current.size()), current.data()};
    return *this;
  }
  Note& withProposedState(std::vector<uint8_t> s) {
    proposed = std::move(s);
    n.gs_proposal.gs_proposed_state_value = {uint32_t(proposed.size()), proposed.data()};
    return *this;
  }
  Note& withProviders(std::vector<gp_vs_provider_t> cur, std::vector<gp_vs_provider_t> changing) {
    currentProviders = std::move(cur);
    changingProviders = std::move(changing);
    n.gs_proposal.gs_current_providers = {uint32_t(currentProviders.size()), currentProviders.data()};
    n.gs_proposal.gs_changing_providers = {uint32_t(changingProviders.size()), changingProviders.data()};
    return *this;
  }
  Note& onePhase() {
    n.gs_proposal.gs_num_phases = 1;
    return *this;
  }
  Note& summary(uint32_t s) {
    n.gs_summary_code = s;
    return *this;
  }
  const gp_vs_n_phase_notification_t* get() const { return &n; }
};

inline std::vector<uint8_t> stateValue(uint64_t v) {
  uint8_t b[domainrm::kStateValueLen];
  uint32_t len = 0;
  domainrm::packState(v, b, &len);
  return {b, b + len};
}

// The first segment of a payload, as a proposer sends it.
inline std::vector<uint8_t> segment(int request, std::vector<uint8_t> payload = {}, uint32_t capacity = 16320) {
  std::vector<uint8_t> out;
  domainrm::buildFirstSegment(request, payload, 0, capacity, out);
  return out;
}

inline std::vector<uint8_t> nodeText(int32_t n, const char* name) {
  std::string t;
  domainrm::encode_stop_request_message(n, name, t);
  return {t.begin(), t.end()};
}

inline std::vector<uint8_t> nodeList(std::vector<int32_t> nodes) {
  std::vector<uint8_t> out;
  domainrm::encode_stop_multiple_request_message(nodes, out);
  return out;
}

inline uint32_t providerU32(uint16_t node, uint16_t instance = 0) { return (uint32_t(node) << 16) | instance; }

}  // namespace drmtest

#endif
