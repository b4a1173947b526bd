// Host lookups in the shape of gethostbyname/gethostbyaddr, built on getaddrinfo and
// getnameinfo (which are thread-safe). Each thread keeps its own result per function, so
// concurrent callers never see each other's entries and nobody has to free one.
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "cu_types_err.h"
#include "vn/cu_sys.h"

using namespace vn::cusys;

namespace {

// Longest host name or address text accepted (NI_MAXHOST less its NUL).
constexpr size_t kNameMax = 1024;

// Owns the storage behind one published hostent. The name and raw addresses live in the strings,
// the two pointer vectors point into them, and he points at the vectors. A result therefore stays
// valid until the same thread calls the same function again and changes this entry.
struct HostEntry {
    std::string name;
    std::vector<std::string> addrs;  // raw addresses, h_length bytes each
    std::vector<char *> alias_ptrs;
    std::vector<char *> addr_ptrs;
    hostent he{};

    // Rebuilds every pointer from the current strings, so it must run after name and addrs are
    // final: growing addrs can move its strings. Two IPv4 addresses give h_length 4 and an
    // h_addr_list of two pointers plus the closing null. The alias list holds just its terminator.
    // The vectors may throw bad_alloc, which both callers catch.
    hostent *publish(int family)
    {
        alias_ptrs.assign(1, nullptr);
        addr_ptrs.clear();
        for (std::string &a : addrs) addr_ptrs.push_back(a.data());
        addr_ptrs.push_back(nullptr);
        he.h_name = name.data();
        he.h_aliases = alias_ptrs.data();
        he.h_addrtype = family;
        he.h_length = family == AF_INET6 ? 16 : 4;
        he.h_addr_list = addr_ptrs.data();
        return &he;
    }
};

// Separate entries let a thread hold a by-name and a by-address result at the same time.
thread_local HostEntry by_name_entry;
thread_local HostEntry by_addr_entry;

// Folds resolver codes into CU_HOST_* results. A host that exists but has no address of the
// requested family counts as not found, which is what sends cu_gethostbyname_1 on to IPv6. The two
// guarded codes are not defined on every platform.
int host_result(int gai)
{
    switch (gai) {
    case 0: return CU_HOST_OK;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return CU_HOST_NOT_FOUND;
    case EAI_AGAIN: return CU_HOST_TRY_AGAIN;
    case EAI_MEMORY: return CU_HOST_NOMEM;
    default: return CU_HOST_FAILED;
    }
}

// Fills e with the name and distinct addresses of one family. Returns 0 only when at least one
// address was stored, otherwise an EAI_* code; if getaddrinfo itself fails, e is left as it was.
int lookup(const char *name, int family, HostEntry &e)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;  // one answer per address
    hints.ai_flags = AI_CANONNAME;
    addrinfo *res = nullptr;
    int gai = getaddrinfo(name, nullptr, &hints, &res);
    if (gai != 0) return gai;
    // Only the first result carries the canonical name; without one, the name asked for is used.
    e.name = res->ai_canonname ? res->ai_canonname : name;
    e.addrs.clear();
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        std::string raw;
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
            raw.assign(reinterpret_cast<const char *>(&sin->sin_addr), 4);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
            raw.assign(reinterpret_cast<const char *>(&sin6->sin6_addr), 16);
        } else {
            continue;
        }
        // Repeats are dropped while the resolver's order is kept: A, B, A becomes A, B.
        bool seen = false;
        for (const std::string &a : e.addrs) seen = seen || a == raw;
        if (!seen) e.addrs.push_back(raw);
    }
    freeaddrinfo(res);
    return e.addrs.empty() ? EAI_NONAME : 0;
}

const char *why(int rc)
{
    switch (rc) {
    case CU_HOST_NOT_FOUND: return "the host is not known";
    case CU_HOST_TRY_AGAIN: return "the name service is not available now";
    default: return "the name service failed";
    }
}

}  // namespace

extern "C" {

int cu_gethostbyname_1(const char *name, struct hostent **entry)
{
    // The bounded scan reads at most 1025 bytes, so a name of 1024 bytes passes and a longer one
    // is refused without looking for its end.
    if (name == nullptr || entry == nullptr || *name == '\0' || strnlen(name, kNameMax + 1) > kNameMax) {
        fail_arg("cu_gethostbyname_1");
        return CU_HOST_BAD_ARG;
    }
    HostEntry &e = by_name_entry;
    try {
        // IPv4 first, as gethostbyname answers; IPv6 only for hosts that have nothing else.
        int family = AF_INET;
        int gai = lookup(name, AF_INET, e);
        // Only "not found" leads to IPv6. A temporary IPv4 failure is returned as it is, so the
        // caller can retry and is not handed an IPv6 answer for a host that may have IPv4
        // addresses.
        if (host_result(gai) == CU_HOST_NOT_FOUND) {
            family = AF_INET6;
            gai = lookup(name, AF_INET6, e);
        }
        int rc = host_result(gai);
        if (rc != CU_HOST_OK) {
            if (rc == CU_HOST_NOMEM)
                fail_nomem("cu_gethostbyname_1");
            else
                fail_host("cu_gethostbyname_1", name, why(rc));
            return rc;
        }
        *entry = e.publish(family);
        return CU_HOST_OK;
    } catch (const std::bad_alloc &) {
        fail_nomem("cu_gethostbyname_1");
        return CU_HOST_NOMEM;
    }
}

int cu_gethostbyaddr_1(const void *addr, socklen_t len, int family, struct hostent **entry)
{
    if (addr == nullptr || entry == nullptr || !((family == AF_INET && len == 4) || (family == AF_INET6 && len == 16))) {
        fail_arg("cu_gethostbyaddr_1");
        return CU_HOST_BAD_ARG;
    }
    // Zeroed so that the fields not set below, such as the port and the IPv6 scope, are 0.
    sockaddr_storage ss{};
    socklen_t sslen;
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, addr, 4);
        sslen = sizeof(sockaddr_in);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, addr, 16);
        sslen = sizeof(sockaddr_in6);
    }
    char host[kNameMax + 1];
    // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would succeed
    // with the numeric text as the name.
    int gai = getnameinfo(reinterpret_cast<sockaddr *>(&ss), sslen, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    int rc = host_result(gai);
    if (rc != CU_HOST_OK) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(family, addr, text, sizeof text);
        if (rc == CU_HOST_NOMEM)
            fail_nomem("cu_gethostbyaddr_1");
        else
            fail_host("cu_gethostbyaddr_1", text, why(rc));
        return rc;
    }
    // The entry is touched only after the lookup succeeded, so a failed lookup leaves this
    // thread's earlier result intact.
    HostEntry &e = by_addr_entry;
    try {
        e.name = host;
        e.addrs.assign(1, std::string(static_cast<const char *>(addr), len));
        *entry = e.publish(family);
        return CU_HOST_OK;
    } catch (const std::bad_alloc &) {
        fail_nomem("cu_gethostbyaddr_1");
        return CU_HOST_NOMEM;
    }
}

}  // extern "C"
