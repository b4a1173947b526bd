/* Error blocks of the managers' messages, read into a checked copy and turned into client
 * error descriptors. */
#ifndef KVQD_RMERR_H
#define KVQD_RMERR_H

#include <stdint.h>
#include <string>
#include <vector>

#include "kvqd_vqputils.h"
#include "vn/bytes.h"
#include "vn/cu_error.h"

/* An error block copied out of its message: `err` points into the copy's own texts. */
struct kvq_rm_error {
  cu_error_t err{};
  std::string ffdc, cat, text;
  std::string strs[CED_MAX_ARGS];
  cu_error_arg_t args[CED_MAX_ARGS]{};
  kvq_rm_error() = default;
  kvq_rm_error(const kvq_rm_error &) = delete;
  kvq_rm_error &operator=(const kvq_rm_error &) = delete;
};

/* Reads the block at `off` of a message: 0, or 1 when it does not fit in the message, has more
 * than 8 arguments or an argument the daemon cannot carry (a pointer, a reserved or unknown
 * type). A catalogue name that is not one file name ("/" in it) is dropped: the default text
 * serves. */
int kvq_read_rm_error(const vn::Reader &msg, uint32_t off, kvq_rm_error *out);
/* The client error descriptor of a manager's error in a locale; *ffdc_id (when given) is its
 * first-failure identifier or null. */
cmd_err_desc_t *vqp_make_ced_rm_error(const char *locale, const kvq_rm_error &e, const char **ffdc_id);

#endif
