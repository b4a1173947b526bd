/* kvqd_gsi: the peer group of the peer domain, through group services (libgp_vs). The brokers
 * of the domain's nodes join one group; its membership says which peers are up, at which
 * level, and when one fails. Main thread only: every callback runs from gp_vs_dispatch in the
 * select loop. */
#ifndef KVQD_GSI_H
#define KVQD_GSI_H

#include <stddef.h>
#include <stdint.h>

#include "vn/gp_vs.h"

/* The instance number this broker joins with: its protocol level. */
#define GSI_INSTANCE 16u
/* The state value this broker proposes as the group's first member. */
#define GSI_STATE_LEN 41u

/* Node status bits of peer-domain entries kept by the peer group. */
#define GSI_NODE_MEMBER 0x1u
#define GSI_NODE_FAILED 0x2u
#define GSI_NODE_RECOVERY_PENDING 0x4u
#define GSI_NODE_OLD_LEVEL 0x10u

extern gp_vs_token_t peer_group_ID;
extern uint32_t kvqd_provider_ID;
extern uint32_t cur_group_state_length;
extern uint32_t vorn_active_version;

/* Group-state value kept as given (at most 256 bytes; the rest zero). */
void gsi_take_group_state(const void *value, uint32_t length);
/* The two texts of the kept value as the long status shows them, each cut at its field's end:
 * the holder's node number (bytes 4-8) and the class-definition version (bytes 9-40). */
void gsi_group_state_texts(char pinst[6], char cdb[33]);
/* The 41-byte value this broker proposes (node number, class-definition version). */
void gsi_make_state_value(unsigned char out[GSI_STATE_LEN]);

/* The group's callbacks (exposed for tests that feed notifications in). */
void gsi_nphase_cb(const gp_vs_n_phase_notification_t *n);
void gsi_approve_cb(const gp_vs_approved_notification_t *n);
void gsi_reject_cb(const gp_vs_rejected_notification_t *n);
void gsi_announce_cb(const gp_vs_announcement_notification_t *n);
void gsi_merge_cb(const gp_vs_merge_notification_t *n);
void gsi_error_cb(const gp_vs_delayed_error_notification_t *n);
void gsi_domain_control_cb(const gp_vs_domain_control_notification_t *n);
/* The vote gsi_nphase_cb chose last (tests): vote, whether a state value went with it, the
 * default vote. */
typedef struct gsi_vote_rec {
  uint32_t vote, with_state, default_vote;
} gsi_vote_rec_t;
extern gsi_vote_rec_t gsi_last_vote;
/* Test support: forgets membership, the kept state value and the connection; a token to take
 * notifications for as the group's. */
void gsi_reset(void);
void gsi_test_set_token(gp_vs_token_t t);

#endif
