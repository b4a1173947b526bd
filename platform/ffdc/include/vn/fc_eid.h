/* Failure identifiers: 42 printable characters naming where (error log template, error stack
 * file, syslog class), when and on which node a failure was recorded. */
#ifndef VN_FC_EID_H
#define VN_FC_EID_H

#include <stdint.h>
#include <sys/time.h>

#include "vn/fc_util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FC_LOC_ERRLOG 0
#define FC_LOC_STACK 1
#define FC_LOC_SYSLOG 2

/* Slots of the local address list, and of decoded stack file names. */
#define FC_IPADDR_SLOT 46
#define FC_IPADDR_SLOTS 20
#define FC_STACK_SLOT 256

extern const char fc_b64_alphabet[65];

int fc_l64a_r(uint64_t convert, char *buffer, int length);
uint64_t fc_a64l(const char *convert);
/* The value of the first n characters of s (the same rule as fc_a64l). */
uint64_t fc_a64l_n(const char *s, int n);
/* 1 when s is exactly 42 characters of the identifier alphabet. */
int fc_eid_text_ok(const char *s);

int fc_generate_eid(int debug_active, const char *debug_file, const char *stack_file,
                    uint32_t err_templ_label, int32_t *timestamp, char *ffdcid);
int fc_generate_eid_2(int debug_active, const char *debug_file, const char *stack_file,
                      uint32_t err_templ_label, int bsd_facility, int bsd_priority,
                      int32_t *timestamp, char *ffdcid);
int fc_decode_eid(int debug_active, const char *debug_file, const char *ffdcid, int32_t *local_fid,
                  int32_t *version_id, int32_t *location_mask, char *stack_file,
                  uint32_t *err_templ_label, struct timeval *timestamp, unsigned char *ip_addr,
                  int32_t *ipv6_flag);
int fc_decode_eid_2(int debug_active, const char *debug_file, const char *ffdcid,
                    int32_t *local_fid, int32_t *version_id, int32_t *location_mask,
                    char *stack_file_list, int stack_file_limit, uint32_t *err_templ_label,
                    int32_t *bsd_facility, int32_t *bsd_priority, struct timeval *timestamp,
                    unsigned char *ip_addr, int32_t *ipv6_flag);
/* The outputs of fc_decode_eid_2 with room for four candidate stack files, as the tools ask
 * for them; rc is the decoder's result. */
typedef struct fc_decoded {
  int rc;
  int32_t local, version, location, facility, priority, ipv6;
  uint32_t templ;
  struct timeval timestamp;
  unsigned char addr[16];
  char slots[4 * FC_STACK_SLOT];
} fc_decoded_t;
int fc_decode_eid_4(int debug_active, const char *debug_file, const char *ffdcid, fc_decoded_t *d);

/* fc_generate_eid_2 with the node-address part given instead of read from FFDCADDR. */
int fc_generate_eid_2_at(const char *addr25, const char *stack_file, uint32_t err_templ_label,
                         int bsd_facility, int bsd_priority, int32_t *timestamp, char *ffdcid);
void fc_selector_substr(const char *fid, char *selector);
int fc_get_ipaddr(int debug_active, const char *debug_file, char *ip_addr, char *ipv6_flag);
int fc_obtain_ipaddrs(int debug_active, const char *debug_file, char *addr, int findfirst,
                      int *num_found);
int fc_conv_ipaddr(int debug_active, const char *debug_file, const char *ip64_rep, char ipv6_flag,
                   unsigned char *ip_addr);
int fc_test_ipaddr(int debug_active, const char *debug_file, const char *ip_addr,
                   const char *ip_list);

/* Encoders and decoders of the parts (outputs are fixed-width, not NUL-terminated unless
 * said). */
int fc_get_base_64_hdr(int version, int location, char *out1);
int fc_conv_base_64_hdr(char c, int *version, int *location);
int fc_get_base_64_inode(const char *stack_file, char *out6);
int fc_get_base_64_templ(uint32_t templ, char *out6);
int fc_get_base_64_selector(int facility, int priority, char *out6);
int fc_conv_base_64_selector(const char *sel6, int32_t *facility, int32_t *priority);
int fc_get_base_64_time(int64_t sec, long usec, char *out10);
/* The 24 address characters of an address text (IPv4 dotted or IPv6), NUL-terminated, and
 * the type character. */
int fc_encode_ipaddr_text(const char *text, char *out25, char *type);
int fc_is_addr_ipv6_type(const char *addr);

#ifdef __cplusplus
}
#endif

#endif
