// C views of decoded notifications (valid while the view lives) and the requests the C calls
// and the classes share.
#ifndef VN_GS_VIEWS_H
#define VN_GS_VIEWS_H

#include <vector>

#include "vn/gp_vs.h"
#include "vn/gs_wire.h"

namespace vn::gs {

struct ProposalView {
  std::vector<gp_vs_provider_t> current, changing;
  gp_vs_n_phase_notification_t n{};
  ProposalView(const Note& note, int token);
};

struct SubscriptionView {
  std::vector<gp_vs_provider_t> full, changing;
  std::vector<gp_vs_ip_addr> full_addr, changing_addr;
  gp_vs_subscription_notification_t n{};
  SubscriptionView(const Note& note, int token);
};

struct AnnouncementView {
  std::vector<gp_vs_provider_t> providers;
  gp_vs_announcement_notification_t n{};
  AnnouncementView(const Note& note, int token);
};

gp_vs_delayed_error_notification_t delayed_error_view(const Note& n, int token);
gp_vs_domain_control_notification_t domain_view(const Note& n);

struct ProviderCallbacks {
  gp_vs_n_phase_cb_t nphase;
  gp_vs_approved_cb_t approved;
  gp_vs_rejected_cb_t rejected;
  gp_vs_announcement_cb_t announcement;
  gp_vs_merge_cb_t merge;
  gp_vs_error_cb_t error;
};
void deliver_provider(const Note& n, int token, const ProviderCallbacks& cb);

// Requests on a joined group (token): the protocol and phase voted on are the last announced.
int vote_on(int token, uint32_t vote, const gp_vs_state_value_t* state, const gp_vs_provider_message_t* msg,
            uint32_t default_vote);
int propose(int token, uint32_t kind, uint32_t phases, uint32_t time_limit, const gp_vs_state_value_t* state,
            const gp_vs_provider_message_t* msg, const gp_vs_membership_t* expel);
int goodbye(int token);
int unsubscribe(int token);
int change_responsiveness(const gp_vs_responsiveness_t& r);

}  // namespace vn::gs

#endif
