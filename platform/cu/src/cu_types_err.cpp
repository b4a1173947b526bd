// Default texts of the system helpers' errors; the message number is the error id.
#include "cu_types_err.h"

#include "vn/cu_error.h"

namespace vn::cusys {
namespace {

// Records a system helper's failure as the calling thread's error and hands the error id back.
// Each function here uses one CU_SYS_E_ id as the error id, the message number and the index into
// this table, so the texts must stand in id order. The conversions in a text also tell
// cu_set_error_1 how to read the variable arguments, so a text and its call have to change
// together.
const char *const kText[] = {
    "",
    "2600-201 The routine %1$s was called with an incorrect argument.\n",
    "2600-202 The routine %1$s could not obtain memory.\n",
    "2600-203 The call %2$s made by the routine %1$s failed with error %3$d.\n",
    "2600-204 The file %1$s does not hold what the routine %2$s expects.\n",
    "2600-205 The routine %1$s could not resolve the host %2$s: %3$s.\n",
    ("2600-206 The routine %1$s could not use a converter between the code set %2$s and UTF-8 "
     "(result %3$d).\n"),
};

}  // namespace

int fail_arg(const char *routine)
{
    return cu_set_error_1(CU_SYS_E_ARG, nullptr, CU_SYS_MSG_CAT, CU_SYS_MSG_SET, CU_SYS_E_ARG,
                          kText[CU_SYS_E_ARG], routine);
}

int fail_nomem(const char *routine)
{
    return cu_set_error_1(CU_SYS_E_NOMEM, nullptr, CU_SYS_MSG_CAT, CU_SYS_MSG_SET, CU_SYS_E_NOMEM,
                          kText[CU_SYS_E_NOMEM], routine);
}

int fail_system(const char *routine, const char *call, int err)
{
    return cu_set_error_1(CU_SYS_E_SYSTEM, nullptr, CU_SYS_MSG_CAT, CU_SYS_MSG_SET, CU_SYS_E_SYSTEM,
                          kText[CU_SYS_E_SYSTEM], routine, call, err);
}

int fail_badfile(const char *routine, const char *path)
{
    // The path goes before the routine, against the parameter order, because %1$s in this text is
    // the file and %2$s the routine.
    return cu_set_error_1(CU_SYS_E_BADFILE, nullptr, CU_SYS_MSG_CAT, CU_SYS_MSG_SET,
                          CU_SYS_E_BADFILE, kText[CU_SYS_E_BADFILE], path, routine);
}

int fail_host(const char *routine, const char *name, const char *why)
{
    // Both strings feed %s conversions, so a null name or reason is replaced by empty text.
    return cu_set_error_1(CU_SYS_E_HOST, nullptr, CU_SYS_MSG_CAT, CU_SYS_MSG_SET, CU_SYS_E_HOST,
                          kText[CU_SYS_E_HOST], routine, name ? name : "", why ? why : "");
}

int fail_iconv(const char *routine, const char *codeset, int result)
{
    return cu_set_error_1(CU_SYS_E_ICONV, nullptr, CU_SYS_MSG_CAT, CU_SYS_MSG_SET, CU_SYS_E_ICONV,
                          kText[CU_SYS_E_ICONV], routine, codeset ? codeset : "", result);
}

}  // namespace vn::cusys
