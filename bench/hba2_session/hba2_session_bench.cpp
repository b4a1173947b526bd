// Broker sessions started with HBA2 (session start to the first reply: an enumerate of a class
// that is not defined, which kvqd answers itself) beside the same session started with "none",
// and beside the floor: the RSA work of that authentication done by OpenSSL on the same host keys
// in the same run. The floor of one session, RSA with the node's 1024-bit keys:
//   client "quir":  sign the client credential                 (RSASSA-PKCS1-v1_5, SHA-256)
//   kvqd's "then":  verify it; seal the session key (one raw public block); sign the server
//                   credential
//   client "then":  verify the server credential; open the session key (one raw private block)
// that is 2 signs, 2 verifies, 1 raw public and 1 raw private block. Then "quir" plus "then"
// through vnguardd with 1, 8 and 64 client threads beside OpenSSL's share of that pair (2 signs,
// 1 verify, 1 raw public block) on as many threads.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_io.h"
#include "vn/hba2_client.h"
#include "vn/vq.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"
#include "vn_e2e.h"

namespace {

std::string root, host;
pid_t guardd = -1, master = -1;
EVP_PKEY *pvt = nullptr, *pub = nullptr;

std::string build_dir() { return bench_io::exe_dir() + "/.."; }
std::string bin(const std::string &name) { return build_dir() + "/bin/" + name; }
int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

EVP_PKEY *load_key(const std::string &path, bool priv) {
  std::string t = vn_e2e::slurp(path);
  if (t.size() <= 8) return nullptr;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(t.data()) + 8;
  return priv ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(t.size() - 8))
              : d2i_PUBKEY(nullptr, &p, static_cast<long>(t.size() - 8));
}

bool quir_then() {
  hba2_client_result_desc q{}, t{};
  bool ok = hba2_client_acquire("kvqd", host.c_str(), 0, &q) == 0 &&
            hba2_client_authenticate(q.ccdb.value, static_cast<size_t>(q.ccdb.length), &t) == 0;
  hba2_client_release(&q);
  hba2_client_release(&t);
  return ok;
}

// One session with the mechanisms `mechs` offered: started, one command answered, ended.
bool session(const char *mechs) {
  setenv("VN_SEC_IMP_MECHS", mechs, 1);
  vq_sess_hndl_t s = 0;
  if (vq_start_session_1(nullptr, 0, 0, &s) != 0) return false;
  vq::wire::Bytes b;
  vq::wire::enumerate(b, "VN.NoSuchClass", nullptr);
  std::vector<vq::Record> out;
  bool ok = vq::call(s, {{b}}, 0, out) == 0 && out.size() == 1;
  vq_end_session_1(s);
  return ok;
}

bool start() {
  char t[] = "/tmp/vn-hba2bench-XXXXXX";
  if (!mkdtemp(t)) return false;
  root = t;
  vn_e2e::remove_at_exit(root);
  chmod(root.c_str(), 0755);
  setenv("VN_ROOT", root.c_str(), 1);
  unsetenv("VN_SEC_IMP_MECHS");
  if (sh("cp -r " + build_dir() + "/root/. " + root + "/ && mkdir -p " + root + "/var/vn/cfg " + root + "/var/tmp " +
         root + "/var/vn/IW/soc " + root + "/var/vn/IW/run " + root + "/var/vn/IW/log") != 0)
    return false;
  const std::string cfg = root + "/var/vn/cfg/";
  std::ofstream(cfg + "vnguardd.cfg") << "MINTHREADS = 8\nHBA2_CRED_TIMETOLIVE = 300\n"
                                         "TRACELEVELS = _SEC:Info=0,_SEC:Errors=1\n";
  std::ofstream(cfg + "vncas_hba2.map") << "SERVICE:kvqd:root\n";
  std::ofstream(cfg + "vnsec.cfg") << "1 hba2 0x00000003 " << build_dir() << "/mpm/vn_mpm_hba2.so \n9 none 0 builtin \n";
  for (const char *f : {"vnguardd.cfg", "vncas_hba2.map", "vnsec.cfg"}) chmod((cfg + f).c_str(), 0644);
  guardd = fork();
  if (guardd == 0) {
    if (chdir("/") != 0) _exit(127);
    execl(bin("vnguardd").c_str(), "vnguardd", "-b", static_cast<char *>(nullptr));
    _exit(127);
  }
  if (!vn_e2e::eventually([] { return quir_then(); }, 20000)) return false;
  if (sh(bin("sxmmstr") + " -t 10") != 0) return false;
  std::ifstream(root + "/var/vn/sxm/sxmmstr.pid") >> master;
  if (sh(bin("sxmctl") + " add kvqd " + bin("kvqd") + " -r no") != 0 || sh(bin("sxmctl") + " start kvqd") != 0)
    return false;
  return vn_e2e::eventually([] { return session("none"); }, 20000) && session("hba2");
}

void stop() {
  bench_io::stop_controlled_broker(bin("sxmctl"), root, master);
  if (guardd > 0) {
    kill(guardd, SIGTERM);
    waitpid(guardd, nullptr, 0);
  }
  EVP_PKEY_free(pvt);
  EVP_PKEY_free(pub);
}

// A marshalled credential's size: what each signature covers.
const std::vector<unsigned char> kCred(220, 0x5a);

bool sign(std::vector<unsigned char> &sig) {
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  size_t n = sig.size();
  bool ok = c && EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, pvt) == 1 &&
            EVP_DigestSign(c, sig.data(), &n, kCred.data(), kCred.size()) == 1;
  EVP_MD_CTX_free(c);
  return ok;
}

bool verify(const std::vector<unsigned char> &sig) {
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(c, sig.data(), sig.size(), kCred.data(), kCred.size()) == 1;
  EVP_MD_CTX_free(c);
  return ok;
}

// One raw RSA block of the key's size with the public (seal) or the private (open) key.
bool raw_block(bool with_public) {
  RSA *r = EVP_PKEY_get1_RSA(with_public ? pub : pvt);
  if (!r) return false;
  const int k = RSA_size(r);
  std::vector<unsigned char> in(static_cast<size_t>(k), 0x11), out(static_cast<size_t>(k));
  in[0] = 0;
  in[static_cast<size_t>(k) - 1] = 0xff;
  int n = with_public ? RSA_public_encrypt(k, in.data(), out.data(), r, RSA_NO_PADDING)
                      : RSA_private_decrypt(k, in.data(), out.data(), r, RSA_NO_PADDING);
  RSA_free(r);
  return n == k;
}

void BM_FloorSessionRsaOpenSsl(benchmark::State &state) {
  std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_size(pvt)));
  for (auto _ : state) {
    bool ok = sign(sig) && verify(sig) && raw_block(true) && sign(sig) && verify(sig) && raw_block(false);
    if (!ok) state.SkipWithError("OpenSSL step failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SessionNone(benchmark::State &state) {
  for (auto _ : state)
    if (!session("none")) state.SkipWithError("session failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_SessionHba2(benchmark::State &state) {
  for (auto _ : state)
    if (!session("hba2")) state.SkipWithError("session failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorQuirThenOpenSsl(benchmark::State &state) {
  std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_size(pvt)));
  for (auto _ : state)
    if (!(sign(sig) && verify(sig) && raw_block(true) && sign(sig))) state.SkipWithError("OpenSSL step failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_QuirThen(benchmark::State &state) {
  for (auto _ : state)
    if (!quir_then()) state.SkipWithError("quir or then failed");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  host = h;
  bool up = start();
  if (up) {
    pvt = load_key(root + "/var/vn/cfg/vn_has.qkf", true);
    pub = load_key(root + "/var/vn/cfg/vn_has.pkf", false);
  }
  if (!up || !pvt || !pub) {
    std::fprintf(stderr, "vnguardd or kvqd did not serve HBA2 sessions\n");
    stop();
    return 1;
  }
  benchmark::RegisterBenchmark("BM_FloorSessionRsaOpenSsl", BM_FloorSessionRsaOpenSsl);
  benchmark::RegisterBenchmark("BM_SessionNone", BM_SessionNone)->UseRealTime();
  benchmark::RegisterBenchmark("BM_SessionHba2", BM_SessionHba2)->UseRealTime();
  for (int n : {1, 8, 64}) {
    benchmark::RegisterBenchmark("BM_FloorQuirThenOpenSsl", BM_FloorQuirThenOpenSsl)->Threads(n)->UseRealTime();
    benchmark::RegisterBenchmark("BM_QuirThen", BM_QuirThen)->Threads(n)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop();
  return 0;
}
