// libvn_gscl: the group-services classes over libgp_vs's one connection. A GSController
// connects and runs dispatch (on as many threads as the caller likes); GSProvider joins a
// group and votes; GSSubscriber watches one. Callbacks run inside dispatch; a thread waiting in
// waitForNotification for its own request wakes after the matching callback returned.
#ifndef VN_GSCL_H
#define VN_GSCL_H

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vn/gp_vs.h"

namespace vorn_gscl_V1 {

enum GSClientState { GS_IDLE = 0, GS_JOINING = 1, GS_IAM_JOINED = 2, GS_SUBSCRIBING = 3, GS_SUBSCRIBED = 4 };
enum GSWaitForRC {
  GS_WAITFOR_NOT_REQUESTED = 0,
  GS_WAITFOR_PENDING = 1,
  GS_WAITFOR_RECEIVED = 2,
  GS_WAITFOR_NOT_A_MEMBER = 3
};
enum GSTrigger { GS_TRIGGER_AFTER_CALLBACK = 1 };

class GSMembershipList {
 public:
  uint32_t count() const { return static_cast<uint32_t>(list_.size()); }
  // The provider at `pos`; {0, 0} past the end.
  gp_vs_provider_t at(uint32_t pos) const;
  std::vector<gp_vs_provider_t>& providers() { return list_; }

 private:
  std::vector<gp_vs_provider_t> list_;
};

class GSClient {
 public:
  explicit GSClient(const char* group_name);
  virtual ~GSClient();
  GSClient(const GSClient&) = delete;
  GSClient& operator=(const GSClient&) = delete;

  virtual int type() const = 0;  // 1 provider, 2 subscriber
  int getClientState() const;
  uint32_t getMemberCount() const;
  // Non-zero when a member is at `pos` (its identity in *out).
  int getMemberAt(uint32_t pos, gp_vs_provider_t* out) const;
  int getMembers(GSMembershipList& out) const;
  const char* getGroupName() const { return name_.c_str(); }
  void setGroupName(const char* name);
  // GS_WAITFOR_*; *ntype and *summary are set for GS_WAITFOR_RECEIVED.
  int waitForNotification(int trigger, const struct timespec* deadline, uint32_t* ntype, uint32_t* summary);

  virtual void delayedErrorCb(const gp_vs_delayed_error_notification_t*) {}

 protected:
  int token_ = -1;
  std::string name_;
};

class GSProvider : public GSClient {
 public:
  GSProvider(const char* group_name, uint16_t instance, const char* source_group);
  ~GSProvider() override;
  int type() const override { return 1; }

  void setGroupAttributes(const gp_vs_group_attributes_t& attrs);
  virtual int joinGroup();
  virtual int goodbyeGroup();
  virtual int changeStateValue(const gp_vs_state_change_request_t& rq);
  // Leaves as a failure would (the provider's connection stays).
  virtual int leaveGroup();
  virtual int expelMembers(const gp_vs_membership_t& providers, uint32_t phases, uint32_t time_limit);
  virtual int send_message(const gp_vs_proposal_info_t& info);
  int send(const gp_vs_proposal_info_t& info) { return send_message(info); }
  // vote: 1 approve, 2 continue, 3 reject; default vote; state value or none; message or none.
  virtual int vote(uint32_t value, uint32_t default_vote, const gp_vs_state_value_t* state,
                   const gp_vs_provider_message_t* message);
  virtual int change_attributes(const gp_vs_group_attributes_t& attrs);
  gp_vs_provider_t getProviderId() const;

  virtual void nPhaseCb(const gp_vs_n_phase_notification_t*) {}
  virtual void approvedCb(const gp_vs_approved_notification_t*) {}
  virtual void rejectedCb(const gp_vs_rejected_notification_t*) {}
  virtual void announcementCb(const gp_vs_announcement_notification_t*) {}
  virtual void mergeCb(const gp_vs_merge_notification_t*) {}

 private:
  uint16_t instance_;
  gp_vs_group_attributes_t attrs_{};
  bool have_attrs_ = false;
};

class GSSubscriber : public GSClient {
 public:
  GSSubscriber(const char* group_name, uint32_t control);
  ~GSSubscriber() override;
  int type() const override { return 2; }
  virtual int subscribeGroup();
  virtual int unsubscribeGroup();
  virtual void subscribeCb(const gp_vs_subscription_notification_t*) {}

 private:
  uint32_t control_;
};

}  // namespace vorn_gscl_V1

namespace vorn_gscl_V3 {

struct gp_vs_limits {
  uint32_t max_provider_message_length;
  uint32_t max_state_value_length;
};

class GSController {
 public:
  explicit GSController(uint32_t version);
  virtual ~GSController();
  GSController(const GSController&) = delete;
  GSController& operator=(const GSController&) = delete;

  void getResponsiveness(gp_vs_responsiveness_t& out) const { out = resp_; }
  void setResponsiveness(const gp_vs_responsiveness_t& r) { resp_ = r; }
  // 0, or 17, 18, 19 while gsd cannot be reached.
  virtual int initialize();
  virtual int quit();
  virtual int responsivenessCb(const gp_vs_responsiveness_notification_t*) { return 1; }
  virtual void queryCb(const gp_vs_notification_header_t*) {}
  // One notification (GP_VS_BLOCKING waits for it); non-zero when the connection ended.
  virtual int dispatch(int mode);
  virtual int changeResponsiveness(const gp_vs_responsiveness_t& r);
  virtual int dissolveDomain(const gp_vs_domain_spec_t& spec);
  virtual void domainControlCb(const gp_vs_domain_control_notification_t*) {}
  int getGSDescriptor() const { return fd_; }
  int getLimits(gp_vs_limits& out) const;

 private:
  uint32_t version_;
  gp_vs_responsiveness_t resp_{};
  int fd_ = -1;
};

}  // namespace vorn_gscl_V3

// Names for traces.
const char* gscl_rc_name(int rc);
const char* gscl_request_type_name(uint32_t type);
const char* gscl_summary_a_code_name(uint32_t summary);
const char* gscl_notification_type_name(uint32_t type);
const char* gscl_GSClientStateName(int state);
const char* gscl_GSWaitForRCName(int rc);

#endif
