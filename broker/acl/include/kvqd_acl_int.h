/* Shared state of the ACL modules (not for callers). */
#ifndef KVQD_ACL_INT_H
#define KVQD_ACL_INT_H

#include <string>

#include "kvqd_acl.h"

namespace kvqd_acl {
extern kvqd_acl_services_t svc;
extern aclc_t **class_acls;
extern uint32_t class_acls_n;
extern aclc_t *default_aclc;
}  // namespace kvqd_acl

#endif
