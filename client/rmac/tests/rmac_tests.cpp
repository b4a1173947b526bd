// RMAC against the stand-in broker: a class action and its outputs reach the callback before
// submitRequest returns; entry errors, queries and definition queries; a session that cannot
// start throws with (code, call); ending the session frees a request that waits; every failure
// reads with its inserts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "fake_broker.h"
#include "vn/rmac.h"
#include "vn/rmf_errors.h"
#include "vn_test_root.h"

namespace {

using fake::Bytes;
using fake::Cmd;
using fake::Msg;
using fake::N;

bool has(const Bytes& b, const char* s) {
  return std::search(b.begin(), b.end(), s, s + std::strlen(s)) != b.end();
}

// A class action's answer from node "node1": one output {INT32 value}.
Bytes class_action_reply(vn::Order o, const Cmd& c, int32_t value) {
  Fx area(o);
  area.w(1).w(0).w(VN_INT32).w(0).w(uint32_t(value)).w(0);
  fake::Rec r(o);
  r.head(c.code(), c.id(), 1);
  r.f.at(20, 104).at(24, uint32_t(area.b.size()));
  r.f.z(20).w(96).w(98).w(1).w(0).w(24);
  r.f.s("C", 2).s("node1", 6).pad();
  r.f.b.insert(r.f.b.end(), area.b.begin(), area.b.end());
  return r.done();
}

struct Broker {
  std::mutex m;
  std::function<void(fake::Broker&, const Msg&)> on;
  fake::Broker b{vn::host_order(), [this](fake::Broker& fb, const Msg& msg) {
                   std::function<void(fake::Broker&, const Msg&)> h;
                   {
                     std::lock_guard<std::mutex> g(m);
                     h = on;
                   }
                   if (h) h(fb, msg);
                 }};
  void answer(std::function<void(fake::Broker&, const Msg&)> h) {
    std::lock_guard<std::mutex> g(m);
    on = std::move(h);
  }
};

struct ActionCb : RMACClassActionCallbackV1 {
  std::vector<std::string> got;
  int handleCallback(RMACResponseBaseV1* rsp) override {
    auto* r = static_cast<RMACClassActionResponseV1*>(rsp);
    uint32_t err = 0, n = 0;
    const cu_error_t* e = nullptr;
    const char *cls = nullptr, *node = nullptr;
    vn_structured_data_t** out = nullptr;
    r->getClassAction(&err, &e, &cls, &out, &n, &node);
    std::string s = std::to_string(err) + " " + (cls ? cls : "-") + " " + (node ? node : "-");
    if (n) s.append(" ").append(std::to_string(out[0]->elements[0].value.val_int32));
    if (e) s.append(" ").append(std::to_string(e->cu_error_id));
    got.push_back(s);
    return 0;
  }
};

TEST(Rmac, ClassActionOutputsAndEntryErrorsReachTheCallback) {
  RMACTrace::initializeRMACTrace();
  Broker fb;
  std::atomic<int> calls{0};
  fb.answer([&](fake::Broker& b, const Msg& m) {
    const Cmd& c = m.cmds.at(0);
    EXPECT_TRUE(has(c.b, "ZRQ.RMToy") && has(c.b, "Count"));
    if (calls++ == 0) b.send({class_action_reply(b.order(), c, 42)});
    else b.send({fake::reply(b.order(), c, 0x10015, 1, N, 120)});
  });
  RMACSessionV1 s(RMAC_TRACE_LEVEL_ERROR, nullptr, 0, VQ_SESSION_OPTS_LOCAL_SCOPE, 10, 30);
  RMACInvokeClassActionRequestV1 req("ZRQ.RMToy", "Count", nullptr, 0, 1, VN_UINT32, 5);
  ActionCb cb;
  ASSERT_EQ(s.submitRequest(&req, &cb), 0);
  EXPECT_FALSE(req.isFailed());
  ASSERT_EQ(cb.got.size(), 1u);
  EXPECT_EQ(cb.got[0], "0 C node1 42");
  EXPECT_EQ(cb.getRequest(), &req);
  EXPECT_EQ(s.submitRequest(&req, &cb), 0);
  ASSERT_EQ(cb.got.size(), 2u);
  // An entry's error: its number and a record of it (the rest of that entry is not read).
  std::string e = std::to_string(0x10015);
  EXPECT_EQ(cb.got[1].substr(0, e.size() + 1), e + " ");
  EXPECT_EQ(cb.got[1].substr(cb.got[1].size() - e.size() - 1), " " + e);
}

struct QueryCb : RMACQueryResourcesCallbackV1 {
  uint32_t count = 99, attrs = 99;
  const std::vector<std::string>* names = nullptr;
  int handleCallback(RMACResponseBaseV1* rsp) override {
    auto* r = static_cast<RMACQueryResourcesResponseV1*>(rsp);
    count = r->getCount();
    const vorn_rmf::rm_attribute_value* a = nullptr;
    EXPECT_EQ(r->getResourceQuery(0, nullptr, nullptr, &a, &attrs), 0);
    EXPECT_NE(r->getResourceQuery(count, nullptr, nullptr, &a, &attrs), 0);
    names = getPersistentAttributes();
    return 0;
  }
};

struct ActionsRsp : RMACQdefActionResponseV1 {
  int processed = 0;
  void processResponse() override { ++processed; }
};

TEST(Rmac, QueriesAndDefinitionQueries) {
  Broker fb;
  fb.answer([&](fake::Broker& b, const Msg& m) {
    const Cmd& c = m.cmds.at(0);
    // The definition query of a class without class actions answers 0x3003C.
    b.send({fake::reply(b.order(), c, has(c.b, "NoActions") ? 0x3003C : 0, 1, N, 120)});
  });
  RMACSessionV1 s(RMAC_TRACE_LEVEL_NONE, nullptr, 0, 0, 10, 30);
  const char* names[] = {"Name", "Value"};
  RMACQueryPersistentResAttrsRequestV1 q("ZRQ.RMToy", names, 2, "Value > 5");
  QueryCb qcb;
  ASSERT_EQ(s.submitRequest(&q, &qcb), 0);
  EXPECT_EQ(qcb.count, 1u);
  EXPECT_EQ(qcb.attrs, 0u);
  ASSERT_NE(qcb.names, nullptr);
  EXPECT_EQ(*qcb.names, (std::vector<std::string>{"Name", "Value"}));

  RMACQdefActionRequestV1 a("ZRQ.NoActions", 'c');
  ActionsRsp arsp;
  ASSERT_EQ(s.submitRequest(&a, &arsp), 0);
  EXPECT_EQ(arsp.processed, 1);
  EXPECT_EQ(arsp.getErrorNumber(), 0x3003Cu);
  EXPECT_EQ(arsp.getNumActions(), 0u);
  EXPECT_EQ(arsp.getActionName(0), nullptr);
}

TEST(Rmac, SessionThatCannotStartThrowsWithCodeAndCall) {
  // The session start makes folders under the root: all of it goes, on a failed check too.
  vn_test::RunRoot root("rmf_rmac_");
  ASSERT_FALSE(root.path().empty());
  try {
    RMACSessionV1 s(RMAC_TRACE_LEVEL_NONE, nullptr, 0, 0, 2, 30);
    FAIL() << "a session without a broker";
  } catch (const RMACOperErrorV1& e) {
    const cu_error_t* r = e.getError();
    ASSERT_NE(r, nullptr);
    ASSERT_GE(r->cu_arg_cnt, 2u);
    EXPECT_NE(r->cu_args[0].cu_arg_value.cu_arg_int, 0);
    EXPECT_STREQ(r->cu_args[1].cu_arg_value.cu_arg_char_str, "vq_start_session");
  }
}

TEST(Rmac, EndingTheSessionFreesAWaitingRequest) {
  Broker fb;  // never answers
  RMACSessionV1 s(RMAC_TRACE_LEVEL_NONE, nullptr, 0, 0, 10, 30);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.endSession();
  });
  RMACInvokeClassActionRequestV1 req("ZRQ.RMToy", "Count", nullptr, 0, nullptr);
  ActionCb cb;
  EXPECT_NE(s.submitRequest(&req, &cb), 0);
  t.join();
  EXPECT_TRUE(req.isFailed());
  EXPECT_NE(req.getErrorNumber(), 0);
  EXPECT_TRUE(cb.got.empty());
  // Later requests fail at once.
  EXPECT_NE(s.submitRequest(&req, &cb), 0);
}

// The session's action time-out: an unanswered request fails with 19 after it and runs no
// callback, also when its answer comes late; the next request is answered.
TEST(Rmac, RequestNotAnsweredWithinTheActionTimeoutFailsWith19) {
  Broker fb;
  std::vector<Cmd> held;
  std::mutex hm;
  fb.answer([&](fake::Broker& b, const Msg& m) {
    std::lock_guard<std::mutex> g(hm);
    if (held.empty()) held.push_back(m.cmds.at(0));
    else b.send({class_action_reply(b.order(), m.cmds.at(0), 7)});
  });
  RMACSessionV1 s(RMAC_TRACE_LEVEL_NONE, nullptr, 0, 0, 10, 1);
  RMACInvokeClassActionRequestV1 req("ZRQ.RMToy", "Count", nullptr, 0, nullptr);
  ActionCb cb;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.submitRequest(&req, &cb), VQ_ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(req.isFailed());
  EXPECT_EQ(req.getErrorNumber(), VQ_ETIMEDOUT);
  ASSERT_NE(req.getError(), nullptr);
  EXPECT_EQ(req.getError()->cu_error_id, VQ_ETIMEDOUT);
  {
    std::lock_guard<std::mutex> g(hm);
    ASSERT_EQ(held.size(), 1u);
    fb.b.send({class_action_reply(fb.b.order(), held[0], 42)});
  }
  EXPECT_EQ(s.submitRequest(&req, &cb), 0);
  EXPECT_FALSE(req.isFailed());
  EXPECT_EQ(cb.got, std::vector<std::string>{"0 C node1 7"});
}

using ErrorPtr = std::unique_ptr<cu_error_t, void (*)(cu_error_t*)>;

ErrorPtr own(cu_error_t* e) { return ErrorPtr(e, cu_rel_error_1); }

// A TCP port on the loopback that refuses connections: bound, never listening.
struct RefusingPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  RefusingPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd >= 0) close(fd);
  }
};

// The record a failed start throws, mapped as a target's error is.
ErrorPtr startFailure(const char* contact, int port, uint32_t options) {
  try {
    RMACSessionV1 s(RMAC_TRACE_LEVEL_NONE, contact, port, options, 2, 30);
  } catch (const RMACOperErrorV1& e) {
    return own(vorn_rmf::RMMapExceptionToError(e));
  }
  ADD_FAILURE() << "the session started";
  return own(nullptr);
}

// The record of a failed request.
ErrorPtr requestFailure(bool endFirst) {
  Broker fb;  // never answers
  RMACSessionV1 s(RMAC_TRACE_LEVEL_NONE, nullptr, 0, 0, 10, 1);
  if (endFirst) s.endSession();
  RMACInvokeClassActionRequestV1 req("ZRQ.RMToy", "Count", nullptr, 0, nullptr);
  ActionCb cb;
  EXPECT_NE(s.submitRequest(&req, &cb), 0);
  cu_error_t* e = nullptr;
  if (req.getError()) cu_dup_error_1(req.getError(), &e);
  return own(e);
}

// Each way a session fails gives a message that reads with its inserts: alone, and as its line
// of a list of target errors (the composite a daemon answers with, each line's own percent
// signs doubled in its format). A failed start reads as the common internal error naming the
// call and its code, and still carries (code, call) for the callers that test the code.
TEST(Rmac, FailuresReadWithTheirInserts) {
  vn_test::RunRoot root("rmf_rmac_");
  ASSERT_FALSE(root.path().empty());
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  struct Row {
    const char* what;
    std::function<ErrorPtr()> fail;
    bool start;
  };
  const Row rows[] = {
      {"start without a local broker", [] { return startFailure(nullptr, 0, 0); }, true},
      {"start to a contact that refuses",
       [&] { return startFailure("127.0.0.1", refusing.port, VQ_SESSION_OPTS_LOCAL_SCOPE); }, true},
      {"request on an ended session", [] { return requestFailure(true); }, false},
      {"request not answered in time", [] { return requestFailure(false); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ErrorPtr e = r.fail();
    ASSERT_NE(e.get(), nullptr);
    const std::string text = vorn_rmf::RMErrorText(e.get(), nullptr);
    EXPECT_TRUE(std::regex_search(text, std::regex("^[0-9]{4}-[0-9]{3} [^%]+\\.\n$"))) << text;
    if (r.start) {
      ASSERT_GE(e->cu_arg_cnt, 2u);
      ASSERT_EQ(e->cu_args[0].cu_arg_type, CU_ERROR_ARG_INT);
      ASSERT_EQ(e->cu_args[1].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
      EXPECT_STREQ(e->cu_args[1].cu_arg_value.cu_arg_char_str, "vq_start_session");
      const int rc = e->cu_args[0].cu_arg_value.cu_arg_int;
      EXPECT_NE(rc, 0);
      cu_error_t* common = nullptr;
      ASSERT_EQ(vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EINTERNAL, "test", &common, "vq_start_session", rc), 0);
      EXPECT_EQ(text, vorn_rmf::RMErrorText(own(common).get(), nullptr));
      EXPECT_EQ(text, "2620-014 An internal error occurred: vq_start_session " + std::to_string(rc) + ".\n");
    }
    vorn_rmf::RMErrorList list;
    list.addError("n5", e.get());
    ErrorPtr all = own(list.getCompositeError(nullptr, 21));
    ASSERT_NE(all.get(), nullptr);
    EXPECT_EQ(vorn_rmf::RMErrorText(all.get(), nullptr), "n5: " + text);
  }
}

// An entry's error as the broker forwards it: the text, with its arguments or none (another
// daemon's list of errors), becomes a record that reads as the broker's client read it.
TEST(Rmac, ForwardedEntryErrorsReadAsTheyCame) {
  struct Row {
    const char *what, *text, *insert, *want;
  };
  const Row rows[] = {
      {"no arguments, percent signs doubled", "n5: the disk is 100%% full.\n", nullptr,
       "n5: the disk is 100% full.\n"},
      {"an insert holding percent signs", "2610-301 The resource class name %1$s is not defined.\n", "a%%b",
       "2610-301 The resource class name a%%b is not defined.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Broker fb;
    fb.answer([&](fake::Broker& b, const Msg& m) {
      // The class action's fixed part is 120 bytes; the argument, the text and the insert follow.
      const Cmd& c = m.cmds.at(0);
      fake::Rec rec(b.order());
      rec.head(c.code(), c.id(), 1, 0x10015);
      rec.f.z(120 - 56);
      const uint32_t nargs = r.insert ? 1 : 0, text = 120 + 16 * nargs, len = uint32_t(std::strlen(r.text)) + 1;
      rec.f.at(40, text);
      if (r.insert) {
        rec.f.at(44, 120).at(48, 1);
        rec.f.w(CU_ERROR_ARG_CHAR_STR).w(0).w(text + len).w(0);
      }
      rec.f.s(r.text, len);
      if (r.insert) rec.f.s(r.insert, std::strlen(r.insert) + 1);
      b.send({rec.done()});
    });
    RMACSessionV1 s(RMAC_TRACE_LEVEL_NONE, nullptr, 0, 0, 10, 30);
    RMACInvokeClassActionRequestV1 req("ZRQ.RMToy", "Count", nullptr, 0, nullptr);
    struct TextCb : RMACClassActionCallbackV1 {
      std::string text = "-";
      int handleCallback(RMACResponseBaseV1* rsp) override {
        if (rsp->getError()) text = vorn_rmf::RMErrorText(rsp->getError(), nullptr);
        return 0;
      }
    } cb;
    ASSERT_EQ(s.submitRequest(&req, &cb), 0);
    EXPECT_EQ(cb.text, r.want);
  }
}

}  // namespace
