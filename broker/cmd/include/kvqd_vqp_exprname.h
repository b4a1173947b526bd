/* kvqd_vqp_exprname: the name resolver of event expressions, shared by the validation of
 * register commands and by the engine, which compiles the registered expressions again. */
#ifndef KVQD_VQP_EXPRNAME_H
#define KVQD_VQP_EXPRNAME_H

#include <stdint.h>

#include <string>

#include "vn/cu_expr.h"

/* The resolver's context: the class and the level (resources or the class) the names belong
 * to; the first attribute named is recorded, every later name must be the same one. */
struct vqp_expr_ctx {
  uint16_t class_id = 0;
  bool resources = false;  /* 'p'/'d' names rather than 'P'/'D' */
  int32_t attr = -1;       /* the recorded attribute */
  std::string attr_name;
  char kind = 0;
  int32_t type = 0;
  bool quantum = false;
};

/* A cu_expr_resolver_t over a vqp_expr_ctx: answers the value slot a modifier picks (0 the
 * value, 1 "@P", 2 "@R", 3 both) and the attribute's type. */
int vqp_validate_name_cb(void *ctx, const char *name, uint32_t len, int32_t parent, cu_expr_name_t *answer);

#endif
