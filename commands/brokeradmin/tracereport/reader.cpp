// Trace file reading: opening and checking a file, and the reader that walks its circular
// area from the oldest record and queues copies for the formatting thread.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report.h"
#include "vn/bytes.h"
#include "vn/tr_format.h"

namespace tracereport {

using namespace vn::tr;

namespace {

constexpr vn::Order kOrder = vn::host_order();
// Stands in the reader word while thread_main looks for its starting point; 0 replaces it before
// the walk.
constexpr uint32_t kAttachWord = 0x3fffffff;
// Once a queue has overflowed, pop_oldest must bring it down to this many bytes before records are
// accepted again.
constexpr size_t kQueueLow = 399999;
constexpr uint32_t kMarkerSize = 44;
constexpr uint32_t kMinHeader = 12;  // length, type and sequence number

// Header words are shared with the writer through the mapping, hence the acquire load here and the
// release store in set_hdr32.
uint32_t hdr32(const TraceFile& f, uint32_t off) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(f.map + off), __ATOMIC_ACQUIRE);
}
void set_hdr32(TraceFile& f, uint32_t off, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(f.map + off), v, __ATOMIC_RELEASE);
}
// A word that does not fit before the end of the map reads as 0 instead of touching memory beyond
// it.
uint32_t rec32(const TraceFile& f, uint32_t off) {
  return off + 4 <= f.size ? vn::load_u32(f.map + off, kOrder) : 0;
}
uint16_t rec_type(const TraceFile& f, uint32_t off) {
  return off + kRecType + 2 <= f.size ? vn::load_u16(f.map + off + kRecType, kOrder) : 0;
}

// Both type and sequence number must match. Such a slot takes up space but no sequence number, so
// get_next_record does not count it.
bool is_filler(const TraceFile& f, uint32_t off) {
  return rec_type(f, off) == kTypeEmpty && rec32(f, off + kRecSeq) == kFillerSeq;
}

// Is the current record the end of what can be read now? Damaged files end here too.
bool is_last_record(TraceFile& f, bool quiet = false) {
  uint32_t cur = f.cur;
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (cur > f.size || f.size - cur < kMinHeader) {
    if (!quiet)
    std::fprintf(stderr, "Bad trace file, last record extends beyond end of file, offset = %d (0x%x).\n",
                 static_cast<int>(cur), cur);
    return true;
  }
  uint32_t len = rec32(f, cur + kRecLength);
  uint32_t w = hdr32(f, kHdrWriterPos);
  uint16_t type = rec_type(f, cur);
  uint32_t seq = rec32(f, cur + kRecSeq);
  // A length that cannot lead to the next slot would loop or leave the file.
  bool bad_len = len < kMinHeader || len > f.size - cur;
  // A record may not reach across the writer position. With cur = 1000, w = 1040 and len = 64,
  // only 40 bytes lie before the writer, so the walk ends here.
  if ((w > cur && w - cur < len) || bad_len) {
    if (!quiet)
    std::fprintf(stderr,
                 "Bad trace file, last record length is not correct. offset=%d (0x%x), length=%d, "
                 "function=%d, seqNumber=%d (0x%x)\n",
                 static_cast<int>(cur), cur, static_cast<int>(len), type, static_cast<int>(seq), seq);
    return true;
  }
  // Short of the writer position there is still something to read.
  if (cur != w) return false;
  // At the writer position the slot is either next in sequence or the end. If a walk starts at
  // number 101 and passes 50 records, 201 is expected: a slot still numbered 101 is the end, while
  // one numbered 201 is read on.
  return !(seq == hdr32(f, kHdrReaderPos) && type != kTypeUnused);
}

// Call only after is_last_record gave false, as the length is used unchecked. A record that ends
// exactly at the file size leads back to the first slot. Despite its name, the word at
// kHdrReaderPos holds the sequence number expected next, not an offset, and it rises by 2 for each
// slot that is not a filler.
void get_next_record(TraceFile& f) {
  uint32_t len = rec32(f, f.cur + kRecLength);
  bool filler = is_filler(f, f.cur);
  uint32_t next = f.cur + len;
  f.cur = next >= f.size ? f.first : next;
  if (!filler) set_hdr32(f, kHdrReaderPos, hdr32(f, kHdrReaderPos) + 2);
}

void record_time(const TraceFile& f, uint32_t off, const uint32_t conv[4], uint32_t& sec,
                 uint32_t& nsec) {
  convert_time(conv, rec32(f, off + kRecTime), rec32(f, off + kRecTime + 4), &sec, &nsec);
}

// Replaces the conversion values with those the record carries. The length must cover them, 36 +
// 16 = 52 bytes for a started record and 28 + 16 = 44 otherwise; a shorter one leaves conv as it
// was.
void take_conv(const TraceFile& f, uint32_t off, uint32_t conv[4]) {
  uint16_t type = rec_type(f, off);
  uint32_t at = type == kTypeStarted ? 36 : 28;
  uint32_t len = rec32(f, off + kRecLength);
  if (len < at + 16) return;
  for (int i = 0; i < 4; ++i) conv[i] = rec32(f, off + at + 4 * i);
}

// Strict: equal times are not later, so a record exactly at the starting time does not pass the
// gate.
bool later(uint32_t s1, uint32_t n1, uint32_t s2, uint32_t n2) {
  return s1 > s2 || (s1 == s2 && n1 > n2);
}

// Walks from the current record to the end without moving: counts records and finds the
// times of the first and last. Bounded by the number of slots the file can hold.
struct Survey {
  // While count is 0 the four times below mean nothing and stay 0.
  uint64_t count = 0;
  uint32_t first_sec = 0, first_nsec = 0, last_sec = 0, last_nsec = 0;
};
Survey survey(TraceFile& f) {
  Survey s;
  // is_last_record and get_next_record work on f.cur and the header word, so the survey really
  // moves both and must put them back. The conversion values are changed in a local copy only.
  uint32_t save_cur = f.cur;
  uint32_t save_rpos = hdr32(f, kHdrReaderPos);
  uint32_t conv[4];
  std::memcpy(conv, f.conv, sizeof conv);
  uint64_t limit = f.size / kMinHeader + 16;
  for (uint64_t steps = 0; steps < limit && !is_last_record(f, true); ++steps) {
    uint16_t type = rec_type(f, f.cur);
    if (type == kTypeStarted || type == kTypeTimeConv) take_conv(f, f.cur, conv);
    if (type >= 1 && type <= kLastRecordType) {
      uint32_t sec, nsec;
      record_time(f, f.cur, conv, sec, nsec);
      // The first record counted sets the first time, and each one overwrites the last time.
      if (s.count++ == 0) {
        s.first_sec = sec;
        s.first_nsec = nsec;
      }
      s.last_sec = sec;
      s.last_nsec = nsec;
    }
    get_next_record(f);
  }
  f.cur = save_cur;
  set_hdr32(f, kHdrReaderPos, save_rpos);
  return s;
}

// The record is copied because the writer may reuse its slot, and copied before the lock is taken
// so that the formatting thread does not wait for it.
void queue_record(TraceFile& f, uint32_t sec, uint32_t nsec) {
  uint32_t len = rec32(f, f.cur + kRecLength);
  QEntry e;
  try {
    e.rec.assign(f.map + f.cur, f.map + f.cur + len);
  } catch (const std::bad_alloc&) {
    output_sys_message(4, {program_name}, ENOMEM);
    // thread_main tests this flag after each record and ends the walk.
    f.finished = true;
    return;
  }
  e.offset = f.cur;
  e.sec = sec;
  e.nsec = nsec;
  std::lock_guard<std::mutex> g(f.mu);
  if (f.discarding) return;
  // Each entry is charged its length plus 16. pop_oldest takes off the same sum, so the two must
  // change together.
  f.queued += len + 16;
  f.queue.push_back(std::move(e));
  // At twice the file size the queue stops growing: a 1,000,000 byte file stops at 2,000,000
  // queued bytes. One marker follows, with the time of the last record kept so that it merges in
  // the right place; later records are dropped until pop_oldest clears the flag.
  if (f.queued >= size_t(2) * f.size) {
    f.discarding = true;
    QEntry m;
    m.rec.assign(kMarkerSize, 0);
    vn::store_u32(m.rec.data(), kMarkerSize, kOrder);
    vn::store_u16(m.rec.data() + kRecType, kTypeMarker, kOrder);
    m.sec = sec;
    m.nsec = nsec;
    f.queued += kMarkerSize + 16;
    f.queue.push_back(std::move(m));
  }
}

}  // namespace

// Gives 0 or the number of the message that fits: 6 for too few bytes, 8 for anything else. The
// length is tested first because every later load relies on it.
int check_header(const uint8_t* p, size_t n) {
  if (n < kHeaderSize) return 6;
  uint8_t flags = p[kHdrFlags];
  if ((flags & 0x3f) || p[kHdrPlatform] != kPlatformLinuxIntel) return 8;
  if (((flags & kFlagLittleEndian) != 0) != (vn::host_order() == vn::Order::little)) return 8;
  if (vn::load_u16(p + kHdrVersion, kOrder) > kFileVersion) return 8;
  // The stored size must equal the real one, so a cut or extended file is refused.
  if (vn::load_u32(p + kHdrSize, kOrder) != n) return 8;
  // The two positions must lie in the circular area, or no walk could end.
  uint32_t first = vn::load_u32(p + kHdrFirstSlot, kOrder);
  uint32_t w = vn::load_u32(p + kHdrWriterPos, kOrder);
  // first >= n comes before n - first, which would otherwise wrap.
  if (first < kHeaderSize || first >= n || n - first < kMinHeader || w < first || w >= n) return 8;
  return 0;
}

// Leaves f untouched when the header is refused. The buffer still belongs to the caller and must
// stay valid as long as f.map is used.
bool attach_buffer(TraceFile& f, uint8_t* p, size_t n) {
  if (check_header(p, n) != 0) return false;
  f.map = p;
  f.size = static_cast<uint32_t>(n);
  f.first = vn::load_u32(p + kHdrFirstSlot, kOrder);
  f.is64 = (p[kHdrFlags] & kFlag64Bit) != 0;
  // Starting values only: the walk replaces them when it meets a record that carries new ones.
  for (int i = 0; i < 4; ++i) f.conv[i] = vn::load_u32(p + kHdrTimeConv + 4 * i, kOrder);
  // One byte more than the field, so a name that fills all 32 bytes still ends in a zero.
  char prog[33] = {};
  std::memcpy(prog, p + kHdrProgram, 32);
  f.program = prog;
  return true;
}

// Needs attach_buffer first, for the map, the program name and the 64-bit flag.
static std::string describe(const TraceFile& f) {
  const uint8_t* p = f.map;
  uint16_t version = vn::load_u16(p + kHdrVersion, kOrder);
  std::string d = message(9, {f.path, f.program});
  d += message((p[kHdrFlags] & kFlagLittleEndian) ? 11 : 10);
  d += message(f.is64 ? 13 : 12);
  d += message(14);
  // Message numbers indexed by the platform byte; 65 and 66 are not in numerical order.
  static const int names[] = {63, 64, 66, 65, 67, 68, 71, 72, 73};
  uint8_t plat = p[kHdrPlatform];
  d += message(plat <= 8 ? names[plat] : 63);
  d += "\n";
  d += message(15, {static_cast<int>(version)});
  d += message(16, {static_cast<int>(vn::load_u16(p + kHdrNode, kOrder))});
  d += message(17, {static_cast<int>(vn::load_u32(p + kHdrPid, kOrder))});
  d += message(18, {vn::load_u32(p + kHdrMachine, kOrder)});
  // The node id is read only from version 4 on and the build level from version 2 on.
  if (version >= 4) d += message(70, {static_cast<unsigned long long>(vn::load_u64(p + kHdrNodeId, kOrder))});
  if (version >= 2) {
    char build[33] = {};
    std::memcpy(build, p + kHdrBuildLevel, 32);
    d += message(69, {build});
  }
  return d;
}

static void* reader_entry(void* arg) {
  thread_main(*static_cast<TraceFile*>(arg), true);
  return nullptr;
}

// When set, descriptions are appended here instead of going to stdout.
std::string* g_description_out = nullptr;

// Each false return has printed its message and left f.fd at -1, so close_trace_file has nothing
// to release. Writing is needed for the lock and for the header words the reader sets.
bool open_trace_file(TraceFile& f, bool start_thread) {
  f.fd = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC);
  if (f.fd < 0) {
    output_sys_message(3, {program_name, f.path}, errno);
    return false;
  }
  // Zero start and length lock the whole file. F_SETLK does not wait, so a file in use is refused
  // at once.
  struct flock lk{};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (fcntl(f.fd, F_SETLK, &lk) != 0) {
    // Linux refuses a held lock with EAGAIN, other systems with EACCES: both mean in use.
    if (errno == EACCES || errno == EAGAIN) {
      output_message(60, {program_name, f.path});
    } else {
      output_sys_message(61, {program_name}, errno);
    }
    close(f.fd);
    f.fd = -1;
    return false;
  }
  struct stat st;
  if (fstat(f.fd, &st) != 0) {
    output_sys_message(5, {program_name, f.path}, errno);
    close(f.fd);
    f.fd = -1;
    return false;
  }
  if (st.st_size < off_t(kHeaderSize)) {
    output_message(6, {program_name, f.path});
    close(f.fd);
    f.fd = -1;
    return false;
  }
  // Offsets and sizes are kept in 32 bits, so a larger file could not be addressed.
  if (st.st_size > off_t(0xffffffffu)) {
    output_message(8, {program_name, f.path});
    close(f.fd);
    f.fd = -1;
    return false;
  }
  // Shared, so that the writer's records appear here and the reader's header words reach the file.
  void* m = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (m == MAP_FAILED) {
    output_sys_message(7, {program_name, f.path}, errno);
    close(f.fd);
    f.fd = -1;
    return false;
  }
  if (!attach_buffer(f, static_cast<uint8_t*>(m), size_t(st.st_size))) {
    output_message(8, {program_name, f.path});
    munmap(m, size_t(st.st_size));
    close(f.fd);
    f.fd = -1;
    return false;
  }
  std::string d = describe(f);
  if (g_description_out) {
    *g_description_out += d;
  } else {
    std::fputs(d.c_str(), stdout);
  }
  if (!start_thread) return true;
  // The new thread inherits the mask, so it is widened only around the creation and then put back.
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGCHLD, SIGCONT})
    sigaddset(&block, s);
  for (int s = 20; s <= 30; ++s) sigaddset(&block, s);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  try {
    f.reader = std::thread(reader_entry, &f);
  } catch (const std::system_error& e) {
    output_sys_message(50, {program_name, f.path}, e.code().value());
    // Without a thread the file counts as finished and empty, and the open still succeeds, so the
    // other files are reported.
    f.finished = true;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

void thread_main(TraceFile& f, bool wait) {
  // 1. Attach and give the writer a moment to show it is there.
  set_hdr32(f, kHdrReaderWord, kAttachWord);
  // Waits at most 5 times 10 ms and less if the writer shows itself; the walk begins either way.
  if (wait) {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      uint16_t st = __atomic_load_n(reinterpret_cast<const uint16_t*>(f.map + kHdrStatus),
                                    __ATOMIC_ACQUIRE);
      if (st & kStatusWriterActive) break;
    }
  }
  // 2. The oldest record is at the writer position; empty and unused slots are passed.
  uint32_t w = hdr32(f, kHdrWriterPos);
  f.cur = w;
  // The expected number must follow each move of f.cur here. Otherwise is_last_record could take
  // the first slot, which lies at the writer position, for the end.
  set_hdr32(f, kHdrReaderPos, rec32(f, f.cur + kRecSeq));
  uint64_t limit = f.size / kMinHeader + 16;
  for (uint64_t steps = 0; steps < limit; ++steps) {
    uint16_t type = rec_type(f, f.cur);
    if (type != kTypeEmpty && type != kTypeUnused) break;
    uint32_t len = rec32(f, f.cur + kRecLength);
    if (len < kMinHeader || len > f.size - f.cur) break;  // is_last_record reports it
    uint32_t next = f.cur + len >= f.size ? f.first : f.cur + len;
    // Back at the writer position: the whole lap held nothing but empty and unused slots.
    if (next == w) break;
    f.cur = next;
    set_hdr32(f, kHdrReaderPos, rec32(f, f.cur + kRecSeq));
  }
  // 3. Where the report starts.
  uint64_t skip = 0;
  bool gate = false;
  uint32_t gsec = 0, gnsec = 0;
  StartMode sm = f.start;
  // Following without a stated start begins near the end, using the n that f.start already holds.
  if (sm.mode == Start::none && f.follow) sm.mode = Start::minus_records;
  switch (sm.mode) {
    case Start::none: break;
    // n counts from 1: with n = 5, four records are skipped and the fifth is the first to pass.
    case Start::plus_records: skip = sm.n > 0 ? sm.n - 1 : 0; break;
    case Start::minus_records: {
      // With 100 records and n = 10, at is 90 and skip is 89, so record 90 is the first to pass.
      uint64_t k = survey(f).count;
      uint64_t at = k > sm.n ? k - sm.n : k;
      skip = at > 0 ? at - 1 : 0;
      break;
    }
    case Start::plus_seconds: {
      Survey s = survey(f);
      gate = true;
      // Added in 64 bits and capped, since a wrapped sum would open the gate far too early. A
      // first record at 1000 s with n = 30 gives 1030 s, and only later records pass.
      uint64_t t = uint64_t(s.first_sec) + sm.n;
      gsec = t > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(t);
      gnsec = s.first_nsec;
      break;
    }
    case Start::minus_seconds: {
      Survey s = survey(f);
      // When n is larger than the last time the subtraction would wrap, so there is no gate and
      // every record passes. A last record at 5000 s with n = 60 gives 4940 s.
      gate = sm.n <= s.last_sec;
      gsec = gate ? s.last_sec - static_cast<uint32_t>(sm.n) : 0;
      gnsec = s.last_nsec;
      break;
    }
    case Start::time:
      gate = true;
      gsec = sm.sec;
      gnsec = sm.nsec;
      break;
  }
  // 4. Attached.
  set_hdr32(f, kHdrReaderWord, 0);
  // 5. Walk. Without follow one lap is the most a file can hold.
  uint64_t steps = 0;
  while (!f.stop.load()) {
    if (is_last_record(f)) {
      // At the end a plain report is done, while a following one looks again every 100 ms until
      // f.stop is set.
      if (!f.follow) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Ends the walk even if a busy writer keeps adding records ahead of it.
    if (!f.follow && ++steps > limit) break;
    uint16_t type = rec_type(f, f.cur);
    // Taken before the time is worked out, so a record that brings new conversion values is itself
    // timed with them.
    if (type == kTypeStarted || type == kTypeTimeConv) take_conv(f, f.cur, f.conv);
    if (type >= 1 && type <= kLastRecordType) {
      uint32_t sec, nsec;
      record_time(f, f.cur, f.conv, sec, nsec);
      bool pass = true;
      if (skip) {
        --skip;
        pass = false;
      } else if (gate && !later(sec, nsec, gsec, gnsec)) {
        pass = false;
      }
      // Counts skipped and gated records too, not just those queued.
      ++f.counted;
      if (pass) queue_record(f, sec, nsec);
      if (f.finished.load()) break;
    }
    get_next_record(f);
  }
  // Set after the last record is queued, so once main sees it, whatever remains is already in the
  // queue.
  f.finished = true;
}

// Only the formatting thread removes entries and the reader adds at the back, so the front seen
// here is still the one pop_oldest then takes.
bool oldest_time(TraceFile& f, uint32_t& sec, uint32_t& nsec) {
  std::lock_guard<std::mutex> g(f.mu);
  if (f.queue.empty()) return false;
  sec = f.queue.front().sec;
  nsec = f.queue.front().nsec;
  return true;
}

bool pop_oldest(TraceFile& f, QEntry& out) {
  std::lock_guard<std::mutex> g(f.mu);
  if (f.queue.empty()) return false;
  out = std::move(f.queue.front());
  f.queue.pop_front();
  f.queued -= out.rec.size() + 16;
  // The low mark lies well under the limit of a large file, so reading resumes only after real
  // progress and not after each record popped.
  if (f.discarding && f.queued <= kQueueLow) f.discarding = false;
  return true;
}

// The reader is stopped and joined before the map goes, as it reads the map without a lock; this
// can take one 100 ms sleep. With f.fd at -1 afterwards, a second call leaves the file alone.
void close_trace_file(TraceFile& f) {
  f.stop = true;
  if (f.reader.joinable()) f.reader.join();
  {
    std::lock_guard<std::mutex> g(f.mu);
    f.queue.clear();
    f.queued = 0;
  }
  if (f.map && f.fd >= 0) {
    set_hdr32(f, kHdrReaderWord, 0);
    set_hdr32(f, kHdrReaderPos, 0xffffffffu);
    munmap(f.map, f.size);
  }
  if (f.fd >= 0) {
    f.map = nullptr;
    // Gives the file the modification time of its latest formatted record. It comes after the last
    // store through the map, which could change that time again. 1234567 ns is cut to 1234000.
    if (f.formatted) {
      timespec ts[2];
      ts[0].tv_sec = 0;
      ts[0].tv_nsec = UTIME_NOW;
      ts[1].tv_sec = f.latest_sec;
      ts[1].tv_nsec = f.latest_nsec / 1000 * 1000;  // microseconds, as the file times keep them
      futimens(f.fd, ts);
    }
    close(f.fd);
    f.fd = -1;
  }
}

}  // namespace tracereport
