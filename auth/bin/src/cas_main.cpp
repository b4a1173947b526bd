// vnguardd: the authentication daemon's start-up. Each step that fails ends the process
// with its own exit status; after the last one the main thread becomes the listener.
#include <unistd.h>

#include <cxxabi.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cas.h"
#include "vn/ffdc.h"
#include "vn/forced_unwind.h"
#include "vn/tr.h"

namespace {

void release_error() { cu_set_no_error_1(); }

const char *env_or_empty(const char *n) {
  const char *v = std::getenv(n);
  return v ? v : "";
}

void startup_traces() {
  if (cas__lvl(CAS_TR_INFO)) {
    const char *k = std::getenv("LD_ASSUME_KERNEL");
    cas__tr_strings(63, 1, k && *k ? k : "unspecified");
  }
  if (!cas__at(CAS_TR_INFO, 1, 4, 8)) return;
  int32_t pid = getpid();
  tr_record_data_1(CAS_TR_COMP, 1, 2, "vnguardd", 9u, &pid, 4u);
  cas__tr_strings(69, 4, env_or_empty("VN_TR_TRACE"), env_or_empty("VN_TR_SIZE"),
                  env_or_empty("VN_TR_FILENAME"), env_or_empty("VN_TR_TRACELEVELS"));
  std::string n[5] = {std::to_string(tracesize), std::to_string(cas__rqueue_size),
                      std::to_string(cas__thpool_max), std::to_string(cas__thpool_min),
                      cas__thread_stack_size ? std::to_string(cas__thread_stack_size) : "[default]"};
  auto s = [](const char *p) { return p ? p : ""; };
  auto len = [](const char *p) { return static_cast<unsigned>(std::strlen(p) + 1); };
  const char *t = trace == 1 ? "ON" : "OFF", *ssh = cas__hba_using_ssh_keys == 1 ? "TRUE" : "FALSE";
  const char *m = cas__keygen_method_name(cas__hba_key_generation_method);
  tr_record_data_1(CAS_TR_COMP, 70, 15, t, len(t), s(tracefile), len(s(tracefile)), s(tracelevel),
                   len(s(tracelevel)), n[0].c_str(), len(n[0].c_str()), n[1].c_str(), len(n[1].c_str()),
                   n[2].c_str(), len(n[2].c_str()), n[3].c_str(), len(n[3].c_str()), ssh, len(ssh),
                   cas__hba_private_key_fname, len(cas__hba_private_key_fname), cas__hba_public_key_fname,
                   len(cas__hba_public_key_fname), cas__hba_trusted_host_list_fname,
                   len(cas__hba_trusted_host_list_fname), m, len(m), &hcred_ttl, 4u, s(traceservices),
                   len(s(traceservices)), n[4].c_str(), len(n[4].c_str()));
  tr_record_values_32_1(CAS_TR_COMP, 71, 3, cas__hba2_ctx_lifetime, cas__hba2_ttl, cas__hba2_nonce_filemin);
}

[[noreturn]] void fail_step(int rc, const char *routine, int status) {
  if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) {
    std::string text = cas__error_text();
    int32_t v = rc;
    tr_record_data_1(CAS_TR_COMP, 72, 3, &v, 4u, routine, static_cast<unsigned>(std::strlen(routine) + 1),
                     text.c_str(), static_cast<unsigned>(text.size() + 1));
  }
  release_error();
  cas__trace_exit();
  exit(status);
}

}  // namespace

// The shutdown cancels the listener. A cancelled main thread never runs the destructors of its
// thread-local storage, so it does not end there: once its clean-up has run, it waits for the
// shutdown to finish and ends the process itself.
VN_CATCHES_FORCED_UNWIND int main(int argc, char **argv) try {
  // The signals that the signal thread takes are blocked before any thread exists, so that
  // none reaches a thread that cannot handle it.
  cas__block_daemon_signals();
  // A shutdown asked for while start-up still runs (the start gate failing) takes effect once
  // the listener runs, whose clean-up removes the server socket.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  main_thread.thread = pthread_self();
  main_thread.state = CAS_C_TH_ACTIVE;
  if (const char *slash = std::strrchr(argv[0], '/')) progname = slash + 1;
  else progname = argv[0];
  if (fc_init_1(0) == 0) std::memset(fid, 0, sizeof fid);

  int errors = 0, c;
  opterr = 0;
  while ((c = getopt(argc, argv, "bh")) != -1) {
    if (c == 'b') ++bootstrap;
    else ++errors;
  }
  if (errors) {
    cas__print_usage_message();
    exit(1);
  }
  if (cas__daemon_init() != 0) {
    release_error();
    exit(1);
  }
  int rc = _casd__read_cfg(0);
  if (rc) {
    if (rc == 4) feb_ERRID_CASD_ENV_VAR_ER(FEB_ARGS);
    else feb_ERRID_CTS_DCFG_ER(FEB_ARGS);
    release_error();
    exit(2);
  }
  if (cas__setup_trace() != 0) feb_ERRID_CASD_TRACE_ER(FEB_ARGS);
  startup_traces();

  if ((rc = cas__request_queue_init())) fail_step(rc, "cas__request_queue_init", 3);
  if ((rc = cas__start_randseeder_thread())) fail_step(rc, "cas__start_randseeder_thread", 13);
  if ((rc = cas__thread_pool_init())) fail_step(rc, "cas__thread_pool_init", 4);
  if ((rc = cas__start_keyfer_thread())) fail_step(rc, "cas__start_keyfer_thread", 5);
  if ((rc = cas__registry_init())) fail_step(rc, "cas__registry_init", 6);
  if ((rc = cas__register_services())) fail_step(rc, "cas__register_services", 7);
  if ((rc = cas__setup_sys_signals())) fail_step(rc, "cas__setup_sys_signals", 8);
  pthread_cleanup_push(cas__thread_cleanup, &main_thread);
  if ((rc = cas__setup_usr_signals())) fail_step(rc, "cas__setup_usr_signals", 9);
  if ((rc = cas__start_dispatcher_thread())) fail_step(rc, "cas__start_dispatcher_thread", 10);
  if ((rc = cas__start_worker_threads())) fail_step(rc, "cas__start_worker_threads", 11);
  if ((rc = cas__make_unix_server())) fail_step(rc, "cas__make_unix_server", 12);
  feb_ERRID_CASD_UP_IN(FEB_ARGS);
  if (cas__lvl(CAS_TR_INFO)) {
    const char *m = cas__keygen_method_name(cas__hba_key_generation_method);
    int32_t pid = getpid();
    tr_record_data_1(CAS_TR_COMP, 39, 2, m, static_cast<unsigned>(std::strlen(m) + 1), &pid, 4u);
  }
  cas__listen_for_requests();
  pthread_cleanup_pop(0);
  return 0;
} catch (abi::__forced_unwind &) {
  cas__exit_after_shutdown();
}
