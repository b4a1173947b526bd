// Command-group calls of libvn_vq for a caller that reads an answer's values where they lie in
// the record that brought it, instead of in a response block of its own: a listing prints each
// value while it is still in the cache, and nothing is copied or allocated for it.
#ifndef VN_VQ_VIEW_H
#define VN_VQ_VIEW_H

#include <cstdint>

#include "vn/cu_types.h"
#include "vn/vq_cmds.h"

namespace vq {

// What takes the answers of one command.
struct ActionView {
  // Each value of an answer read in place, in order (null elements for a null value), with its
  // texts' lengths (with the NUL; 0 where an element holds no text); the texts hold until `done`.
  void (*value)(void *arg, const vn_structured_data_element_t *els, const uint32_t *lens, uint32_t n);
  // After each answer: `read` when its values all came to `value`; otherwise what `value` got
  // of it is to be dropped, and the answer comes next to `cb` as vq_invoke_action_ac_1 gives
  // it (an error, or values not read in place).
  void (*done)(void *arg, bool read);
  vq_rsp_cb_t *cb;
  void *arg;
};

// vq_invoke_action_ac_1 with the answers going to `view`.
int invoke_action_view_ac(vq_cmdgrp_hndl_t g, const ActionView &view, vn_resource_handle_t h, const char *action,
                          vn_structured_data_t *input);

}  // namespace vq

#endif
