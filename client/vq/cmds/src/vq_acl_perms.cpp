// The broker's permission letters. The bit values are those the broker checks commands
// against; "r" and "w" only combine the single-letter bits, so a mask turns back into single
// letters.
#include "vn/sec_acl.h"
#include "vn/vq_cmds.h"

namespace {
const sec_perm_desc kPerms[] = {
    {0x001, 'q', "query", "query attribute values, read ACLs"},
    {0x002, 'l', "list", "list resources and permissions"},
    {0x004, 'e', "event", "register, unregister and query events"},
    {0x008, 'v', "validate", "validate resource handles"},
    {0x010, 'd', "define", "define and undefine resources"},
    {0x020, 'c', "refresh", "refresh the configuration"},
    {0x040, 's', "set", "set attribute values"},
    {0x080, 'o', "online", "online, offline and reset resources"},
    {0x100, 'a', "acl", "change ACLs"},
    {0x200, 'x', "execute", "run actions that require it"},
    {0x00F, 'r', "read", "all of q, l, e and v"},
    {0x0F0, 'w', "write", "all of d, c, s and o"},
};
}  // namespace

extern "C" const sec_perm_set_desc vq_acl_permission_set = {sizeof kPerms / sizeof kPerms[0], kPerms};
