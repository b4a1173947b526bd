// One "acqc" and one "auth" through vnguardd (credentials with a session key) beside the raw
// RSA blocks that pair needs, done by OpenSSL on the same keys in the same run (the anchor):
// acquisition seals the session key with the public key (one block) and the credential data
// with the private key (two blocks); verification opens the data with the public key and the
// key with the private key.
#include <benchmark/benchmark.h>

#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vn/hba_rec.h"
#include "vn_e2e.h"

namespace {
std::string root, host;
pid_t daemon_pid = -1;
RSA *pvt = nullptr, *pub = nullptr;

RSA *load_key(const std::string &path, bool priv) {
  std::string t = vn_e2e::slurp(path);
  if (t.size() <= 8) return nullptr;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(t.data()) + 8;
  EVP_PKEY *k = priv ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(t.size() - 8))
                     : d2i_PUBKEY(nullptr, &p, static_cast<long>(t.size() - 8));
  RSA *r = k ? EVP_PKEY_get1_RSA(k) : nullptr;
  EVP_PKEY_free(k);
  return r;
}

bool pair_once() {
  hba_reply_desc a, v;
  bool ok = hba__client_request(HBA_C_OP_ACQC, 0, "root", host.c_str(), nullptr, &a) == 0 && a.skey.value;
  if (ok) ok = hba__client_request(HBA_C_OP_AUTH, 0, nullptr, nullptr, &a.creds, &v) == 0 && v.skey.value;
  if (ok) hba_release_reply(&v);
  hba_release_reply(&a);
  return ok;
}

bool start_daemon() {
  std::system(("mkdir -p " + root + "/var/vn/IW/soc " + root + "/var/vn/IW/run " + root + "/var/vn/IW/log " + root +
               "/var/vn/cfg").c_str());
  std::ofstream(root + "/var/vn/cfg/vnguardd.cfg") << "MINTHREADS = 4\nTRACELEVELS = _SEC:Info=0,_SEC:Errors=1\n";
  setenv("VN_ROOT", root.c_str(), 1);
  daemon_pid = fork();
  if (daemon_pid == 0) {
    if (chdir("/") != 0) _exit(127);
    execl(VNGUARDD_BIN, "vnguardd", "-b", static_cast<char *>(nullptr));
    _exit(127);
  }
  return vn_e2e::eventually([] { return pair_once(); }, 20000);
}

void BM_OpenSslRawBlocksAnchor(benchmark::State &state) {
  const int k = RSA_size(pvt);
  std::vector<unsigned char> in(static_cast<size_t>(k), 0x11), out(static_cast<size_t>(k)), back(static_cast<size_t>(k));
  in[0] = 0;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      if (RSA_public_encrypt(k, in.data(), out.data(), pub, RSA_NO_PADDING) != k) state.SkipWithError("public");
      if (RSA_private_encrypt(k, in.data(), back.data(), pvt, RSA_NO_PADDING) != k) state.SkipWithError("private");
    }
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HbaAcqcAuth(benchmark::State &state) {
  for (auto _ : state)
    if (!pair_once()) state.SkipWithError("acqc or auth failed");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char **argv) {
  char t[] = "/tmp/vn-hbabench-XXXXXX";
  if (!mkdtemp(t)) return 1;
  root = t;
  vn_e2e::remove_at_exit(root);
  signal(SIGPIPE, SIG_IGN);
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  host = h;
  if (!start_daemon()) {
    std::fprintf(stderr, "vnguardd did not serve\n");
    if (daemon_pid > 0) kill(daemon_pid, SIGKILL);
    return 1;
  }
  pvt = load_key(root + "/var/vn/cfg/vn_has.qkf", true);
  pub = load_key(root + "/var/vn/cfg/vn_has.pkf", false);
  if (pvt && pub) {
    benchmark::RegisterBenchmark("BM_OpenSslRawBlocksAnchor", BM_OpenSslRawBlocksAnchor);
    benchmark::RegisterBenchmark("BM_HbaAcqcAuth", BM_HbaAcqcAuth)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  RSA_free(pvt);
  RSA_free(pub);
  kill(daemon_pid, SIGTERM);
  waitpid(daemon_pid, nullptr, 0);
  return 0;
}
