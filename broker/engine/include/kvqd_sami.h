/* kvqd_sami: select-and-monitor records. A registration by select string asks the managers of
 * every node that may hold matching resources to monitor the set of resources its select string
 * matches; a record stands for one such request on this node, for a local registration or for
 * one of another broker. The managers' answers and changes become additions to and removals
 * from a local registration's resource list, error events, or match responses to the
 * requesting broker. The makers of the internal commands that carry these requests are here
 * too (kvqd_cmdutils_sami.cpp). Main thread only. */
#ifndef KVQD_SAMI_H
#define KVQD_SAMI_H

#include <stdint.h>

#include "kvqd_ctb.h"
#include "kvqd_domain.h"

#define SAMI_EYE 0x53414D49u

/* Record flags. */
#define SAMI_F_NO_KEEP 0x01u   /* the registration is not kept (copied from the command) */
#define SAMI_F_EXTEND 0x02u    /* extends the registration; also set on a restart after reconnect */
#define SAMI_F_STARTED 0x04u   /* the manager started monitoring the match set */
#define SAMI_F_FAILED 0x08u    /* the manager answered with an error */
#define SAMI_F_NOT_HERE 0x10u  /* that error was "not available here" */
#define SAMI_F_REMOVE 0x20u    /* remove once the pending answer arrives (its requester went) */

/* Registration flag: select-and-monitor requests are active. */
#define CTB_F_SAMI 0x40u

/* Match codes. */
enum {
  SAMI_MATCH_START = 1,    /* the match set when monitoring starts */
  SAMI_MATCH_ADD = 2,      /* resources that started to match */
  SAMI_MATCH_REFRESH = 3,  /* resources to refresh */
  SAMI_MATCH_RESTART = 4,  /* the match set of a restarted monitoring */
  SAMI_MATCH_REMOVE = 5,   /* resources that stopped matching */
  SAMI_MATCH_ACK = 7,      /* a peer's select-and-monitor command was taken */
  SAMI_MATCH_UNLINK = 8,   /* resources a serving node dropped (undefined there) */
  SAMI_MATCH_UNDEFINED = 10,
};
/* Error kinds. */
enum { SAMI_OK = 0, SAMI_ERR_RM_GONE = 1, SAMI_ERR_ENUM = 2, SAMI_ERR_ACCESS = 3, SAMI_ERR_NOT_HERE = 4 };

/* Error texts of one match response together are cut to this many bytes. */
#define SAMI_ERR_TEXT_MAX 4000u
#define SAMI_HANDLES_PER_PACKET 200u

typedef struct sami_record {
  struct sami_record *next, *prev; /* in the class's circular list */
  uint32_t eye_catcher;
  uint16_t index;                  /* in idxctrl_sami_records */
  uint32_t seq;
  uint16_t class_id;
  uint32_t reg_index, reg_seq;     /* the requesting registration's tracking block */
  uint16_t flags;
  uint16_t node;                   /* the requesting broker's node, 0xffff for a local registration */
  uint16_t select_len;
  char *select;                    /* copy, zero-terminated */
  void *identity;                  /* copy of the requester's identity block (first word: length) */
  void *parked;                    /* a later command's queue element waiting for the answer */
  cluster_domain_info_t *domain;   /* the requesting broker's domain */
} sami_record_t;

/* ---- records ------------------------------------------------------------------------------- */
/* A record for a select-and-monitor command (genus 6), linked at the tail of its class's list;
 * null when the command cannot be read. */
sami_record_t *sami_make_record(cmd_trkng_blk_t *cmd);
/* The class's record for the command's registration (index, sequence number, requesting node
 * and domain), or null. */
sami_record_t *sami_find_record(cmd_trkng_blk_t *cmd);
void sami_remove_record(sami_record_t *rec);
/* The live record of an index with that sequence number, or null. */
sami_record_t *sami_record_at(uint32_t index, uint32_t seq);
/* The class's records, in order (tests and clean-up). */
uint32_t sami_class_records(uint16_t class_id, sami_record_t **out, uint32_t max);

/* ---- answers --------------------------------------------------------------------------------- */
/* A manager's answer or change for a record: `count` handles of 20 bytes, a match code, an error
 * kind with up to two texts, and the node identifier an answer names (a redirect). */
void sami_match_rsp(uint32_t record, uint32_t sequence, const uint8_t *handles, int count, int match_code,
                    int error_kind, const char *text, const char *text2, uint32_t node_id_lo,
                    uint32_t node_id_hi);
/* The class's resources were undefined: every record of the class removes them (code 5). */
void sami_undefine_not(const uint8_t *handles, uint32_t count);
/* The shared handling of a result; returns the registration to redirect (not available on a
 * node, for a registration globalized in a peer domain), else null. */
cmd_trkng_blk_t *common_match_rsp(sami_record_t *rec, const uint8_t *handles, uint32_t count, int code,
                                  int error_kind, const char *text, const char *text2, uint32_t node_id_lo,
                                  uint32_t node_id_hi);
/* The match response message to the requesting broker of a peer's record. */
void sami_send_rsp(const sami_record_t *rec, const uint8_t *handles, uint32_t count, int code, int error_kind,
                   const char *text, const char *text2, uint32_t node_id_lo, uint32_t node_id_hi);
/* The same for a registration named by its broker's block index and sequence number. */
void sami_send_match(cluster_domain_info_t *domain, uint16_t node, uint32_t reg_index, uint32_t reg_seq,
                     const uint8_t *handles, uint32_t count, int code, int error_kind, const char *text,
                     const char *text2, uint32_t node_id_lo, uint32_t node_id_hi);

/* ---- lifecycle ------------------------------------------------------------------------------- */
/* The class's manager is back: monitoring restarts for every record not refused as not here. */
void sami_re_enable_notification(uint16_t class_id);
/* A peer's connection closed: its records go, or, with an answer pending, go with the answer. */
void sami_clean_up(cluster_domain_info_t *domain, uint16_t node);
/* The target node of a select-and-monitor command is not in the cluster: the registration's
 * client hears that the node left (not for an extending command). */
void sami_send_error(cmd_trkng_blk_t *cmd, uint16_t node);
/* A registration's select-and-monitor request moves to another node: the redirect answer names
 * it (its node id, the answer's error kind), a command failed on a node, or a node was lost.
 * The first two give 0 when they moved it (or had nothing to do), 1 otherwise. */
int sami_redirect_rsp(cmd_trkng_blk_t *reg, uint64_t node_id, int error_kind);
int sami_redirect_err(cmd_trkng_blk_t *cmd, uint16_t failed);
void sami_redirect_alternate(cmd_trkng_blk_t *reg, uint16_t lost);
/* The rewritten select string of a registration by select string (its command buffer's second
 * slot), or null. */
const char *sami_reg_select(const cmd_trkng_blk_t *reg);
/* The register command's keep-registration option of a registration (1 kept). */
int sami_keeps_registration(const cmd_trkng_blk_t *reg);
/* Frees every record (tests). */
void sami_reset(void);

/* ---- internal commands (kvqd_cmdutils_sami.cpp) -------------------------------------------- */
/* A select-and-monitor start (genus 6, with `select`) or stop (genus 7, select null) for a
 * registration: node 0 its own target, > 0 that node alone, -1 this node alone. */
// The longest select string a select-and-monitor request carries: its length is 16 bits.
inline constexpr size_t kSamiSelectMax = 0xFFFF;
cmd_trkng_blk_t *cmdu_make_sami_cmd(cmd_trkng_blk_t *reg, int keep_reg, int node, int pd_id, int extend,
                                    const char *select);
/* Asks the class's manager to start (0x4023) or stop (0x4024) monitoring the record's match set. */
cmd_trkng_blk_t *cmdu_start_monitor_match_set(uint16_t class_id, const sami_record_t *rec);
cmd_trkng_blk_t *cmdu_stop_monitor_match_set(uint16_t class_id, const sami_record_t *rec);
/* A peer broker's registration lost resources here (undefined, or not permitted): its broker
 * is told to take them off its list (a match response of code 8, addressed by the register
 * command's id and sequence number, which name the registering block there). */
struct rsrc_handle_cb;
void cmdu_send_rh_to_unlink_from_erl(cmd_trkng_blk_t *reg, struct rsrc_handle_cb *const *rhcbs, uint32_t count);

#endif
