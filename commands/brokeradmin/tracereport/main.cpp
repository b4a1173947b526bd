// tracereport: formats trace files, merging several by time, optionally following them.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <libgen.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "report.h"

using namespace tracereport;

namespace {

// Set by on_stop and tested once per round of the main loop, so a stop takes effect after the
// current record or the current 100 ms sleep.
volatile sig_atomic_t g_stop = 0;
// Must be set before the handlers are installed, because on_fault compares the running thread with
// it.
pthread_t g_main;
// Points at a local vector of main. It is null until that vector exists and again after cleanup,
// and on_fault tests for this.
std::vector<std::unique_ptr<TraceFile>>* g_files = nullptr;

void on_stop(int) { g_stop = 1; }

// A fault: in the formatting thread the files are given back (no memory freed) and the
// signal takes its previous course; a reader thread ends its file and passes the signal on.
struct sigaction g_old[NSIG];
void on_fault(int sig) {
  if (!pthread_equal(pthread_self(), g_main)) {
    if (g_files)
      for (auto& f : *g_files)
        if (f->reader.joinable() && pthread_equal(f->reader.native_handle(), pthread_self()))
          f->finished = true;
    // The signal goes to the formatting thread first, since nothing after pthread_exit would run.
    pthread_kill(g_main, sig);
    pthread_exit(nullptr);
  }
  if (g_files)
    for (auto& f : *g_files) {
      if (f->reader.joinable()) pthread_cancel(f->reader.native_handle());
      if (f->map && f->fd >= 0) {
        // The map is shared, so these stores reach the file itself. They are the same two values,
        // in the same order, that close_trace_file leaves in the header.
        __atomic_store_n(reinterpret_cast<uint32_t*>(f->map + 16), 0u, __ATOMIC_RELAXED);
        __atomic_store_n(reinterpret_cast<uint32_t*>(f->map + 12), 0xffffffffu, __ATOMIC_RELAXED);
      }
      // Closing the descriptor also drops the fcntl lock taken in open_trace_file.
      if (f->fd >= 0) close(f->fd);
    }
  // With the earlier action back in place, returning runs the faulting instruction again, and this
  // time the signal takes that action.
  sigaction(sig, &g_old[sig], nullptr);
}

void usage() { output_message(1); }

// The report is flushed while the files are still open and mapped; closing them then joins the
// readers. Null rep or tpl is skipped.
void cleanup(std::vector<std::unique_ptr<TraceFile>>& files, Report* rep, Templates* tpl) {
  if (rep) rep->flush();
  for (auto& f : files) close_trace_file(*f);
  if (tpl) tpl->free_template_info();
}

}  // namespace

// Readers fill one queue per file, and this thread alone takes records out and formats them. Each
// return gives 0, also after a usage or open error, so the message on stderr is the only sign of
// failure.
int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (argc > 0 && argv[0]) {
    // basename may change its argument and return a pointer into it, so the copy is static and
    // outlives each use of program_name.
    static std::string name = argv[0];
    program_name = basename(name.data());
  }
  g_main = pthread_self();
  // Threads inherit the mask of their creator. With signals blocked before the readers start, and
  // unblocked later in this thread only, a stop signal sent to the process is handled here.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGABRT);
  sigdelset(&all, SIGTRAP);
  // pthread_sigmask returns the error number and does not set errno, hence rc is what gets
  // reported.
  if (int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr)) {
    output_sys_message(49, {program_name}, rc);
    return 0;
  }
  struct sigaction sa{};
  // SIGPIPE is among these, so a closed output pipe ends the loop through cleanup instead of
  // killing the process with the headers still marked.
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  // TERM and HUP end a following report as INT does: a report left to run must stop when
  // asked the usual way.
  for (int s : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  sa.sa_handler = on_fault;
  for (int s : {SIGILL, SIGFPE, SIGBUS, SIGSEGV}) sigaction(s, &sa, &g_old[s]);

  Options opt;
  const char* t_option = nullptr;
  StartMode start;
  bool have_start = false;
  int c;
  // getopt prints nothing itself; an unknown option or a missing argument arrives as '?' and ends
  // in usage().
  opterr = 0;
  while ((c = getopt(argc, argv, "hft:bro:s:")) != -1) {
    switch (c) {
      case 'h': usage(); return 0;
      case 'f': opt.follow = true; break;
      case 'b': opt.no_blocks = true; break;
      case 'r': opt.raw = true; break;
      case 't': t_option = optarg; break;
      case 'o': {
        std::string fields;
        for (const char* p = optarg; *p; ++p) {
          if (!std::strchr("dticfso", *p)) {
            usage();
            return 0;
          }
          // The first appearance of a letter fixes its place and repeats are dropped: "tdt" gives
          // "td".
          if (fields.find(*p) == std::string::npos) fields += *p;
        }
        opt.fields = fields;
        break;
      }
      case 's':
        if (!parse_start(optarg, start)) {
          usage();
          return 0;
        }
        have_start = true;
        break;
      default: usage(); return 0;
    }
  }
  if (optind >= argc) {
    usage();
    return 0;
  }
  bool bad = false;
  // Each unreadable file is named before giving up. This tests reading only; open_trace_file also
  // needs write access.
  for (int i = optind; i < argc; ++i)
    if (access(argv[i], R_OK) != 0) {
      output_sys_message(2, {program_name, argv[i]}, errno);
      bad = true;
    }
  if (bad) return 0;

  Templates tpl(template_dirs(t_option));
  int nfiles = argc - optind;
  Report rep(opt, &tpl, nfiles);
  std::vector<std::unique_ptr<TraceFile>> files;
  g_files = &files;
  for (int i = optind; i < argc; ++i) {
    // A reader thread keeps the address of its TraceFile, so each one lives on the heap, where
    // growth of the vector does not move it.
    auto f = std::make_unique<TraceFile>();
    f->path = argv[i];
    f->index = i - optind;
    f->follow = opt.follow;
    if (have_start) f->start = start;
    // Taken before the move, which leaves f empty.
    TraceFile& ref = *f;
    files.push_back(std::move(f));
    // Descriptions go to stdout and errors to stderr; flushing around each open keeps them in
    // order when both reach the same place.
    std::fflush(stdout);
    if (!open_trace_file(ref, true)) {
      // A failed open has already released its descriptor and started no reader, so only the files
      // opened before it need cleanup.
      files.pop_back();
      cleanup(files, &rep, &tpl);
      return 0;
    }
    std::fflush(stdout);
  }
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGTERM, SIGHUP, SIGILL, SIGFPE, SIGBUS, SIGSEGV})
    sigaddset(&handled, s);
  // A stop signal that came while the files were being opened is delivered here, and the loop
  // below is then not entered.
  pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

  while (!g_stop) {
    int best = -1;
    uint32_t bs = 0, bn = 0;
    // Picks the earliest front record among the queues that hold one now. The comparison is strict
    // and runs from the last file down, so on equal times the later argument goes first: with
    // files 0 and 2 both at 5 s 100 ns, file 2 is formatted first.
    for (int i = static_cast<int>(files.size()) - 1; i >= 0; --i) {
      uint32_t s, n;
      if (!oldest_time(*files[i], s, n)) continue;
      if (best < 0 || s < bs || (s == bs && n < bn)) {
        best = i;
        bs = s;
        bn = n;
      }
    }
    if (best >= 0) {
      QEntry e;
      if (pop_oldest(*files[best], e)) rep.format_record(*files[best], e);
      continue;
    }
    rep.flush();
    // With follow, the end of the files is not looked for and only g_stop ends the loop.
    if (!opt.follow) {
      bool done = true;
      for (auto& f : files) done &= f->finished.load();
      if (done) {
        // A reader may have queued its last records just before it finished.
        bool empty = true;
        for (auto& f : files) {
          uint32_t s, n;
          empty &= !oldest_time(*f, s, n);
        }
        if (empty) break;
        continue;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  cleanup(files, &rep, &tpl);
  // The vector is about to be destroyed, so a late fault must not find it.
  g_files = nullptr;
  return 0;
}
