// The audit-log client a resource manager keeps: its own broker session, its audit subsystem
// and templates made sure of as ZRQ.AuditLog / ZRQ.AuditLogTemplate resources, records sent
// with the AddRecord action, and a dispatch thread for the session's callbacks. It survives
// the loss of its session and of its definitions and builds them again on the next record.
#ifndef VN_RM_AUDITLOG_H
#define VN_RM_AUDITLOG_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vn/cu_types.h"
#include "vn/vorn_base.h"
#include "vn/vq.h"

// The daemon's trace component; a daemon frame defines it, else traces go nowhere.
extern vorn_base::CTraceComponent* pTrace;

struct RMAuditSSDef {
  const char* name;
  const char* catalog;
  uint32_t msgSet;
  uint32_t descMsgId;
};

struct RMAuditFieldDef {
  const char* name;
  vn_data_type_t dataType;
  uint32_t displayNameMsgId;
  const char* displayName;
  uint32_t descriptionMsgId;
  const char* description;
  uint32_t properties;
};

struct RMAuditTPDef {
  uint32_t templateId;
  uint32_t formatMsgId;
  const char* formatText;
  uint32_t fieldCount;
  const RMAuditFieldDef* fields;
};

class RMAuditLog;

class ALOGRunnable : public vorn_base::CRunnable {
 public:
  explicit ALOGRunnable(RMAuditLog* client) : vorn_base::CRunnable(0, 0, 1, 0), client_(client) {}
  ~ALOGRunnable() override;
  int run(void* arg) override;
  // Makes run() return at its next look at the session.
  void stop() { stop_ = true; }

 private:
  RMAuditLog* client_;
  std::atomic<bool> stop_{false};
};

class RMAuditLog {
 public:
  // Bit 0 of the options: every record waits for its response.
  static constexpr uint32_t kWaitForResponse = 0x1;

  // The definitions stay the caller's and must outlive the client. Throws
  // vorn_rmf::RMOperError ("pthread_mutex_init") when the mutex cannot be made.
  RMAuditLog(const RMAuditSSDef* ss, const RMAuditTPDef* tps, uint32_t tpCount, uint32_t options);
  ~RMAuditLog();
  RMAuditLog(const RMAuditLog&) = delete;
  RMAuditLog& operator=(const RMAuditLog&) = delete;

  // How long the destructor waits for records sent without waiting to be answered: within
  // the controller's 5 seconds between the stop of a manager and its SIGKILL.
  static constexpr std::chrono::seconds kFlushBound{3};

  // One value per field of the template, in field order: 32 bits for VN_INT32/VN_UINT32
  // (int, unsigned), a double for VN_FLOAT32 and VN_FLOAT64, 64 bits for VN_INT64/VN_UINT64,
  // a pointer for the other types (null: the type's empty value). Returns 0 sent, 1 bad
  // template index, 2 no session, 3 definitions failed, 4 no memory, 5 other broker error.
  // A record that waits for its response returns 0 only when the audit log answered it
  // without error; an error answer is 5, a session lost before the answer 2.
  int addAuditRecord(uint32_t category, uint32_t tpIndex, ...);

  // A counted reference to a broker session: the session is ended when the client forgot it
  // and the last user let go, so a reader never meets a session ended under it.
  class Session {
   public:
    explicit Session(vq_sess_hndl_t h) : h_(h) {}
    ~Session() { end(); }
    vq_sess_hndl_t handle() const { return h_; }
    void end() {
      if (!ended_.exchange(true)) vq_end_session_1(h_);
    }

   private:
    vq_sess_hndl_t h_;
    std::atomic<bool> ended_{false};
  };
  using SessionRef = std::shared_ptr<Session>;

  SessionRef ValidateSession();
  void InvalidateSession(const SessionRef& s, int rc);
  void InvalidateSSTPs(uint32_t flags);
  // The open session, or none; a reference the caller may keep.
  SessionRef currentSession();

  bool defineAuditSSs(const RMAuditSSDef* ss, const RMAuditTPDef* tps, uint32_t count);
  bool defineAuditSS(const RMAuditSSDef* ss);
  uint32_t defineAuditTPs(const RMAuditTPDef* tps, uint32_t count, const char* ssName);
  bool defineAuditTP(const RMAuditTPDef* tp, const char* ssName);

  static void addLogCb(vq_sess_hndl_t s, void* response, void* client);
  static void cmdCompleteCb(vq_sess_hndl_t s, int rc, void* client);
  // The response of a record that waits: noted for its caller, then as addLogCb.
  static void addLogWaitCb(vq_sess_hndl_t s, void* response, void* arg);
  static void traceErrorMsg(const char* name, const char* text);

  bool subsystemDefined() const { return ssDefined_; }
  bool templatesDefined() const { return tpDefined_; }

 private:
  friend class ALOGRunnable;
  // The session whose handle is `h` when it is still the client's.
  SessionRef sessionOf(vq_sess_hndl_t h);
  static bool lost(int rc) { return rc == 3 || rc == 4 || rc == 5 || rc == 10 || rc == 11; }
  struct WaitedAnswer {
    RMAuditLog* client;
    bool answered = false;
    uint32_t error = 0;
  };

  SessionRef session_;
  SessionRef dispatching_;  // the session the dispatch thread is in (under the mutex)
  vn_resource_handle_t ssHandle_{};
  std::atomic<bool> ssDefined_{false}, tpDefined_{false};
  pthread_mutex_t mutex_;
  bool mutexMade_ = false;
  // Definitions and the subsystem's handle: several manager threads may add records at once.
  std::mutex defMu_;
  const RMAuditSSDef* ss_;
  const RMAuditTPDef* tps_;
  uint32_t tpCount_;
  uint32_t options_;
  // A record sent without waiting is complete (rc non-zero: it did not reach the log).
  void settle(vq_sess_hndl_t h, int rc);
  // Records sent without waiting and not yet complete, per session (under the mutex), and
  // those that did not reach the log.
  std::map<vq_sess_hndl_t, uint64_t> inFlight_;
  std::atomic<uint64_t> lostAsync_{0};
  std::unique_ptr<ALOGRunnable> thread_;
};

#endif
