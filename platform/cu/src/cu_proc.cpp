// Process information from /proc: one process's stat and status files, its command line, and
// the whole table. Everything read is bounded; a process that ends while it is read simply
// drops out.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "cu_proc_parse.h"
#include "vn/cu_sys.h"

namespace vn::cusys {
namespace {

// Reads one decimal field (an optional '-' allowed when is_signed) and the single blank after
// it (or the end of text). Returns false for anything else or a value past 64 bits.
bool next_field(const char *&p, const char *end, bool is_signed, int64_t *sval, uint64_t *uval)
{
    bool neg = false;
    if (p < end && *p == '-' && is_signed) {
        neg = true;
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        unsigned d = static_cast<unsigned>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        ++p;
    }
    if (p < end) {
        if (*p != ' ' && *p != '\n') return false;
        ++p;
    }
    if (uval) *uval = v;
    if (sval) {
        if (v > static_cast<uint64_t>(INT64_MAX)) return false;
        *sval = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    }
    return true;
}

}  // namespace

bool parse_proc_stat(const char *text, size_t len, cu_proc_info_t *info)
{
    if (text == nullptr || info == nullptr) return false;
    const char *p = text;
    const char *end = text + len;
    uint64_t pid = 0;
    if (!next_field(p, end, false, nullptr, &pid) || pid == 0 || pid > INT32_MAX) return false;
    if (p >= end || *p != '(') return false;
    const char *name = p + 1;
    const char *close = nullptr;
    for (const char *q = name; q < end; ++q)
        if (*q == ')') close = q;
    if (close == nullptr) return false;
    p = close + 1;
    // ") S " then fields 4 (ppid) to 22 (starttime)
    if (end - p < 3 || p[0] != ' ' || p[2] != ' ') return false;
    char state = p[1];
    p += 3;
    uint64_t flags = 0, start = 0;
    for (int field = 4; field <= 22; ++field) {
        int64_t s;
        uint64_t u;
        bool is_signed = field != 9 && field != 22;
        if (!next_field(p, end, is_signed, is_signed ? &s : nullptr, &u)) return false;
        if (field == 9) flags = u;
        if (field == 22) start = u;
    }
    cu_proc_info_t out{};
    out.pi_pid = static_cast<pid_t>(pid);
    size_t n = static_cast<size_t>(close - name);
    if (n > CU_PROC_COMM_MAX - 1) n = CU_PROC_COMM_MAX - 1;
    memcpy(out.pi_comm, name, n);
    out.pi_comm[n] = '\0';
    out.pi_state = state;
    out.pi_flags = static_cast<uint32_t>(flags);
    out.pi_start = start;
    out.pi_uid = info->pi_uid;
    out.pi_suid = info->pi_suid;
    *info = out;
    return true;
}

bool parse_proc_status_uids(const char *text, size_t len, uid_t *real, uid_t *effective)
{
    if (text == nullptr || real == nullptr || effective == nullptr) return false;
    static const char kTag[] = "Uid:";
    const size_t tag_len = sizeof kTag - 1;
    for (size_t i = 0; i + tag_len <= len; ++i) {
        if ((i != 0 && text[i - 1] != '\n') || memcmp(text + i, kTag, tag_len) != 0) continue;
        const char *p = text + i + tag_len;
        const char *end = text + len;
        uint64_t ids[2];
        for (uint64_t &id : ids) {
            while (p < end && (*p == '\t' || *p == ' ')) ++p;
            if (p >= end || *p < '0' || *p > '9') return false;
            uint64_t v = 0;
            while (p < end && *p >= '0' && *p <= '9') {
                v = v * 10 + static_cast<unsigned>(*p - '0');
                if (v > UINT32_MAX) return false;
                ++p;
            }
            id = v;
        }
        *real = static_cast<uid_t>(ids[0]);
        *effective = static_cast<uid_t>(ids[1]);
        return true;
    }
    return false;
}

size_t format_proc_args(const char *raw, size_t len, char *out, size_t size)
{
    if (raw == nullptr) len = 0;
    // A process may overwrite its arguments so that the last one loses its terminator.
    bool terminated = len == 0 || raw[len - 1] == '\0';
    size_t need = len + (terminated ? 0 : 1) + 1;
    if (out == nullptr || size < need) return need;
    if (len) memcpy(out, raw, len);
    size_t at = len;
    if (!terminated) out[at++] = '\0';
    out[at] = '\0';
    return need;
}

}  // namespace vn::cusys

namespace {

using namespace vn::cusys;

// Reads at most cap bytes of path into out. 0 or an errno value (ENOENT and ESRCH both mean
// the process is gone).
int read_bounded(const std::string &path, std::string &out, size_t cap)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.resize(cap);
    size_t len = 0;
    while (len < cap) {
        ssize_t r = read(fd, out.data() + len, cap - len);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            close(fd);
            return e;
        }
        if (r == 0) break;
        len += static_cast<size_t>(r);
    }
    close(fd);
    out.resize(len);
    return 0;
}

std::string proc_file(pid_t pid, const char *name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// 1 read, 0 no such process, -1 other failure (errno).
int read_proc(pid_t pid, cu_proc_info_t *info)
{
    std::string stat, status;
    int e = read_bounded(proc_file(pid, "stat"), stat, kProcStatMax);
    if (e == 0) e = read_bounded(proc_file(pid, "status"), status, kProcStatusMax);
    if (e == ENOENT || e == ESRCH) return 0;
    if (e != 0) {
        errno = e;
        return -1;
    }
    cu_proc_info_t pi{};
    if (!parse_proc_status_uids(status.data(), status.size(), &pi.pi_uid, &pi.pi_suid) ||
        !parse_proc_stat(stat.data(), stat.size(), &pi) || pi.pi_pid != pid) {
        errno = EIO;
        return -1;
    }
    *info = pi;
    return 1;
}

// The boot time from the clocks: the wall clock less the time since boot, read between two
// readings of the latter. 0 when the second it falls in is not certain from the readings (a
// boot time this close to a second's edge), so the caller reads /proc/stat instead.
int64_t boot_seconds_from_clocks()
{
    constexpr int64_t kNs = 1000000000, kSlack = 1000;  // the clocks' rounding, with room
    auto ns = [](const timespec &t) { return int64_t(t.tv_sec) * kNs + t.tv_nsec; };
    timespec b1, r, b2;
    if (clock_gettime(CLOCK_BOOTTIME, &b1) != 0 || clock_gettime(CLOCK_REALTIME, &r) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &b2) != 0)
        return 0;
    int64_t lo = ns(r) - ns(b2) - kSlack, hi = ns(r) - ns(b1) + kSlack;
    if (lo <= 0 || lo / kNs != hi / kNs) return 0;
    return lo / kNs;
}

int64_t boot_seconds_from_proc_stat()
{
    long long btime = 0;
    FILE *f = std::fopen("/proc/stat", "re");
    if (f == nullptr) return 0;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "btime %lld", &btime) == 1) break;
    std::fclose(f);
    return btime > 0 ? btime : 0;
}

// A /proc entry that names a process: decimal digits only, in pid_t range.
bool pid_of(const char *name, pid_t *pid)
{
    uint64_t v = 0;
    if (*name == '\0') return false;
    for (const char *p = name; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v > INT32_MAX) return false;
    }
    if (v == 0) return false;
    *pid = static_cast<pid_t>(v);
    return true;
}

// The largest command line read; the kernel keeps far less.
constexpr size_t kArgsMax = 8u << 20;

}  // namespace

extern "C" {

int cu_get_proc_info_1(pid_t pid, cu_proc_info_t *info)
{
    if (info == nullptr || pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    try {
        return read_proc(pid, info);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int cu_get_proc_start_1(pid_t pid, uint64_t *start)
{
    if (start == nullptr || pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::string stat;
        int e = read_bounded(proc_file(pid, "stat"), stat, kProcStatMax);
        if (e == ENOENT || e == ESRCH) return 0;
        if (e != 0) {
            errno = e;
            return -1;
        }
        cu_proc_info_t pi{};
        if (!parse_proc_stat(stat.data(), stat.size(), &pi) || pi.pi_pid != pid) {
            errno = EIO;
            return -1;
        }
        *start = pi.pi_start;
        return 1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int cu_get_boot_time_1(int64_t *seconds)
{
    if (seconds == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // /proc/stat is made whole for every open (each processor's and interrupt's counts), ten
    // times the cost of the clocks.
    int64_t s = boot_seconds_from_clocks();
    if (s == 0) s = boot_seconds_from_proc_stat();
    if (s == 0) {
        errno = ENOENT;
        return -1;
    }
    *seconds = s;
    return 0;
}

int cu_get_procs_1(cu_proc_info_t **procs, int *count)
{
    if (procs == nullptr || count == nullptr) {
        errno = EINVAL;
        return -1;
    }
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return -1;
    std::vector<cu_proc_info_t> table;
    try {
        errno = 0;
        while (dirent *d = readdir(dir)) {
            pid_t pid;
            if (!pid_of(d->d_name, &pid)) continue;
            cu_proc_info_t pi;
            // Ended since the listing, or unreadable: it is not part of the table.
            if (read_proc(pid, &pi) == 1) table.push_back(pi);
            errno = 0;
        }
    } catch (const std::bad_alloc &) {
        closedir(dir);
        errno = ENOMEM;
        return -1;
    }
    int e = errno;
    closedir(dir);
    if (e != 0) {
        errno = e;
        return -1;
    }
    auto *out = static_cast<cu_proc_info_t *>(malloc(sizeof(cu_proc_info_t) * (table.size() ? table.size() : 1)));
    if (out == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (!table.empty()) memcpy(out, table.data(), sizeof(cu_proc_info_t) * table.size());
    *procs = out;
    *count = static_cast<int>(table.size());
    return 0;
}

int cu_get_proc_args_1(pid_t pid, char *buf, size_t size)
{
    if (buf == nullptr || pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    std::string raw;
    int e;
    try {
        e = read_bounded(proc_file(pid, "cmdline"), raw, kArgsMax + 1);
    } catch (const std::bad_alloc &) {
        e = ENOMEM;
    }
    if (e == ENOENT) e = ESRCH;
    if (e == 0 && raw.size() > kArgsMax) e = E2BIG;
    if (e != 0) {
        errno = e;
        return -1;
    }
    size_t need = format_proc_args(raw.data(), raw.size(), buf, size);
    if (need > size) {
        errno = EFAULT;
        return -1;
    }
    return 0;
}

}  // extern "C"
