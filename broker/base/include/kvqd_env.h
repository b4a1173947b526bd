/* kvqd_env: run directories, node identity, cluster modes and environment. */
#ifndef KVQD_ENV_H
#define KVQD_ENV_H

#include <stdint.h>

#define KVQD_LCK_DIR "/var/vn/IW/lck/vq"
#define KVQD_SOC_DIR "/var/vn/IW/soc/vq"
#define KVQD_LOG_DIR "/var/vn/IW/log/vq"
#define KVQD_RUN_DIR "/var/vn/IW/run/vq"
#define KVQD_ISDD_FILE "/var/vn/cfg/vnkvq.isdd"
#define KVQD_MCPTBL_FILE "/var/vn/cfg/vnkvq.mcptbl"

/* Cluster information as the common utilities report it. */
typedef struct kvqd_cluster_info {
  char cluster_id[64];
  char cluster_name[64];
  int32_t node_number;
} kvqd_cluster_info_t;

extern const char *const dirpaths[3];
extern uint64_t node_ID;
extern char str_node_ID[19];
extern const char str_LOCALHOST[];
extern int str_node_ID_LOCALHOST_len_diff;
extern uint16_t node_number_SR;
extern char str_node_number_SR[12];
extern char cluster_id[64];
extern char cluster_name[64];
extern uint64_t internal_cluster_id;
extern char offline_cluster_name[64];
extern char offline_cluster_id[64];
extern uint64_t offline_internal_cluster_id;
extern char *local_node_names[2];
extern char *pd_name_sub;
extern uint16_t daemon_port_number; /* network order */
/* This run of the daemon: its start time and process (set when it becomes a daemon); peer
 * packets carry it. */
extern uint64_t daemon_incarnation;

void mk_vq_dirs(void);
void get_cluster_info(kvqd_cluster_info_t *info);
void env_set(int ffdc_rc);
void get_daemon_port_number(void);
/* Parses a resource identifier's first three 32-bit words (hex groups). 0 or -1. */
int kvqd_rsrc_id_words(const char *text, uint32_t words[3]);

#endif
