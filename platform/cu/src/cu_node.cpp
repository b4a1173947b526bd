// The node identifier: a random 64-bit number made on the node's first call and kept in a
// file under the run root. The file appears only complete (written beside it, then linked
// into place), and link() refuses an existing name, so of several first callers exactly one
// writes and all read the same identifier back.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cu_node_parse.h"
#include "cu_types_err.h"
#include "vn/cu_sys.h"
#include "vn/root.h"

using namespace vn::cusys;

namespace vn::cusys {

bool parse_node_id(const char *text, size_t len, uint64_t *id)
{
    if (text == nullptr || id == nullptr) return false;
    if (len == 19 && text[18] == '\n') len = 18;
    if (len != 18 || text[0] != '0' || text[1] != 'x') return false;
    uint64_t v = 0;
    for (size_t i = 2; i < 18; ++i) {
        char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        v = (v << 4) | d;
    }
    if (v == 0) return false;
    *id = v;
    return true;
}

std::string format_node_id(uint64_t id)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%016" PRIx64 "\n", id);
    return buf;
}

}  // namespace vn::cusys

namespace {

const char kRoutine[] = "cu_get_node_id_1";

// The run root can change between calls (tests do), so the cache remembers its path.
std::mutex cache_mutex;
std::string cached_path;
uint64_t cached_id = 0;

// 0: read; ENOENT: no file; other errno: failure already recorded; -1: bad content recorded.
int read_id(const std::string &path, uint64_t *id)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int e = errno;
        if (e != ENOENT) fail_system(kRoutine, "open", e);
        return e;
    }
    char buf[kNodeIdFileMax + 1];
    size_t len = 0;
    for (;;) {
        ssize_t r = read(fd, buf + len, sizeof buf - len);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            close(fd);
            fail_system(kRoutine, "read", e);
            return e;
        }
        if (r == 0 || (len += static_cast<size_t>(r)) == sizeof buf) break;
    }
    close(fd);
    if (!parse_node_id(buf, len, id)) {
        fail_badfile(kRoutine, path.c_str());
        return -1;
    }
    return 0;
}

int new_id(uint64_t *id)
{
    for (;;) {
        uint64_t v;
        ssize_t r = getrandom(&v, sizeof v, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r != static_cast<ssize_t>(sizeof v)) return r < 0 ? errno : EIO;
        if (v != 0) {
            *id = v;
            return 0;
        }
    }
}

// Writes a new identifier beside path and links it into place. 0 or EEXIST (another caller
// was first; either way the caller reads the file next), else a recorded failure.
int create_id_file(const std::string &path)
{
    uint64_t id = 0;
    if (int e = new_id(&id); e != 0) {
        fail_system(kRoutine, "getrandom", e);
        return e;
    }
    std::string dir = path.substr(0, path.rfind('/'));
    std::string tmp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(gettid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        int e = errno;
        fail_system(kRoutine, "open", e);
        return e;
    }
    std::string text = format_node_id(id);
    const char *call = nullptr;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        call = "write";
    else if (fsync(fd) != 0)
        call = "fsync";
    int e = call ? (errno ? errno : EIO) : 0;
    if (close(fd) != 0 && call == nullptr) {
        call = "close";
        e = errno;
    }
    if (call == nullptr && link(tmp.c_str(), path.c_str()) != 0) {
        e = errno;
        if (e != EEXIST) call = "link";
    }
    unlink(tmp.c_str());
    if (call != nullptr) {
        fail_system(kRoutine, call, e);
        return e;
    }
    if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return e;  // 0 or EEXIST
}

}  // namespace

namespace {

int get_node_id(uint64_t *node_id)
{
    if (node_id == nullptr) {
        fail_arg(kRoutine);
        return -1;
    }
    std::string path = vn::root_path(CU_NODE_ID_FILE);
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (cached_id != 0 && cached_path == path) {
        *node_id = cached_id;
        return 0;
    }
    uint64_t id = 0;
    int rc = read_id(path, &id);
    if (rc == ENOENT) {
        std::string dir(CU_NODE_ID_FILE);
        dir.resize(dir.rfind('/'));
        if (vn_root_mkdirs(dir.c_str(), 0755) != 0) {
            fail_system(kRoutine, "mkdir", errno);
            return -1;
        }
        int c = create_id_file(path);
        if (c != 0 && c != EEXIST) return -1;
        rc = read_id(path, &id);
    }
    if (rc != 0) return -1;
    cached_path = path;
    cached_id = id;
    *node_id = id;
    return 0;
}

}  // namespace

extern "C" int cu_get_node_id_1(uint64_t *node_id)
{
    try {
        return get_node_id(node_id);
    } catch (const std::bad_alloc &) {
        fail_nomem(kRoutine);
        return -1;
    }
}
