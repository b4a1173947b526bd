/* libgp_vs: the client of the group-services daemon gsd (C calls).
 *
 * One connection per process, over the Unix stream socket "/var/vn/run/gs/gsd.sock" of the
 * run root. Groups are provider groups: members join, vote in n-phase protocols (joins,
 * leaves, failures, provider messages, state-value changes, expels) and hear the outcomes as
 * notifications; subscribers watch a group without joining it. Every notification is checked
 * against this client's own groups and requests before a callback sees it.
 *
 * A provider identity is {instance, node}; its 32-bit form (gp_vs_provider_to_u32) has the node
 * in the high half. gsd stamps the node half; a client only chooses the instance. */
#ifndef VN_GP_VS_H
#define VN_GP_VS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. */
#define GP_VS_OK 0
#define GP_VS_CONNECTION_CLOSED 1 /* gp_vs_dispatch: gsd ended the connection */
#define GP_VS_BAD_ARGUMENT 2
#define GP_VS_NO_INIT 3                     /* not set up */
#define GP_VS_ALREADY_INIT 4
#define GP_VS_NOT_A_MEMBER 5
#define GP_VS_STALE_VOTE 6                  /* a vote for a protocol or phase not running */
#define GP_VS_TOO_MANY_GROUPS 7
#define GP_VS_MESSAGE_TOO_LONG 8
#define GP_VS_ALREADY_MEMBER 9
#define GP_VS_UNKNOWN_GROUP 10              /* the group has no members */
#define GP_VS_NO_PROTOCOL 11                /* nothing to vote on */
#define GP_VS_DUPLICATE_INSTANCE_NUMBER 15
#define GP_VS_COLLIDE 16                    /* another protocol runs in the group */
#define GP_VS_SOCK_CREATE_FAILED 17
#define GP_VS_SOCK_INIT_FAILED 18           /* the daemon refused the connection */
#define GP_VS_CONNECT_FAILED 19             /* no daemon, or it has not joined its peers yet */
#define GP_VS_INTERNAL_ERROR 20

/* Vote values. */
#define GP_VS_NULL_VOTE 0
#define GP_VS_VOTE_APPROVE 1
#define GP_VS_VOTE_CONTINUE 2
#define GP_VS_VOTE_REJECT 3

/* Protocol types. */
#define GP_VS_RESPONSIVENESS 0
#define GP_VS_JOIN 1
#define GP_VS_FAILURE_LEAVE 2
#define GP_VS_LEAVE 3
#define GP_VS_EXPEL 4
#define GP_VS_CHANGE_STATE_VALUE 5
#define GP_VS_PROVIDER_MESSAGE 6

/* Notification types. */
#define GP_VS_RESPONSIVENESS_NOTIFICATION 1
#define GP_VS_DELAYED_ERROR_NOTIFICATION 2
#define GP_VS_N_PHASE_NOTIFICATION 3
#define GP_VS_APPROVED_NOTIFICATION 4
#define GP_VS_REJECTED_NOTIFICATION 5
#define GP_VS_ANNOUNCEMENT_NOTIFICATION 6
#define GP_VS_SUBSCRIPTION_NOTIFICATION 7
#define GP_VS_MERGE_NOTIFICATION 8
#define GP_VS_DOMAIN_CONTROL_NOTIFICATION 9
#define GP_VS_QUERY_NOTIFICATION 10

/* Request types (of delayed errors). */
#define GP_VS_JOIN_REQUEST 1
#define GP_VS_LEAVE_REQUEST 2
#define GP_VS_EXPEL_REQUEST 3
#define GP_VS_STATE_VALUE_REQUEST 4
#define GP_VS_PROVIDER_MESSAGE_REQUEST 5
#define GP_VS_SUBSCRIBE_REQUEST 6
#define GP_VS_VOTE_REQUEST 7

/* Summary codes (bits). */
#define GP_VS_SUMMARY_APPROVED 0x1
#define GP_VS_EXPLICIT_REJECT 0x2
#define GP_VS_DEFAULT_APPROVE 0x4
#define GP_VS_DEFAULT_REJECT 0x8
#define GP_VS_TIME_LIMIT_EXCEEDED 0x10
#define GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY 512

/* Announcement bits. */
#define GP_VS_PROVIDER_IS_SLOW 0x10
#define GP_VS_PROVIDER_NOT_RESPONDING 0x40
#define GP_VS_GROUP_DISSOLVED 0x80

/* Changed items of a proposal. */
#define GP_VS_UPDATED_MEMBERSHIP 0x1
#define GP_VS_UPDATED_STATE_VALUE 0x4
#define GP_VS_UPDATED_PROVIDER_MESSAGE 0x10

/* Group attributes. */
#define GP_VS_BATCH_JOINS 1
#define GP_VS_BATCH_LEAVES 2
#define GP_VS_BATCH_BOTH 3
#define GP_VS_ONE_PHASE 1
#define GP_VS_N_PHASE 2
#define GP_VS_DISSOLVE_MERGE 0

/* Subscription controls and notification bits. */
#define GP_VS_SUBSCRIBE_STATE 0x1
#define GP_VS_SUBSCRIBE_JOINS 0x2
#define GP_VS_SUBSCRIBE_LEAVES 0x4
#define GP_VS_SUBSCRIBE_MEMBERSHIP 0x8
#define GP_VS_SUBSCRIBE_DELTAS_ONLY 0x6
#define GP_VS_SUBSCRIBE_ALL_MEMBERSHIP 0xE
#define GP_VS_SUBSCRIBE_STATE_AND_MEMBERSHIP 0xF
#define GP_VS_SUBSCRIBE_PERSISTENCE 0x200
#define GP_VS_SUBSCRIPTION_DISSOLVED 0x80
#define GP_VS_SUBSCRIPTION_GS_DIED 0x100

/* Responsiveness types (bits). */
#define GP_VS_PING_RESPONSIVENESS 0x1
#define GP_VS_KEEP_CHECK_RESPONSIVENESS 0x10000
#define GP_VS_ANNOUNCEMENT_WHEN_SLOW 0x1000000
#define GP_VS_DAEMON_MUST_DIE_WHEN_SLOW 0x4000000
#define GP_VS_CLOSE_CLIENT_SOCKET 0x8000000

/* Dispatch modes. */
#define GP_VS_NON_BLOCKING 0
#define GP_VS_BLOCKING 1

#define GP_VS_MAX_PROVIDER_MESSAGE_LENGTH 16384
#define GP_VS_MAX_STATE_VALUE_LENGTH 256
#define GP_VS_MAX_GROUP_NAME_LENGTH 127

typedef int gp_vs_token_t;

typedef struct gp_vs_provider {
  uint16_t gs_instance_number;
  uint16_t gs_node_number;
} gp_vs_provider_t;

/* The 32-bit form: node in the high half. All ones: group services itself. */
static inline uint32_t gp_vs_provider_to_u32(gp_vs_provider_t p) {
  return ((uint32_t)p.gs_node_number << 16) | p.gs_instance_number;
}
static inline gp_vs_provider_t gp_vs_provider_from_u32(uint32_t v) {
  gp_vs_provider_t p = {(uint16_t)(v & 0xffff), (uint16_t)(v >> 16)};
  return p;
}

typedef struct gp_vs_state_value {
  uint32_t gs_length;
  const void *gs_state;
} gp_vs_state_value_t;

typedef struct gp_vs_provider_message {
  uint32_t gs_length;
  const void *gs_message;
} gp_vs_provider_message_t;

typedef struct gp_vs_membership {
  uint32_t gs_count;
  const gp_vs_provider_t *gs_providers;
} gp_vs_membership_t;

typedef struct gp_vs_ip_addr {
  uint8_t gs_bytes[16]; /* IPv4 in the first 4 bytes, network order */
} gp_vs_ip_addr;

typedef struct gp_vs_adapter_ip_membership {
  uint32_t gs_count;
  const gp_vs_ip_addr *gs_addresses;
} gp_vs_adapter_ip_membership_t;

typedef struct gp_vs_responsiveness {
  uint32_t gs_responsiveness_type;
  uint32_t gs_interval;     /* seconds */
  uint16_t gs_response_time_limit; /* seconds */
} gp_vs_responsiveness_t;

/* The attributes a group is made with (by its first joiner). */
typedef struct gp_vs_group_attributes {
  uint16_t gs_version;
  uint16_t gs_sizeof_group_attributes;
  uint16_t gs_client_version;
  uint32_t gs_batch_control;
  uint32_t gs_num_phases;
  uint32_t gs_source_reflection_num_phases;
  uint32_t gs_group_default_vote;
  uint32_t gs_merge_control;
  uint16_t gs_time_limit;             /* seconds per phase of joins, 0: gsd's 60 */
  uint16_t gs_source_protocol_time_limit; /* seconds per phase of leaves and failures */
  const char *gs_group_name;
  const char *gs_source_group_name;
} gp_vs_group_attributes_t;

/* A proposal as the notifications carry it. The pointers stay valid during the callback. */
typedef struct gp_vs_proposal {
  uint32_t gs_protocol_number;
  uint32_t gs_protocol_type;
  uint32_t gs_phase_number;
  uint32_t gs_num_phases;
  uint32_t gs_time_limit;
  uint32_t gs_changed_items;
  uint32_t gs_proposed_by; /* 32-bit provider form; all ones: group services */
  gp_vs_membership_t gs_current_providers;
  gp_vs_membership_t gs_changing_providers;
  uint32_t gs_leave_code_count;
  const uint32_t *gs_leave_codes;
  gp_vs_state_value_t gs_current_state_value;
  gp_vs_state_value_t gs_proposed_state_value;
  gp_vs_provider_message_t gs_provider_message;
} gp_vs_proposal_t;

typedef struct gp_vs_notification_header {
  uint32_t gs_notification_type;
  gp_vs_token_t gs_token; /* the group token, -1 for connection-wide ones */
} gp_vs_notification_header_t;

typedef struct gp_vs_n_phase_notification {
  gp_vs_notification_header_t gs_header;
  uint32_t gs_protocol_type;
  uint32_t gs_summary_code;
  uint32_t gs_time_limit;
  gp_vs_proposal_t gs_proposal;
} gp_vs_n_phase_notification_t;

typedef gp_vs_n_phase_notification_t gp_vs_approved_notification_t;
typedef gp_vs_n_phase_notification_t gp_vs_rejected_notification_t;
typedef gp_vs_n_phase_notification_t gp_vs_merge_notification_t;

typedef struct gp_vs_announcement_notification {
  gp_vs_notification_header_t gs_header;
  uint32_t gs_summary_code;
  gp_vs_membership_t gs_providers;
} gp_vs_announcement_notification_t;

typedef struct gp_vs_delayed_error_notification {
  gp_vs_notification_header_t gs_header;
  uint32_t gs_request_type;
  uint32_t gs_return_code;
  uint32_t gs_protocol_type;
} gp_vs_delayed_error_notification_t;

typedef struct gp_vs_subscription_notification {
  gp_vs_notification_header_t gs_header;
  uint32_t gs_subscription_type;
  gp_vs_membership_t gs_full_membership;
  gp_vs_membership_t gs_changing_membership;
  gp_vs_state_value_t gs_state_value;
  gp_vs_adapter_ip_membership_t gs_full_adapter_membership;
  gp_vs_adapter_ip_membership_t gs_changing_adapter_membership;
} gp_vs_subscription_notification_t;

/* A sub-domain: coordinator node, incarnation, node count. */
typedef struct gp_vs_domain_spec {
  uint32_t gs_node_number;
  uint32_t gs_pad;
  uint64_t gs_instance;
  uint32_t gs_size;
  uint32_t gs_pad2;
} gp_vs_domain_spec_t;

typedef struct gp_vs_domain_control_notification {
  gp_vs_notification_header_t gs_header;
  uint32_t gs_domain_control_type; /* 1 discover, 2 merge, 3 active version changed */
  gp_vs_domain_spec_t gs_own;
  gp_vs_domain_spec_t gs_other;
  uint32_t gs_active_version;
} gp_vs_domain_control_notification_t;

typedef struct gp_vs_responsiveness_notification {
  gp_vs_notification_header_t gs_header;
  uint32_t gs_sequence;
} gp_vs_responsiveness_notification_t;

typedef struct gp_vs_vorn_version {
  uint16_t gs_version, gs_release, gs_modification, gs_fix;
  uint32_t gs_vrmf;
} gp_vs_vorn_version_t;

/* A proposal a member makes: phases (1 or GP_VS_N_PHASE), time limit per phase in seconds,
 * and the message or state value. */
typedef struct gp_vs_proposal_info {
  uint32_t gs_num_phases;
  uint32_t gs_time_limit;
  gp_vs_provider_message_t gs_message;
} gp_vs_proposal_info_t;

typedef struct gp_vs_state_change_request {
  uint32_t gs_num_phases;
  uint32_t gs_time_limit;
  uint32_t gs_length;
  const void *gs_state;
} gp_vs_state_change_request_t;

/* Connection callbacks. The responsiveness callback answers 1 when responsive. */
typedef int (*gp_vs_responsiveness_cb_t)(const gp_vs_responsiveness_notification_t *);
typedef void (*gp_vs_error_cb_t)(const gp_vs_delayed_error_notification_t *);
typedef void (*gp_vs_query_cb_t)(const gp_vs_notification_header_t *);
typedef void (*gp_vs_domain_control_cb_t)(const gp_vs_domain_control_notification_t *);

/* Group callbacks. */
typedef void (*gp_vs_n_phase_cb_t)(const gp_vs_n_phase_notification_t *);
typedef void (*gp_vs_approved_cb_t)(const gp_vs_approved_notification_t *);
typedef void (*gp_vs_rejected_cb_t)(const gp_vs_rejected_notification_t *);
typedef void (*gp_vs_announcement_cb_t)(const gp_vs_announcement_notification_t *);
typedef void (*gp_vs_merge_cb_t)(const gp_vs_merge_notification_t *);
typedef void (*gp_vs_subscription_cb_t)(const gp_vs_subscription_notification_t *);

typedef struct gp_vs_join_request {
  const gp_vs_group_attributes_t *gs_group_attributes;
  uint16_t gs_instance_number;
  const char *gs_group_name;
  gp_vs_n_phase_cb_t gs_n_phase_cb;
  gp_vs_approved_cb_t gs_approved_cb;
  gp_vs_rejected_cb_t gs_rejected_cb;
  gp_vs_announcement_cb_t gs_announcement_cb;
  gp_vs_merge_cb_t gs_merge_cb;
} gp_vs_join_request_t;

/* Connects to gsd. version and max_groups: the caller's (checked: version >= 1, 1..64
 * groups). *descriptor: readable when notifications wait. Returns 0, 17, 18 or 19 while gsd
 * is not available, other codes for misuse. */
int gp_vs_setup(int version, int max_groups, int *descriptor, int flags,
                const gp_vs_responsiveness_t *responsiveness, int reserved,
                gp_vs_responsiveness_cb_t responsiveness_cb, gp_vs_error_cb_t error_cb,
                gp_vs_query_cb_t query_cb, gp_vs_domain_control_cb_t domain_control_cb);
/* gp_vs_setup without responsiveness checks. */
int gp_vs_init(int version, int max_groups, int *descriptor, gp_vs_error_cb_t error_cb);
int gp_vs_get_vorn_active_version(gp_vs_vorn_version_t *out);
int gp_vs_join(gp_vs_token_t *token, const gp_vs_join_request_t *request);
int gp_vs_vote(gp_vs_token_t token, uint32_t vote, const gp_vs_state_value_t *state,
               const gp_vs_provider_message_t *message, uint32_t default_vote);
int gp_vs_send_message(gp_vs_token_t token, const gp_vs_proposal_info_t *info);
int gp_vs_change_state_value(gp_vs_token_t token, const gp_vs_state_change_request_t *request);
int gp_vs_goodbye(gp_vs_token_t token);
int gp_vs_expel(gp_vs_token_t token, const gp_vs_membership_t *providers, uint32_t num_phases,
                uint32_t time_limit);
int gp_vs_subscribe(gp_vs_token_t *token, const char *group, uint32_t control,
                    gp_vs_subscription_cb_t cb);
int gp_vs_unsubscribe(gp_vs_token_t token);
int gp_vs_change_responsiveness(const gp_vs_responsiveness_t *responsiveness);
/* Runs the callbacks of waiting notifications (GP_VS_BLOCKING: waits for one). 0, or 1
 * when gsd ended the connection (after an announcement 512 to every group). */
int gp_vs_dispatch(int mode);
int gp_vs_quit(void);

/* This client's copy of a group's member list (in join order); 0 or GP_VS_NOT_A_MEMBER. */
int gp_vs_get_membership(gp_vs_token_t token, gp_vs_provider_t *out, uint32_t *count);
/* This client's provider identity in a group (valid once joined). */
int gp_vs_get_provider(gp_vs_token_t token, gp_vs_provider_t *out);

#ifdef __cplusplus
}
#endif

#endif
