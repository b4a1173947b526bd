// Shared-memory segments: creation with the key file, the start-up reclaim of what an earlier
// daemon left (a table of key files and segments), the periodic header check, growth.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include "engine_kit.h"

namespace {

using engine_kit::Engine;
using engine_kit::slurp;

// Fixture for tests that make real System V segments. Such segments outlive the process, so those
// a test makes through segment() are listed in made_ and removed at the end whatever the test's
// outcome.
class Shm : public Engine {
 protected:
  void TearDown() override {
    // The result is ignored because the code under test may have removed the segment already.
    for (int id : made_) shmctl(id, IPC_RMID, nullptr);
    Engine::TearDown();
  }
  // A segment as a daemon makes one, for a manager name.
  int segment(const char *rm_name, size_t size = 131072, bool intact = true) {
    // IPC_PRIVATE yields a new segment with no key to look it up by, so its id is the one handle
    // to it; that is what a key file has to carry.
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0660);
    EXPECT_GE(id, 0);
    made_.push_back(id);
    // The header fills one page, so a smaller segment, such as the 64-byte one in ReclaimAtStart,
    // is left without one.
    if (size >= static_cast<size_t>(kvqd_pagesize)) {
      auto *a = static_cast<uint8_t *>(shmat(id, nullptr, 0));
      shm_fill_header(a, kvqd_pagesize, rm_name);
      // Offset 552 is where the header's run of numbered words starts; one flipped bit there is
      // enough damage.
      if (!intact) a[552] ^= 1;
      shmdt(a);
    }
    return id;
  }
  // The manager name sits between a fixed prefix and suffix: key("RM0") ends in "/RMRM0SHM".
  std::string key(const std::string &name) { return root_ + KVQD_LCK_DIR + "/RM" + name + "SHM"; }
  void write_key(const std::string &file, const std::string &text) { std::ofstream(root_ + KVQD_LCK_DIR + "/" + file) << text; }
  bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }
  // On Linux a removed segment that is still attached keeps answering IPC_STAT, so detach before
  // expecting false.
  static bool seg_exists(int id) {
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
  }
  std::vector<int> made_;
};

TEST_F(Shm, CreateConfirmAndDelete) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  ASSERT_EQ(shm_get_shm_seg(m, -1), 0);
  shm_seg_ctrl *s = m->rt->seg;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->eye_catcher, SHM_SEG_EYE);
  // The key file holds the segment id, a space and the size in bytes.
  EXPECT_EQ(slurp(key("RM0")), std::to_string(s->seg_id) + " 131072\n");
  struct stat st;
  ASSERT_EQ(stat(key("RM0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto *a = static_cast<uint8_t *>(shmat(s->seg_id, nullptr, SHM_RDONLY));
  EXPECT_EQ(check_red_zone(a, kvqd_pagesize, "RM0"), 1);
  // The manager name is part of the check: an intact header of RM0 does not pass for RM1.
  EXPECT_EQ(check_red_zone(a, kvqd_pagesize, "RM1"), 0);
  uint32_t last, first;
  std::memcpy(&first, a + 552, 4);
  std::memcpy(&last, a + kvqd_pagesize - 4, 4);
  // The words from offset 552 to the page's end are checked at both ends. With 4096-byte pages
  // there are (4096 - 552) / 4 = 886 of them, the first holding 886 and the last 1.
  EXPECT_EQ(first, static_cast<uint32_t>((kvqd_pagesize - 556) / 4 + 1));
  EXPECT_EQ(last, 1u);
  shmdt(a);
  EXPECT_EQ(shm_get_shm_seg(m, -1), 0) << "has one";
  EXPECT_EQ(shm_get_shm_seg(m, s->seg_id), 0) << "its own id";
  // The id is saved first because the mismatch below makes the daemon drop the segment, after
  // which s must not be used.
  int id = s->seg_id;
  EXPECT_EQ(shm_get_shm_seg(m, id + 1), -1) << "another id";
  EXPECT_EQ(m->rt->seg, nullptr);
  EXPECT_FALSE(seg_exists(id));
  EXPECT_FALSE(exists(key("RM0")));
}

TEST_F(Shm, GrowthIsKeptAcrossTheConnectionEnd) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  connect(m);
  ASSERT_EQ(shm_get_shm_seg(m, -1), 0);
  shm_update_seg_size(m);
  shm_update_seg_size(m);
  // The size starts at 131072 and two calls bring it to 3 * 131072 = 393216.
  EXPECT_EQ(m->rt->seg_size, kvqd_pagesize < 65536 ? 393216u : 0u + 9 * kvqd_pagesize);
  int id = m->rt->seg->seg_id;
  kvq_connect_clean(m, 0);
  EXPECT_FALSE(seg_exists(id)) << "removed with the connection";
  // An id of -1 means that no segment exists and the size alone is remembered; the next creation
  // uses it.
  EXPECT_EQ(slurp(key("RM0")), "-1 393216\n") << "the key file keeps the size";
  ASSERT_EQ(shm_get_shm_seg(m, -1), 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(m->rt->seg->seg_id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 393216u);
}

TEST_F(Shm, ReclaimAtStart) {
  make_managers(1);  // RM0 is loaded; "x" and "Gone" are not
  int adopted = segment("RM0");
  int other_user = segment("RM0");
  struct shmid_ds ds;
  // IPC_SET writes owner, group and mode together, so they are read first and the uid alone is
  // changed. The test stays the creator and may still remove the segment.
  shmctl(other_user, IPC_STAT, &ds);
  ds.shm_perm.uid = 65534;
  shmctl(other_user, IPC_SET, &ds);
  int small = segment("RM0", 64);
  int twice = segment("RM0");
  void *a1 = shmat(twice, nullptr, SHM_RDONLY), *a2 = shmat(twice, nullptr, SHM_RDONLY);
  int damaged = segment("RM0", 131072, false);
  int orphan = segment("x");
  // A null text stands for the line "id 131072" built from seg. The last three names lack the
  // manager name, the suffix or both ends of the pattern, and must survive although their content
  // has the form of a key file.
  struct Case {
    const char *file, *text;
    int seg;            // -1: none
    bool file_kept, seg_kept;
  } cases[] = {
      {"RMRM0SHM", nullptr, adopted, true, true},
      {"RMxSHM", nullptr, orphan, false, false},
      {"RMGoneSHM", "-1 131072\n", -1, false, false},
      {"RMSHM", "1 2\n", -1, true, false},
      {"RMX", "1 2\n", -1, true, false},
      {"other", "1 2\n", -1, true, false},
  };
  for (const Case &c : cases) write_key(c.file, c.text ? c.text : std::to_string(c.seg) + " 131072\n");
  shm_reclaim_shm_segs();
  for (const Case &c : cases) {
    EXPECT_EQ(exists(root_ + KVQD_LCK_DIR + "/" + c.file), c.file_kept) << c.file;
    // 0 is a valid segment id, so -1 marks the rows without one; their seg_kept is not looked at.
    if (c.seg >= 0) {
      EXPECT_EQ(seg_exists(c.seg), c.seg_kept) << c.file;
    }
  }
  ASSERT_NE(rms_[0]->rt->seg, nullptr);
  EXPECT_EQ(rms_[0]->rt->seg->seg_id, adopted);
  EXPECT_EQ(rms_[0]->rt->seg_size, 131072u);

  // Segments that are not taken for the daemon's own are left alone, their key file removed.
  struct {
    const char *what;
    int seg;
  } refused[] = {{"another owner", other_user}, {"smaller than a page", small},
                 {"attached twice", twice}, {"damaged header", damaged}};
  // These segments take turns because all of them are named through the same key file, RMRM0SHM.
  for (const auto &r : refused) {
    rsrc_mgr_rt *rt = rm_rt(rms_[0]);
    // The manager must hold nothing before the reclaim, or a segment adopted earlier would hide
    // whether this one was refused.
    if (rt->seg) {
      shm_del_shm_seg(rt->seg, 0);
      rt->seg = nullptr;
    }
    write_key("RMRM0SHM", std::to_string(r.seg) + " 131072\n");
    shm_reclaim_shm_segs();
    EXPECT_FALSE(exists(key("RM0"))) << r.what;
    EXPECT_TRUE(seg_exists(r.seg)) << r.what;
    EXPECT_EQ(rt->seg, nullptr) << r.what;
  }
  shmdt(a1);
  shmdt(a2);
}

int g_kill_at = 0;
// SIGKILL cannot be caught, so no handler or destructor tidies up after the chosen step.
void kill_at(int step) {
  if (step == g_kill_at) raise(SIGKILL);
}

// The segments a process made that still exist.
std::vector<int> segments_of(pid_t pid) {
  std::vector<int> ids;
  struct shm_info info;
  // SHM_INFO returns the highest used index of the kernel's segment table; on failure it is -1 and
  // the loop does not run.
  int max = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&info));
  for (int i = 0; i <= max; ++i) {
    struct shmid_ds ds;
    // SHM_STAT takes a table index, not an id, and returns the id found there; unused slots give
    // -1.
    int id = shmctl(i, SHM_STAT, &ds);
    if (id >= 0 && ds.shm_cpid == pid) ids.push_back(id);
  }
  return ids;
}

// A daemon killed at each step of making a segment: the next daemon's start leaves no segment
// that no key file names (the one a key file names is adopted for its manager).
TEST_F(Shm, ADaemonKilledWhileMakingASegmentLeavesNoneBehind) {
  make_managers(1);
  // At each step the segment already exists. Until step 3 no key file names it, so it has to go;
  // from then on it can be adopted.
  struct Case {
    int step;
    bool adopted;
  } cases[] = {{1, false}, {2, false}, {3, true}};
  for (const Case &c : cases) {
    rsrc_mgr_rt *rt = rm_rt(rms_[0]);
    if (rt->seg) {
      shm_del_shm_seg(rt->seg, 0);
      rt->seg = nullptr;
    }
    // The child dies in place of the daemon, and its settings of g_kill_at and the hook stay in
    // its own copy of memory.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_kill_at = c.step;
      shm_create_step = kill_at;
      shm_get_shm_seg(rms_[0], -1);
      // Reached if the step never came. _exit skips the test framework's exit work in the child,
      // and the parent then fails on WIFSIGNALED.
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.step;
    std::vector<int> left = segments_of(child);
    ASSERT_EQ(left.size(), 1u) << c.step;
    made_.push_back(left[0]);
    shm_reclaim_shm_segs();
    EXPECT_EQ(segments_of(child).size(), c.adopted ? 1u : 0u) << "step " << c.step;
    EXPECT_EQ(rt->seg != nullptr, c.adopted) << c.step;
    EXPECT_EQ(exists(key("RM0")), c.adopted) << c.step;
    EXPECT_FALSE(exists(key("RM0") + ".new")) << c.step;
  }
}

// A manager that still holds a segment this daemon does not know (its key file was lost) is
// told to ask for a new one, and the one it held goes.
TEST_F(Shm, ASegmentTheDaemonDoesNotKnowGoesWhenItsManagerNamesIt) {
  make_managers(1);
  int old = segment("RM0");
  int foreign = segment("x");
  void *held = shmat(old, nullptr, SHM_RDONLY), *held2 = shmat(foreign, nullptr, SHM_RDONLY);
  EXPECT_EQ(shm_get_shm_seg(rms_[0], old), -1);
  EXPECT_EQ(shm_get_shm_seg(rms_[0], foreign), -1);
  // Removal of an attached segment completes at the last detach, so both are detached before their
  // existence is checked.
  shmdt(held);
  shmdt(held2);
  EXPECT_FALSE(seg_exists(old));
  EXPECT_TRUE(seg_exists(foreign)) << "another manager's header: left alone";
  ASSERT_EQ(shm_get_shm_seg(rms_[0], -1), 0);
  EXPECT_FALSE(exists(key("RM0") + ".new"));
}

TEST_F(Shm, KeyFileSizesAreCheckedBeforeUse) {
  make_managers(1);
  // The sizes are a good one, one too small, one beyond 32 bits, one that fits 32 bits but is
  // still refused, and none at all.
  struct {
    const char *text;
    uint32_t remembered;
  } cases[] = {{"-1 131072\n", 131072}, {"-1 100\n", 0}, {"-1 99999999999\n", 0},
               {"-1 4000000000\n", 0}, {"-1\n", 0}, {"junk", 0}};
  for (const auto &c : cases) {
    // 7 is a marker that tells "reset to 0" from "not touched": unreadable text leaves it at 7,
    // while a refused size sets 0.
    rm_rt(rms_[0])->seg_size = 7;
    write_key("RMRM0SHM", c.text);
    shm_reclaim_shm_segs();
    EXPECT_EQ(rms_[0]->rt->seg_size, std::string(c.text) == "junk" ? 7u : c.remembered) << c.text;
    EXPECT_FALSE(exists(key("RM0"))) << c.text;
  }
}

TEST_F(Shm, PeriodicCheckDumpsADamagedHeaderOnceAndClosesAVanishedSegmentsManager) {
  make_managers(2);
  for (rsrc_mgr_ctrl *m : rms_) {
    connect(m);
    ASSERT_EQ(shm_get_shm_seg(m, -1), 0);
  }
  shm_seg_ctrl *s0 = rms_[0]->rt->seg, *s1 = rms_[1]->rt->seg;
  auto *a = static_cast<uint8_t *>(shmat(s0->seg_id, nullptr, 0));
  a[552] ^= 0x40;
  shmdt(a);
  ASSERT_EQ(shmctl(s1->seg_id, IPC_RMID, nullptr), 0);  // as ipcrm does
  shm_chk_shm_segs();
  EXPECT_TRUE(s0->flags & SHM_DAMAGED);
  EXPECT_TRUE(s1->flags & SHM_DAMAGED);
  std::string dump;
  DIR *d = opendir((root_ + KVQD_RUN_DIR).c_str());
  while (struct dirent *e = readdir(d))
    if (std::string(e->d_name).rfind("rzdump.RMRM0.", 0) == 0) dump = root_ + KVQD_RUN_DIR + "/" + e->d_name;
  // Closed before the assertion below, which would leave the test on failure.
  closedir(d);
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(slurp(dump).size(), static_cast<size_t>(kvqd_pagesize)) << "one page";
  EXPECT_FALSE(rms_[0]->rm_flags & RMF_CLOSE_PENDING) << "a damaged header waits for the connection's end";
  EXPECT_TRUE(rms_[1]->rm_flags & RMF_CLOSE_PENDING) << "a vanished segment ends its manager's connection";
  // With the first dump gone, a file found after the second check would have to be a new one.
  std::remove(dump.c_str());
  shm_chk_shm_segs();
  d = opendir((root_ + KVQD_RUN_DIR).c_str());
  int dumps = 0;
  while (struct dirent *e = readdir(d)) dumps += std::string(e->d_name).rfind("rzdump.", 0) == 0;
  closedir(d);
  EXPECT_EQ(dumps, 0) << "checked no more";
  // The pending close is carried out by the command queue, not by the check itself.
  kvq_process_command_queue();
  EXPECT_EQ(rms_[1]->rm_socket, -1) << "closed";
  EXPECT_GE(rms_[0]->rm_socket, 0) << "the other manager serves on";
}

}  // namespace
