// Code-set converters between a named code set and UTF-8, over the C library's iconv. A
// converter keeps shift state between calls, so each one is used under its own lock: the
// daemons share one converter per direction among all their threads.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <mutex>
#include <new>
#include <string>

#include "cu_types_err.h"
#include "vn/cu_sys.h"

using namespace vn::cusys;

struct cu_iconv {
    iconv_t cd;
    bool from_utf8;
    bool bmp_only;
    std::string codeset;
    std::mutex mutex;
};

namespace {

constexpr int kKnownFlags =
    CU_ICONV_FROM_UTF8 | CU_ICONV_SYS_CODESET | CU_ICONV_UTF8_NOT_MODIFIED | CU_ICONV_UTF8_BMP_ONLY;

// A four-byte UTF-8 sequence (lead byte 0xF0 and above) is a character beyond the basic
// plane; the decoder refuses lead bytes above 0xF4 anyway.
bool has_beyond_bmp(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] >= 0xf0) return true;
    return false;
}

int result_of(int err)
{
    switch (err) {
    case EILSEQ: return CU_ICONV_INVALID;
    case EINVAL: return CU_ICONV_INCOMPLETE;
    case ENOMEM: return CU_ICONV_NOMEM;
    default: return CU_ICONV_ERROR;
    }
}

}  // namespace

extern "C" {

int cu_iconv_open_1(const char *codeset, int flags, cu_iconv_t **handle)
{
    if (codeset == nullptr || *codeset == '\0' || handle == nullptr || (flags & ~kKnownFlags) != 0) {
        fail_arg("cu_iconv_open_1");
        return CU_ICONV_INVALID;
    }
    const bool from_utf8 = (flags & CU_ICONV_FROM_UTF8) != 0;
    iconv_t cd = from_utf8 ? iconv_open(codeset, "UTF-8") : iconv_open("UTF-8", codeset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        int err = errno;
        int rc = err == EINVAL ? CU_ICONV_UNSUPPORTED : err == ENOMEM ? CU_ICONV_NOMEM : CU_ICONV_ERROR;
        fail_iconv("cu_iconv_open_1", codeset, rc);
        return rc;
    }
    auto *h = new (std::nothrow) cu_iconv{cd, from_utf8, (flags & CU_ICONV_UTF8_BMP_ONLY) != 0, {}, {}};
    if (h == nullptr) {
        iconv_close(cd);
        fail_nomem("cu_iconv_open_1");
        return CU_ICONV_NOMEM;
    }
    try {
        h->codeset = codeset;
    } catch (const std::bad_alloc &) {
        iconv_close(cd);
        delete h;
        fail_nomem("cu_iconv_open_1");
        return CU_ICONV_NOMEM;
    }
    *handle = h;
    return CU_ICONV_OK;
}

int cu_iconv_str_1(cu_iconv_t *handle, int flags, const char *in, size_t in_len, char **out,
                   size_t *out_len)
{
    if (handle == nullptr || flags != 0 || (in == nullptr && in_len != 0) || out == nullptr ||
        out_len == nullptr) {
        fail_arg("cu_iconv_str_1");
        return CU_ICONV_INVALID;
    }
    const auto *src = reinterpret_cast<const unsigned char *>(in);
    if (handle->bmp_only && handle->from_utf8 && has_beyond_bmp(src, in_len)) {
        fail_iconv("cu_iconv_str_1", handle->codeset.c_str(), CU_ICONV_INVALID);
        return CU_ICONV_INVALID;
    }
    // Room for the common case in one go: no code set takes more than four bytes per input
    // byte in UTF-8; the loop grows the buffer for anything else.
    constexpr size_t kTail = 4;
    if (in_len > (SIZE_MAX - 64) / 4) {
        fail_nomem("cu_iconv_str_1");
        return CU_ICONV_NOMEM;
    }
    size_t cap = in_len * 4 + 16;
    char *buf = static_cast<char *>(malloc(cap + kTail));
    if (buf == nullptr) {
        fail_nomem("cu_iconv_str_1");
        return CU_ICONV_NOMEM;
    }
    size_t used = 0;
    int rc = CU_ICONV_OK;
    {
        std::lock_guard<std::mutex> lock(handle->mutex);
        iconv(handle->cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
        char *ip = const_cast<char *>(in);
        size_t ileft = in_len;
        bool flushing = false;
        for (;;) {
            char *op = buf + used;
            size_t oleft = cap - used;
            size_t r = flushing ? iconv(handle->cd, nullptr, nullptr, &op, &oleft)
                                : iconv(handle->cd, &ip, &ileft, &op, &oleft);
            used = static_cast<size_t>(op - buf);
            if (r != static_cast<size_t>(-1)) {
                if (flushing) break;
                flushing = true;  // the input is done; write the closing shift sequence
                continue;
            }
            if (errno != E2BIG) {
                rc = result_of(errno);
                break;
            }
            if (cap > (SIZE_MAX - kTail) / 2) {
                rc = CU_ICONV_NOMEM;
                break;
            }
            char *bigger = static_cast<char *>(realloc(buf, cap * 2 + kTail));
            if (bigger == nullptr) {
                rc = CU_ICONV_NOMEM;
                break;
            }
            buf = bigger;
            cap *= 2;
        }
        iconv(handle->cd, nullptr, nullptr, nullptr, nullptr);
    }
    if (rc == CU_ICONV_OK && handle->bmp_only && !handle->from_utf8 &&
        has_beyond_bmp(reinterpret_cast<unsigned char *>(buf), used))
        rc = CU_ICONV_INVALID;
    if (rc != CU_ICONV_OK) {
        free(buf);
        if (rc == CU_ICONV_NOMEM)
            fail_nomem("cu_iconv_str_1");
        else
            fail_iconv("cu_iconv_str_1", handle->codeset.c_str(), rc);
        return rc;
    }
    memset(buf + used, 0, kTail);
    *out = buf;
    *out_len = used;
    return CU_ICONV_OK;
}

int cu_iconv_close_1(cu_iconv_t *handle)
{
    if (handle == nullptr) return CU_ICONV_OK;
    iconv_close(handle->cd);
    delete handle;
    return CU_ICONV_OK;
}

int cu_utf8_is_assumed_1(void) { return 0; }
int cu_utf8_is_not_modified_1(void) { return 1; }
int cu_utf8_is_limited_to_bmp_1(void) { return 0; }

}  // extern "C"
