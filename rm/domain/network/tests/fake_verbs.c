/* A verbs library for the annotation's tests: the eight entry points the daemon resolves, over
 * two devices of two ports each. The structures are laid out as the verbs library's own
 * (x86_64), field by field. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Answers device, port and GID queries from a static table of two devices, with values computed
   from the device's index and the port number so that a test can work out what to expect. A caller
   takes the list, opens an entry into a heap context that points back at it, queries through that
   context, then closes it and frees the list. The table itself is never allocated or freed, so a
   device pointer outlives both the list and the context. */
struct ibv_device {
  char name[64];
  int index;
};
struct ibv_context {
  struct ibv_device* device;
};

struct ibv_device_attr {
  char fw_ver[64];
  uint64_t node_guid;
  uint64_t sys_image_guid;
  uint64_t max_mr_size;
  uint64_t page_size_cap;
  uint32_t vendor_id;
  uint32_t vendor_part_id;
  uint32_t hw_ver;
  int max_qp;
  int max_qp_wr;
  unsigned int device_cap_flags;
  int max_sge;
  int max_sge_rd;
  int max_cq;
  int max_cqe;
  int max_mr;
  int max_pd;
  int max_qp_rd_atom;
  int max_ee_rd_atom;
  int max_res_rd_atom;
  int max_qp_init_rd_atom;
  int max_ee_init_rd_atom;
  int atomic_cap;
  int max_ee;
  int max_rdd;
  int max_mw;
  int max_raw_ipv6_qp;
  int max_raw_ethy_qp;
  int max_mcast_grp;
  int max_mcast_qp_attach;
  int max_total_mcast_qp_attach;
  int max_ah;
  int max_fmr;
  int max_map_per_fmr;
  int max_srq;
  int max_srq_wr;
  int max_srq_sge;
  uint16_t max_pkeys;
  uint8_t local_ca_ack_delay;
  uint8_t phys_port_cnt;
};

struct ibv_port_attr {
  int state;
  int max_mtu;
  int active_mtu;
  int gid_tbl_len;
  uint32_t port_cap_flags;
  uint32_t max_msg_sz;
  uint32_t bad_pkey_cntr;
  uint32_t qkey_viol_cntr;
  uint16_t pkey_tbl_len;
  uint16_t lid;
  uint16_t sm_lid;
  uint8_t lmc;
  uint8_t max_vl_num;
  uint8_t sm_sl;
  uint8_t subnet_timeout;
  uint8_t init_type_reply;
  uint8_t active_width;
  uint8_t active_speed;
  uint8_t phys_state;
  uint8_t link_layer;
  uint8_t flags;
  uint16_t port_cap_flags2;
};

/* 64 bytes of text, four 8-byte words and 32 4-byte fields end at 224; the 2-byte max_pkeys and
   one more byte put the port count at 227. */
_Static_assert(offsetof(struct ibv_device_attr, phys_port_cnt) == 227, "verbs device attributes");
_Static_assert(offsetof(struct ibv_port_attr, lid) == 34 && offsetof(struct ibv_port_attr, lmc) == 38,
               "verbs port attributes");

static struct ibv_device devices[2] = {{"fkdev_a", 0}, {"fkdev_b", 1}};

struct ibv_device** ibv_get_device_list(int* num) {
  /* The third slot stays zero from calloc and ends the list for callers that walk it without the
     count. */
  struct ibv_device** list = calloc(3, sizeof *list);
  if (!list) return NULL;
  list[0] = &devices[0];
  list[1] = &devices[1];
  if (num) *num = 2;
  return list;
}

/* Only the pointer array is freed; its entries point into the static table. */
void ibv_free_device_list(struct ibv_device** list) { free(list); }

const char* ibv_get_device_name(struct ibv_device* d) { return d->name; }

struct ibv_context* ibv_open_device(struct ibv_device* d) {
  struct ibv_context* c = calloc(1, sizeof *c);
  if (c) c->device = d;
  return c;
}

int ibv_close_device(struct ibv_context* c) {
  free(c);
  return 0;
}

int ibv_query_device(struct ibv_context* c, struct ibv_device_attr* a) {
  (void)c;
  memset(a, 0, sizeof *a);
  a->phys_port_cnt = 2;
  return 0;
}

/* Device i, port p: LID 0x100 + 16 i + p, LMC p. */
int ibv_query_port(struct ibv_context* c, uint8_t port, struct ibv_port_attr* a) {
  memset(a, 0, sizeof *a);
  /* Device 1, port 2 gives 0x100 + 16 + 2 = 0x112. */
  a->lid = (uint16_t)(0x100 + 16 * c->device->index + port);
  a->lmc = port;
  return 0;
}

/* Subnet prefix fe80:0000:0000:00<i><p>, then the port GUID 02:00:00:ff:fe:00:<i>:<p>. */
int ibv_query_gid(struct ibv_context* c, uint8_t port, int index, uint8_t* gid) {
  /* Each port has a single GID, at index 0. */
  if (index != 0) return -1;
  static const uint8_t base[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0xff, 0xfe, 0, 0, 0};
  memcpy(gid, base, 16);
  /* Device 1, port 2 gives 0x12, so the four ports have four different subnet prefixes. */
  gid[7] = (uint8_t)(c->device->index << 4 | port);
  gid[14] = (uint8_t)c->device->index;
  gid[15] = port;
  return 0;
}
