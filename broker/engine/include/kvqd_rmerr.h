/* Error blocks of the managers' messages, read into a checked copy and turned into client
 * error descriptors. */
#ifndef KVQD_RMERR_H
#define KVQD_RMERR_H

#include <stdint.h>
#include <string>
#include <vector>

#include "kvqd_ctb.h"
#include "kvqd_vqputils.h"
#include "kvqd_wire.h"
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

/* Writes a manager's error to standard error: the text of its catalogue in the daemon's
 * locale (its default text without one) through the checked formatter; a text that does not
 * take the arguments is written as it stands, never used as a format. */
void log_rm_error(const kvq_rm_error &e);

/* Writes an error's arguments into a record: 16 bytes each from args_at, the texts of string
 * arguments from str_at (their offsets as the values). Returns the end of the texts. */
uint32_t kvq_put_rm_error_args(uint8_t *rec, uint32_t args_at, uint32_t str_at, const kvq_rm_error &err);

/* Bytes of a manager's response copied into a response record. */
struct kvq_data_ref {
  uint32_t off, len;
};
/* A response record for the tracking block's session, made from a manager's response: the
 * head, `fixed` bytes (a multiple of 8, filled from 56 by the caller, as are the head's code
 * and identifier words), then the referenced bytes of the response, the error's arguments,
 * identifier, text (its catalogue's in the command's locale) and string arguments, and for a
 * peer session the trailer. `final`: the caller's last record for the command whatever the
 * response says. Null when the referenced bytes do not lie inside the response. */
xcb_slot_t *vqprsp_rm_common(cmd_trkng_blk_t *ctb, uint32_t fixed, int final, const kvq_rm_error *err,
                             const kvqw::Msg &rsp, const kvq_data_ref *data);

#endif
