// The shared frame with a toy class table: classes made by exact name, the errors of a missing
// or failing class, the asynchronous-error rule and the start-up failure path.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "vn/rm_frame.h"
#include "vn_test_root.h"

using namespace vn_rmframe;
using vorn_rmf::core::RMRccp;
using vorn_rmf::core::RMVuva;

namespace {

// Checks the frame by building FrameVuva directly for class lookup and asynchronous errors, and by
// calling runDaemon for failing starts. The toy init functions leave their arguments in file-level
// variables, which the tests compare after createRCCP returns. Paths that end the process run
// inside EXPECT_EXIT, in a child process, so what they change in these variables does not reach
// the other tests.
vorn_base::CTraceComponent* pToyTrace = nullptr;
const tr_category_description_t kCats[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};

// The init functions hand back a marker the frame passes through untouched.
alignas(RMRccp) unsigned char markerBytes[1];
// Only the address has meaning: no RMRccp is ever constructed there, so the pointer may be
// compared but not dereferenced.
RMRccp* const kMarker = reinterpret_cast<RMRccp*>(markerBytes);
std::string gotName;
RMVuva* gotCp = nullptr;
int gotType = -1;

RMRccp* initToy(const char* name, vorn_rmf::rm_object_type t, RMVuva* cp) {
  gotName = name;
  gotType = int(t);
  gotCp = cp;
  return kMarker;
}
RMRccp* initBroken(const char*, vorn_rmf::rm_object_type, RMVuva*) { throw std::runtime_error("no table"); }
// An int is not a std::exception, so this case passes only while createRCCP catches every thrown
// type.
RMRccp* initBrokenOther(const char*, vorn_rmf::rm_object_type, RMVuva*) { throw 42; }
RMRccp* initToy3(RMVuva* cp) {
  gotName = "v3";
  gotCp = cp;
  return kMarker;
}

const ClassEntry kClasses[] = {{"ZRQ.Toy", initToy, nullptr},
                               {"ZRQ.Broken", initBroken, nullptr},
                               {"ZRQ.BrokenOther", initBrokenOther, nullptr},
                               {"ZRQ.Toy", initBroken, nullptr}};  // never reached: first match wins

DaemonSettings toySettings(int version, const char* component = "_TOY") {
  // The counts go by hand with the tables: 2 categories in kCats and 4 entries in kClasses. A
  // count above its table's length would let the lookup read past the end.
  return DaemonSettings{"ZRQ.ToyRM", version, component, kCats, 2, 0x40000, 0x100000,
                        "*:Errors=255,_TOY:Info=1", "*:*=255", kClasses, 4, 2, "ZRQ.ToyRM.cat",
                        {8, "2699-008 Resource class name %1$s is not recognized by this resource manager.\n"},
                        {9, "2699-009 The control point for resource class \"%1$s\" could not be initialized.\n"},
                        true, &pToyTrace};
}

class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = run_root_.make("vn_rmframe_");
    ASSERT_FALSE(root_.empty());
    // Tests that build FrameVuva directly bypass runDaemon, so the component its trace points use
    // has to be registered here.
    pToyTrace = vorn_base::CTraceManager::newComponent("_TOY", kCats, 2);
  }
  static void TearDownTestSuite() {
    if (!run_root_.remove()) ADD_FAILURE() << root_;
  }
  static inline vn_test::RunRoot run_root_;
  static std::string root_;
};
std::string Frame::root_;

// A missing record and a failed message lookup both give "". The text is copied into the string
// before the library's buffer is released.
std::string text(const cu_error_t* e) {
  char* m = nullptr;
  if (!e || cu_get_errmsg_1(e, &m) != 0) return "";
  std::string s = m;
  cu_rel_errmsg_1(m);
  return s;
}

TEST_F(Frame, ClassesAreMadeByExactNameFromTheTable) {
  static const DaemonSettings s = toySettings(2);
  FrameVuva cp(s, 1);
  struct Case {
    const char* name;
    bool made;
    int32_t errorId;
    int entry;
    const char* message;
  } cases[] = {
      {"ZRQ.Toy", true, 0, 0, ""},
      {"zrq.toy", false, 0x10007, 8,
       "2699-008 Resource class name zrq.toy is not recognized by this resource manager.\n"},
      {"ZRQ.Sensor", false, 0x10007, 8,
       "2699-008 Resource class name ZRQ.Sensor is not recognized by this resource manager.\n"},
      {"ZRQ.Toy ", false, 0x10007, 8,
       "2699-008 Resource class name ZRQ.Toy  is not recognized by this resource manager.\n"},
      {"ZRQ.Broken", false, 0x18001, 9,
       "2699-009 The control point for resource class \"ZRQ.Broken\" could not be initialized.\n"},
      {"ZRQ.BrokenOther", false, 0x18001, 9,
       "2699-009 The control point for resource class \"ZRQ.BrokenOther\" could not be initialized.\n"},
  };
  // "zrq.toy" and "ZRQ.Toy " fix that case and a trailing blank count in the comparison. The
  // second message therefore shows two blanks before "is": one from the name, one from the text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that values left by an earlier init call cannot satisfy the
    // checks.
    gotName.clear();
    gotCp = nullptr;
    cu_error_t* err = nullptr;
    RMRccp* r = cp.createRCCP(c.name, &err);
    if (c.made) {
      EXPECT_EQ(r, kMarker);
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(gotName, c.name);
      EXPECT_EQ(gotType, int(vorn_rmf::RM_OBJECT_BASIC));
      EXPECT_EQ(gotCp, &cp);
      continue;
    }
    EXPECT_EQ(r, nullptr);
    // Fatal, unlike the checks around it, because the next lines dereference err.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->cu_error_id, c.errorId);
    EXPECT_STREQ(err->cu_msg_cat, "ZRQ.ToyRM.cat");
    EXPECT_EQ(err->cu_msg_set, 1);
    EXPECT_EQ(err->cu_msg_num, c.entry);
    EXPECT_EQ(text(err), c.message);
    cu_rel_error_1(err);
  }
  // The control point owns its registry tree.
  EXPECT_NE(cp.getTree(), nullptr);
}

TEST_F(Frame, VersionThreeTakesItsInitFunctionWithTheControlPointOnly) {
  // The init2 slot is null, so taking the older branch would end in the "no init function" error
  // and not in the marker.
  static const ClassEntry v3[] = {{"ZRQ.LPToy", nullptr, initToy3}};
  static DaemonSettings s = [] {
    // Starts from the common settings and replaces the table together with its count; leaving the
    // count at 4 would run the lookup past this one-entry table.
    DaemonSettings d = toySettings(3);
    d.rmName = "ZRQ.ToyRM3";
    d.resourceClasses = v3;
    d.numberOfClasses = 1;
    d.ownsTree = false;
    return d;
  }();
  FrameVuva cp(s, 1);
  cu_error_t* err = nullptr;
  EXPECT_EQ(cp.createRCCP("ZRQ.LPToy", &err), kMarker);
  EXPECT_EQ(gotName, "v3");
  EXPECT_EQ(gotCp, &cp);
  EXPECT_EQ(err, nullptr);
}

TEST_F(Frame, OnlyASevereAsynchronousErrorEndsTheDaemon) {
  static const DaemonSettings s = toySettings(2);
  {
    FrameVuva cp(s, 1);
    // With no record given, these calls take the branch that traces level and id; the createRCCP
    // call after them shows that the process and control point go on.
    cp.asyncError(vorn_rmf::RM_ASYNC_ERROR_WARNING, 0x1234, nullptr);
    cp.asyncError(vorn_rmf::RM_ASYNC_INFORMATION, 0x1001, nullptr);
    cu_error_t* err = nullptr;
    EXPECT_EQ(cp.createRCCP("ZRQ.Toy", &err), kMarker);  // still serving
  }
  // The severe level reaches _exit(1), which would end the whole test run if it were not confined
  // to the child.
  EXPECT_EXIT(
      {
        FrameVuva cp(s, 1);
        cp.asyncError(vorn_rmf::RM_ASYNC_ERROR_SEVERE, 0x77, nullptr);
      },
      ::testing::ExitedWithCode(1), "ZRQ.ToyRM ends after a severe asynchronous error 0x77");
}

vorn_rmf::core::RMDaemon* countDaemon(const DaemonSettings& s) {
  fprintf(stderr, "daemon made\n");  // the anchored expectation below shows it never is
  return new FrameDaemon(s, 0);
}

TEST_F(Frame, NoTraceComponentStopsTheStartBeforeAnythingIsMade) {
  static const DaemonSettings s = toySettings(2, "_TOOLONG");
  DaemonHooks h;
  h.makeDaemon = countDaemon;
  // Anchored at both ends, the pattern leaves no room for "daemon made" before the failure text or
  // "returned" after it. "fileerror" is run together because the first message has no line end,
  // and version 2 then prints the exception's code.
  EXPECT_EXIT(
      {
        int rc = runDaemon(s, h);
        fprintf(stderr, "returned %d\n", rc);
      },
      ::testing::ExitedWithCode(1),
      "^Cannot start resource manager ZRQ.ToyRM due to exception the trace component could not be registered, "
      "see trace fileerror code = 0\n$");
}

// A CErrorException passes both casts in reportFailure, so this one throw yields the code line,
// 19, and the message line with "GGRM" inserted.
void prepareFails(FrameVuva*) {
  throw vorn_base::CErrorException("ToyError", "prepare", __LINE__, __FILE__, nullptr, -1, 0, 1, 19, nullptr,
                                   "ZRQ.ToyRM.cat", 1, 15, "2699-019 Unknown subsystem name \"%1$s\".\n", "GGRM");
}

TEST_F(Frame, AFailingPrepareStepIsReportedWithItsMessage) {
  static const DaemonSettings s = [] {
    DaemonSettings d = toySettings(2);
    d.rmName = "ZRQ.ToyPrep";
    return d;
  }();
  DaemonHooks h;
  // The hook runs once the daemon and control point exist, but before callback threads and the
  // idle timer are started.
  h.prepare = prepareFails;
  EXPECT_EXIT(runDaemon(s, h), ::testing::ExitedWithCode(1),
              "Cannot start resource manager ZRQ.ToyPrep due to exception .*see trace fileerror code = 19\n"
              "  Message=2699-019 Unknown subsystem name \"GGRM\".\n");
}

}  // namespace
