/* Resource instances: the part of the record that the scheduler's instance wait lists use.
 * The instance module adds its own fields after these. */
#ifndef KVQD_INST_H
#define KVQD_INST_H

#include <stdint.h>

struct wwq;
typedef struct rsrc_inst {
  struct wwq *ri_wait_head;
  struct wwq *ri_wait_tail;
  uint16_t ri_wait_flags;      /* bit 0: commands are waiting */
  uint16_t ri_present_bytes;   /* bytes of ri_present, a multiple of 4 */
  uint32_t *ri_present;        /* bit mask of the values now present */
} rsrc_inst_t;

#endif
