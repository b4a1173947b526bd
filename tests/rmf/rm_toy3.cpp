// rm_toy3: a version-3 test manager whose class is built from a class definition. Manager
// "ZRQ.Toy3RM" serves "ZRQ.RMToy3", a command-like class: 0 Name (required), 1 ResourceHandle,
// 2 Variety, 3 NodeIDs, 4 CommandPath (required, absolute), 5 Description, 6 CheckSum (kept by
// the manager: not allowed at define, read-only). Class attributes: 0 Variety, 1 Greeting.
// Define, undefine, get and set are the framework's table-driven defaults; the manager only
// validates (CommandPath, CheckSum), refuses a resource named "reject" in its apply and counts
// commits. Class action 1 answers {changes committed, resources committed, runnable's argument,
// applies aborted}; class action 9 answers texts sent on, with an error among them, one text
// nearly as long as one response carries and one longer; class action 2 sends the broker a status request (0x200B type 11), class
// action 3 answers whether two opens of the node-local tree give one object; class action 4
// calls class action 1 of its own class through its broker (RMAC) and answers {1 when that
// answer came, the resources it counted}; the relay time is the RMAC session's action
// time-out, after which the call is given up. Two command threads ("-t N": N) and one
// runnable; "-r S": the relay time (150 s); "-b 1": the class reads a get of many of its
// resources in runs (the framework's table-driven batch) instead of one by one.
//
// "rm_toy3 --vu DOMAIN OP ARGS" runs one step of the domain version update and ends: the class
// in the domain's tree with the domain object {class 1, file 2 "/var/vn/%1$s/cfg/toy3.lst"} as
// its version update, each callback printed as it runs ("applied add NAME", ...). OPs: queue
// OUT CHANGE... (add:NAME, chg:NAME=TEXT a new Description, del:NAME, greet:TEXT, file:PATH; the
// queue's stream into OUT), apply IN, commit IN, apply-abort IN, versions OUT, build VERSIONS|-
// OUT (the changes since those versions, all of them where they cannot be built), dump (the
// committed state). "-x N" before --vu ends the process after the N-th table of a commit.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <string>
#include <thread>

#include <algorithm>
#include <functional>
#include <vector>

#include "vn/files.h"
#include "vn/rmac.h"
#include "vn/rmf3v.h"
#include "vn/rmf_tables.h"
#include "vn/root.h"

using namespace vorn_rmf;
using namespace vorn_rmf3v;

namespace {

std::atomic<int> changes{0}, created{0}, ranWith{0}, aborted{0};
int relaySeconds = 150;
std::atomic<int> termRc{-1}, socketGone{0};
bool batchGets = false;  // "-b 1": the class reads a listing's gets in runs
bool printCalls = false;  // --vu: each version-update callback printed

const char* name_of(const rm_attribute_value* v, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (v[i].rm_attribute_id == 0 && v[i].rm_data_type == VN_CHAR_PTR && v[i].rm_value.ptr_char)
      return v[i].rm_value.ptr_char;
  return "?";
}
void call(const char* what, const char* name) {
  if (printCalls) printf("%s %s\n", what, name);
}

// Class action 1 of this class through the broker. {1, resources counted} when its answer
// came; {0, 0} when the call failed or the relay time passed first.
std::pair<int, int> relay() {
  struct Got : RMACClassActionCallbackV1 {
    int created = -1;
    int handleCallback(RMACResponseBaseV1* r) override {
      uint32_t errNum = 0, n = 0;
      const cu_error_t* err = nullptr;
      const char *cls = nullptr, *node = nullptr;
      vn_structured_data_t** res = nullptr;
      static_cast<RMACClassActionResponseV1*>(r)->getClassAction(&errNum, &err, &cls, &res, &n, &node);
      if (!errNum && n && res[0] && res[0]->element_count > 1) created = int(res[0]->elements[1].value.val_uint32);
      return 0;
    }
  } got;
  RMACSessionV1 s(0, nullptr, 0, 0, 30, relaySeconds);
  RMACInvokeClassActionRequestV1 req("ZRQ.RMToy3", "Counts", nullptr, 0, nullptr);
  int rc = s.submitRequest(&req, &got);
  return rc == 0 && got.created >= 0 ? std::pair<int, int>{1, got.created} : std::pair<int, int>{0, 0};
}

const vn_value_t kZero{};
vn_value_t greeting() {
  vn_value_t v{};
  v.ptr_char = const_cast<char*>("hello");
  return v;
}
const vn_value_t kGreeting = greeting();
vn_value_t empty_text() {
  vn_value_t v{};
  v.ptr_char = const_cast<char*>("");
  return v;
}
const vn_value_t kEmpty = empty_text();

const RMPersAttrDefs kClassAttrs[] = {
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"Greeting", VN_CHAR_PTR, nullptr, &kGreeting, 1, 0, {}},
};
const RMPersAttrDefs kResAttrs[] = {
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, RM_ATTR_READ_ONLY, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, RM_ATTR_READ_ONLY, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, RM_ATTR_READ_ONLY, {}},
    {"CommandPath", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"Description", VN_CHAR_PTR, nullptr, &kEmpty, 1, 0, {}},
    {"CheckSum", VN_UINT32, nullptr, &kZero, 1, RM_ATTR_READ_ONLY, {}},
};
const uint8_t kInvalidAtDefine[] = {0x4A};  // ResourceHandle, NodeIDs, CheckSum
const uint8_t kRequired[] = {0x11};         // Name, CommandPath
const uint8_t kForObjects[] = {0x15};       // Name, Variety, CommandPath
const RMClassDef kDef = {"ZRQ.RMToy3", 0, kInvalidAtDefine, kRequired, kForObjects, kClassAttrs, 2, kResAttrs, 7,
                         nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
constexpr int32_t kCommandPath = 4, kCheckSum = 6;

uint32_t checksum(const char* s) {
  uint32_t c = 0;
  for (; s && *s; ++s) c += uint8_t(*s);
  return c;
}

cu_error_t* bad_path() {
  cu_error_t* e = nullptr;
  RMPkgCommonError(RM_EBADVALUE, "toy3", &e, "CommandPath");
  return e;
}

class Toy3Rcp : public RMRcp {
 public:
  Toy3Rcp(const vn_resource_handle_t* h, RMRccp* c, const rm_attribute_value* v, uint32_t n)
      : RMRcp(h, c, v, n), name_(name_of(v, n)) {}

  void validateSetResourceParms(rm_attribute_value* byId, cu_error_t** errs, uint32_t n) override {
    if (n <= kCheckSum || byId[kCommandPath].rm_data_type == VN_UNKNOWN) return;
    const char* p = byId[kCommandPath].rm_value.ptr_char;
    if (!p || *p != '/') {
      errs[kCommandPath] = bad_path();
      return;
    }
    byId[kCheckSum].rm_data_type = VN_UINT32;  // the manager's own column follows the path
    byId[kCheckSum].rm_value.val_uint32 = checksum(p);
  }
  void chgResourceCommitted(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) override {
    ++changes;
    call("committed chg", name());
  }
  void chgResourceApplied(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) override {
    call("applied chg", name());
  }
  void chgResourceAborted(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) override {
    call("aborted chg", name());
  }
  const char* name() const { return name_.c_str(); }

 private:
  std::string name_;  // as made: the Name never changes
};

class Toy3Rccp : public RMRccp {
 public:
  explicit Toy3Rccp(RMVuva* v) : RMRccp(&kDef, v, 0) {}
  bool batchesResourceGets() override { return batchGets; }
  void getResourcesAttributeValues(RMAttributeValueResponse* const* rsps, RMRcp* const* rcps, uint32_t count,
                                   const int32_t* ids, uint32_t n) override {
    tableGetResources(rsps, rcps, count, ids, n);
  }

  RMRcp* createRCP(const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n) override {
    return new Toy3Rcp(h, this, v, n);
  }
  int validateDefineParms(rm_attribute_value* byId, uint32_t n, const vn_structured_data_t*, cu_error_t** err, void**,
                          void**) override {
    const char* p = n > kCommandPath ? byId[kCommandPath].rm_value.ptr_char : nullptr;
    if (!p || *p != '/') {
      *err = bad_path();
      return 1;
    }
    byId[kCheckSum].rm_data_type = VN_UINT32;
    byId[kCheckSum].rm_value.val_uint32 = checksum(p);
    return 0;
  }
  void newResourceCommitted(const vn_resource_handle_t*, const rm_attribute_value* v, uint32_t n,
                            const vn_structured_data_t*) override {
    ++created;
    call("committed add", name_of(v, n));
  }
  void delResourceApplied(const vn_resource_handle_t* h, const vn_structured_data_t*) override {
    call("applied del", rcp_name(h));
  }
  void delResourceCommitted(const vn_resource_handle_t* h, const vn_structured_data_t*) override {
    call("committed del", rcp_name(h));
  }
  void delResourceAborted(const vn_resource_handle_t* h, const vn_structured_data_t*) override {
    call("aborted del", rcp_name(h));
  }
  void chgClassApplied(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) override {
    call("applied class", "Greeting");
  }
  void chgClassCommitted(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) override {
    call("committed class", "Greeting");
  }
  void chgClassAborted(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) override {
    call("aborted class", "Greeting");
  }
  const char* rcp_name(const vn_resource_handle_t* h) {
    RMRcp* r = findRcpByHandle(h);
    return r ? static_cast<Toy3Rcp*>(r)->name() : "?";
  }
  // A resource named "reject" fails its apply: nothing is written, the abort is called.
  void newResourceApplied(const vn_resource_handle_t*, const rm_attribute_value* v, uint32_t n,
                          const vn_structured_data_t*) override {
    for (uint32_t i = 0; i < n; ++i)
      if (v[i].rm_attribute_id == 0 && v[i].rm_value.ptr_char && strcmp(v[i].rm_value.ptr_char, "reject") == 0)
        throw RMOperError("Toy3Rccp::newResourceApplied", __LINE__, __FILE__, "toy3_reject", 1);
    call("applied add", name_of(v, n));
  }
  void newResourceAborted(const vn_resource_handle_t*, const rm_attribute_value* v, uint32_t n,
                          const vn_structured_data_t*) override {
    ++aborted;
    call("aborted add", name_of(v, n));
  }
  void invokeClassAction(RMActionResponse* rsp, uint32_t id, const vn_structured_data_t* in) override {
    if (id == 2 || id == 3) {
      // 2: ask the broker for node status (0x200B type 11); 3: the node-local tree is one
      // object however often it is opened.
      int answer = 0;
      if (id == 2) {
        answer = getVuva()->sendKVQMessage(11);
      } else {
        RMTree* a = getVuva()->openClusterTree("IW");
        RMTree* b = getVuva()->openClusterTree("IW");
        answer = a == b && a != nullptr;
        getVuva()->closeClusterTree(b);
        getVuva()->closeClusterTree(a);
      }
      vn_structured_data_t* out = RMMakeSdImm(1, VN_UINT32, answer);
      rsp->actionResponse(id, out);
      free(out);
      rsp->complete();
      return;
    }
    if (id == 5 || id == 6) {
      // 5: ends the broker link from another thread (termRMapi) and takes commands again a
      // second later (initRMapi); 6: {what termRMapi returned, 1 when the socket file was
      // gone before initRMapi}.
      if (id == 5) {
        RMVuva* v = getVuva();
        std::thread([v] {
          usleep(200000);
          int rc = v->termRMapiWithTimeout(5);
          std::string sock = std::string(getenv("VN_ROOT") ? getenv("VN_ROOT") : "") + "/var/vn/IW/soc/vq/RM" +
                             v->getName() + ".0";
          socketGone = access(sock.c_str(), F_OK) != 0;
          termRc = rc;
          sleep(1);
          v->initRMapi();
        }).detach();
      }
      vn_structured_data_t* out = RMMakeSdImm(2, VN_UINT32, termRc.load(), VN_UINT32, socketGone.load());
      rsp->actionResponse(id, out);
      free(out);
      rsp->complete();
      return;
    }
    if (id == 4) {
      auto [ok, n] = relay();
      vn_structured_data_t* out = RMMakeSdImm(2, VN_UINT32, ok, VN_UINT32, n);
      rsp->actionResponse(id, out);
      free(out);
      rsp->complete();
      return;
    }
    // `count` texts of 2 KiB numbered from 0 in `base`'s digits less one ("00xxx..",
    // "01xxx.." for 100), each sent on as it is answered.
    auto texts = [&](int count, int base) {
      for (int i = 0; i < count; ++i) {
        std::string t = std::to_string(base + i).substr(1) + std::string(2u << 10, 'x');
        vn_structured_data_t* out = RMMakeSdImm(1, VN_CHAR_PTR, t.c_str());
        rsp->actionResponse(id, out);
        free(out);
        rsp->sendOn();
      }
      rsp->complete();
    };
    if (id == 7) return texts(40, 100);
    // Some 4 MiB: more than the link holds and more than the manager lets wait for the broker.
    if (id == 8) return texts(2000, 10000);
    if (id == 9) {
      // 30 texts as for 7, the 13th an error in its place; then a text nearly as long as a
      // part's area may be, and one longer (refused with an error), each sent on.
      for (int i = 0; i < 30; ++i) {
        if (i == 12) {
          cu_error_t* e = nullptr;
          RMPkgCommonError(RM_EINTERNAL, "toy3", &e, "toy3 part error", 0);
          rsp->sendError(id, e);
          cu_rel_error_1(e);
        } else {
          std::string t = std::to_string(100 + i).substr(1) + std::string(2u << 10, 'x');
          vn_structured_data_t* out = RMMakeSdImm(1, VN_CHAR_PTR, t.c_str());
          rsp->actionResponse(id, out);
          free(out);
        }
        rsp->sendOn();
      }
      for (size_t n : {(15u << 20) - (64u << 10), (15u << 20) + 1}) {
        std::string t(n, 'y');
        vn_structured_data_t* out = RMMakeSdImm(1, VN_CHAR_PTR, t.c_str());
        rsp->actionResponse(id, out);
        free(out);
        rsp->sendOn();
      }
      rsp->complete();
      return;
    }
    if (id != 1) return RMRccp::invokeClassAction(rsp, id, in);
    vn_structured_data_t* out = RMMakeSdImm(4, VN_UINT32, changes.load(), VN_UINT32, created.load(), VN_UINT32,
                                            ranWith.load(), VN_UINT32, aborted.load());
    rsp->actionResponse(id, out);
    free(out);
    rsp->complete();
  }
};

class Toy3Vuva : public RMVuva {
 public:
  Toy3Vuva() : RMVuva("ZRQ.Toy3RM", 3, nullptr) {}
  RMRccp* createRCCP(const char* name, cu_error_t** err) override {
    if (strcmp(name, "ZRQ.RMToy3") == 0) return new Toy3Rccp(this);
    return RMVuva::createRCCP(name, err);
  }
};

// Runs once on its own thread with the argument given to start().
class Toy3Runnable : public RMRunnable {
 public:
  Toy3Runnable() : RMRunnable(0, 0, 1, 0) {}
  int run(void* arg) override {
    ranWith = *static_cast<int*>(arg);
    return 0;
  }
};

// ---- "--vu": one step of the domain version update ----

std::vector<uint8_t> read_all(const char* path) {
  std::vector<uint8_t> b;
  if (vn::read_file(path, b) != 0) {
    fprintf(stderr, "rm_toy3: cannot read %s\n", path);
    exit(1);
  }
  return b;
}
void write_all_to(const char* path, const void* p, uint32_t n) {
  std::span<const uint8_t> b(static_cast<const uint8_t*>(p), n);
  if (vn::write_file_atomic(path, b) != 0) {
    fprintf(stderr, "rm_toy3: cannot write %s\n", path);
    exit(1);
  }
}

// The handle of the row named `name`; false when there is none.
bool handle_of(RMBaseTable* t, const char* name, vn_resource_handle_t& h) {
  cu_expr_param_t p{VN_CHAR_PTR, {}};
  p.value.ptr_char = const_cast<char*>(name);
  RMBaseTable* sel = t->select("Name == $S", &p, 1, nullptr, 0);
  bool found = sel->getNumRows() > 0;
  if (found) {
    const char* col = "ResourceHandle";
    vn_data_type_t ty;
    vn_value_t v;
    sel->getValues(0, &col, 1, &ty, &v);
    h = *v.ptr_rsrc_handle;
    free(v.ptr_rsrc_handle);
  }
  delete sel;
  return found;
}

void queue(RMVerUpd& vu, Toy3Rccp& c, int argc, char** argv, int at) {
  for (; at < argc; ++at) {
    std::string a = argv[at];
    std::string what = a.substr(0, a.find(':')), arg = a.substr(a.find(':') + 1);
    if (what == "add") {
      vn_resource_handle_t h;
      c.makeResourceHandles(c.getVuva()->getNodeNumber(), 0, 1, &h);
      std::string path = "/bin/" + arg;
      rm_attribute_value v[3] = {{0, VN_CHAR_PTR, {}}, {kCommandPath, VN_CHAR_PTR, {}}, {kCheckSum, VN_UINT32, {}}};
      v[0].rm_value.ptr_char = const_cast<char*>(arg.c_str());
      v[1].rm_value.ptr_char = const_cast<char*>(path.c_str());
      v[2].rm_value.val_uint32 = checksum(path.c_str());
      vu.addResource(1, &h, v, 3, nullptr);
    } else if (what == "chg" || what == "del") {
      std::string name = arg.substr(0, arg.find('=')), text = arg.substr(arg.find('=') + 1);
      vn_resource_handle_t h;
      if (!handle_of(c.getResourceTable(), name.c_str(), h)) {
        fprintf(stderr, "rm_toy3: no resource %s\n", name.c_str());
        exit(1);
      }
      rm_attribute_value v{5, VN_CHAR_PTR, {}};
      v.rm_value.ptr_char = const_cast<char*>(text.c_str());
      if (what == "chg")
        vu.chgResource(1, &h, &v, 1, nullptr);
      else
        vu.delResource(1, &h, nullptr);
    } else if (what == "greet") {
      rm_attribute_value v{1, VN_CHAR_PTR, {}};
      v.rm_value.ptr_char = const_cast<char*>(arg.c_str());
      vu.chgClass(1, &v, 1, nullptr);
    } else if (what == "file") {
      vu.replaceFile(2, arg.c_str(), nullptr);
    } else {
      fprintf(stderr, "rm_toy3: unknown change %s\n", a.c_str());
      exit(1);
    }
  }
}

void dump(RMVerUpd& vu, Toy3Rccp& c, const std::string& domain) {
  printf("version %llu objects %llu %llu\n", (unsigned long long)vu.getCommittedVersion(),
         (unsigned long long)vu.getObjectVersion(1), (unsigned long long)vu.getObjectVersion(2));
  const char* g = "Greeting";
  vn_data_type_t t;
  uint32_t variety = 1;
  c.getClassTable()->withValuesByKey(&variety, VN_UINT32, &g, 1, &t, [](const vn_value_t* v) {
    printf("greeting %s\n", v[0].ptr_char ? v[0].ptr_char : "");
  });
  RMRowSet* rs = nullptr;
  c.getResourceTable()->fetchRows(&rs);
  std::vector<std::string> rows;
  for (uint32_t r = 0; r < rs->numRows; ++r) {
    std::string line = "row";
    for (uint32_t k = 0; k < rs->numColumns; ++k) {
      const vn_value_t& v = rs->values[size_t(r) * rs->numColumns + k];
      std::string col = rs->columnNames[k];
      char buf[CU_RH_TEXT_SIZE];
      if (col == "Name" || col == "CommandPath" || col == "Description")
        line += " " + col + "=" + (v.ptr_char ? v.ptr_char : "");
      else if (col == "CheckSum")
        line += " CheckSum=" + std::to_string(v.val_uint32);
      else if (col == "ResourceHandle" && cu_format_rsrc_handle_1(v.ptr_rsrc_handle, buf, sizeof buf) > 0)
        line += std::string(" handle=") + buf;
    }
    rows.push_back(line);
  }
  c.getResourceTable()->releaseRows(rs);
  std::sort(rows.begin(), rows.end());
  for (const std::string& r : rows) printf("%s\n", r.c_str());
  std::string f;
  if (vn::read_file(vn::root_path("/var/vn/" + domain + "/cfg/toy3.lst"), f) == 0) printf("file %s", f.c_str());
}

int vu_main(int argc, char** argv, int at, int crashAfter) {
  if (at + 2 > argc) {
    fprintf(stderr, "rm_toy3: --vu DOMAIN OP ARGS\n");
    return 1;
  }
  std::string domain = argv[at], op = argv[at + 1];
  at += 2;
  auto arg = [&](int k) -> const char* {
    if (at + k >= argc) {
      fprintf(stderr, "rm_toy3: %s needs more arguments\n", op.c_str());
      exit(1);
    }
    return argv[at + k];
  };
  printCalls = true;
  int tables = 0;
  if (crashAfter > 0)
    RMVerUpd::testTableCommitted = [&](const char* t) {
      if (++tables == crashAfter) {
        printf("ended after table %s\n", t);
        fflush(stdout);
        _exit(9);
      }
    };
  int rc = 0;
  try {
    RMDaemon d("ZRQ.Toy3RM", 1 << 20, 4 << 20, "_RMF:Errors=1", "_RMF:Errors=1,_RMF:Info=4");
    Toy3Vuva v;
    v.setTree(v.openClusterTree(domain.c_str()));
    static const RMVuObject objs[] = {{vorn_rmf::core::RM_VU_CLASS, 1, &kDef}, {vorn_rmf::core::RM_VU_FILE, 2, "/var/vn/%1$s/cfg/toy3.lst"}};
    auto c = std::make_unique<Toy3Rccp>(&v);
    auto vu = std::make_unique<RMVerUpd>(objs, 2, &v, domain.c_str(), nullptr);
    c->setVerUpd(vu.get());
    c->createRCPs();
    try {
      if (op == "queue") {
        queue(*vu, *c, argc, argv, at + 1);
        void* b = nullptr;
        uint32_t n = 0;
        vu->getUpdates(&b, &n);
        write_all_to(arg(0), b, n);
        free(b);
      } else if (op == "apply" || op == "apply-abort" || op == "commit") {
        std::vector<uint8_t> s = read_all(arg(0));
        if (op != "commit") {
          vu->applyUpdates(s.data(), uint32_t(s.size()));
          printf("applied version %llu\n", (unsigned long long)vu->getAppliedVersion());
        }
        if (op == "apply-abort") vu->abortUpdates();
        if (op == "commit") vu->commitUpdates(s.data(), uint32_t(s.size()));
      } else if (op == "versions") {
        void* b = nullptr;
        uint32_t n = 0;
        vu->getVersions(&b, &n);
        write_all_to(arg(0), b, n);
        free(b);
      } else if (op == "build") {
        std::vector<uint8_t> theirs;
        if (std::string(arg(0)) != "-") theirs = read_all(arg(0));
        void* b = nullptr;
        uint32_t n = 0;
        try {
          vu->bldChanges(theirs.data(), uint32_t(theirs.size()), &b, &n);
        } catch (const vorn_base::CErrorException& e) {
          if (e.getErrorCode() != int(RM_ENOCHANGES)) throw;
          printf("whole configuration (0x%x)\n", e.getErrorCode());
          vu->bldChanges(nullptr, 0, &b, &n);
        }
        write_all_to(arg(1), b, n);
        free(b);
      } else if (op != "dump") {
        fprintf(stderr, "rm_toy3: unknown step %s\n", op.c_str());
        rc = 1;
      }
      if (rc == 0) dump(*vu, *c, domain);
    } catch (const vorn_base::CException& e) {
      printf("error 0x%x\n", e.getErrorCode());
      rc = 2;
    }
    vu.reset();
    c.reset();
    v.cleanup();
  } catch (const vorn_base::CException& e) {
    fprintf(stderr, "rm_toy3: %s, error code = %d\n", e.what(), e.getErrorCode());
    return 1;
  }
  fflush(stdout);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  int crashAfter = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--vu") == 0) return vu_main(argc, argv, i + 1, crashAfter);
    if (strcmp(argv[i], "-x") == 0) crashAfter = atoi(argv[i + 1]);
    if (strcmp(argv[i], "-t") == 0) threads = atoi(argv[i + 1]);
    if (strcmp(argv[i], "-r") == 0) relaySeconds = atoi(argv[i + 1]);
    if (strcmp(argv[i], "-b") == 0) batchGets = atoi(argv[i + 1]) != 0;
  }
  try {
    RMDaemon d("ZRQ.Toy3RM", 1 << 20, 4 << 20, "_RMF:Errors=1", "_RMF:Errors=1,_RMF:Info=4");
    Toy3Vuva v;
    pthread_t tid;
    for (int i = 0; i < threads; ++i) v.startCallbackThread(&tid);
    static int marker = 7;
    static Toy3Runnable r;
    r.start(&marker);
    v.startCallbackThread(&tid, &r);
    printf("rm_toy3 ready\n");
    fflush(stdout);
    int rc = d.handleSXM(0);
    v.cleanup();
    return rc;
  } catch (const vorn_base::CException& e) {
    fprintf(stderr, "rm_toy3: %s, error code = %d\n", e.what(), e.getErrorCode());
    return 1;
  }
}
