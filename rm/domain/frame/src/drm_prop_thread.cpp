// The thread that drives one propagation: pings the nodes still to be asked, hands each that
// answers to an exchange (at most the fan-out at a time), tries again those that did not answer,
// judges the end criterion after every cycle and, at the end, fetches a newer configuration,
// drops this node's domain definition or brings the node online, as the parameters ask.
#include <cxxabi.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "domainrm.h"
#include "drm_prop.h"

namespace domainrm {

namespace {

#define trace propTrace

struct Counts {
  uint32_t inList = 0, total = 0, reached = 0, empty = 0, quorumReached = 0, quorum = 0, current = 0, online = 0,
           inQuorum = 0, onlineDiffConfig = 0, done = 0;
  uint64_t latest = 0;
  bool operator==(const Counts&) const = default;
};

void addNodeError(Propagation* p, uint64_t nodeId, uint32_t code, int msg) {
  cu_error_t* e = pkg_error(code, msg, "PropagationThread::run", __LINE__, __FILE__, nullptr);
  p->addError(p->host().name(), nodeId, e);
  cu_rel_error_1(e);
}
}  // namespace

PropagationThread::PropagationThread() : CRunnable(0, 0, 1, 1) {}

PropagationThread::~PropagationThread() { stopThread(); }

void PropagationThread::setParms(Propagation* p, PropagTableEntry* e) {
  pItsPropag = p;
  pItsEntry = e;
  itsStopFlag = 0;
}

int PropagationThread::run(void*) {
  Propagation* p = pItsPropag;
  PropagationHost& h = p->host();
  unsigned fanout = unsigned(h.fanout() > 0 ? h.fanout() : 1);
  const int div = internalCfg.propagationFanoutDivider;
  if (div != 0) fanout = fanout > unsigned(div) ? fanout / unsigned(div) : 1;
  std::vector<std::unique_ptr<RemotePropagationThread>> slots(fanout);
  std::unique_ptr<PingCollection> ping;
  trace(DRD_INFO, "PropagationThread %s: fan-out %u", h.name(), fanout);
  p->unschedPropThdCleanup();
  const uint32_t qt = p->getStartQuorumType();
  const bool quick = qt == 1, override_ = qt == 2 || qt == 3;
  const bool v25 = atLeast2500(h);
  uint64_t numContacted = 0, numRetried = 0, numCancelled = 0;
  Counts last{};
  bool haveLast = false;
  PropagTableEntry* entry = pItsEntry;

  auto stopExchanges = [&](bool count) {
    for (auto& s : slots)
      if (s) s->setCancel();
    for (auto& s : slots)
      if (s) {
        try {
          s->join();
        } catch (...) {
        }
        if (count) ++numCancelled;
        s.reset();
      }
  };

  try {
    const uint64_t startSec = h.nowUsecs() / 1000000ULL;
    ping = h.makePing();
    int rc = ping->initPing(0, 0, 0);
    if (rc < 0)
      throw vorn_rmf::RMOperError("PropagationThread::run", __LINE__, __FILE__, "vn_init_ping", rc);
    srandom(unsigned(p->getLocalNodeId() & 0xffffffffu));

    PropagTableEntry* todoHead = nullptr;
    PropagTableEntry* todoTail = nullptr;
    uint64_t cycleLatest = 0;
    bool done = false;
    unsigned cycle = 0;
    while (!done) {
      if (cycle++ % 2 == 1) h.sleepUsecs(20000);
      const uint32_t endCrit = p->getEndCriteria();
      if (cycleLatest == 0 || cycleLatest < p->getLatestVersion() || p->changeFound()) {
        std::lock_guard<std::recursive_mutex> g(p->mutex());
        debugf(8, "Propagation rebuilds ToDoList");
        todoHead = todoTail = nullptr;
        for (PropagTableEntry* e = p->getPropagTable(); e; e = e->pNext) {
          e->pNextToDo = nullptr;
          if ((e->flags & (PROP_NOT_IN_LATEST | PROP_NOT_QUORUM_NODE)) || e->state == PROP_DONE) continue;
          if (!todoHead) {
            todoHead = todoTail = e;
          } else if (random() > 0x3FFFFFFF) {
            todoTail->pNextToDo = e;
            todoTail = e;
          } else {
            e->pNextToDo = todoHead;
            todoHead = e;
          }
        }
        p->clearChangeFound();
        // Register every listed entry's addresses with the ping (addresses are read under the
        // lock: an answer may replace them).
        for (PropagTableEntry* e = todoHead; e; e = e->pNextToDo) e->ipIndex = 0;
        for (bool any = true; any;) {
          any = false;
          for (PropagTableEntry* e = todoHead; e; e = e->pNextToDo) {
            const char* a = e->addrAt(e->ipIndex);
            if (!a) continue;
            any = true;
            if (PingTarget* t = ping->findTarget(a)) {
              t->handle = e;
              t->subhandle = e->ipIndex;
              if (e->state == PROP_TO_PING) {
                ping->retryTarget(t);
                debugf(8, "Propagation retries a target ip=%s, nodeId=0x%llx", a, (unsigned long long)e->nodeId);
              }
            } else {
              ping->addTarget(a, e, e->ipIndex);
              debugf(8, "Propagation adds new target ip=%s, nodeId=0x%llx", a, (unsigned long long)e->nodeId);
            }
            ++e->ipIndex;
          }
        }
        for (PropagTableEntry* e = todoHead; e; e = e->pNextToDo) e->ipIndex = 0;
      }
      unsigned numListed = 0;
      for (PropagTableEntry* e = todoHead; e; e = e->pNextToDo) ++numListed;

      // Handling one entry; `walk` in the walk phase.
      auto handle = [&](PropagTableEntry* e, bool walk) {
        uint16_t st = e->state;
        if (st <= PROP_REACHABLE) {
          // Versions and flags are merged by the exchanges under the lock.
          std::lock_guard<std::recursive_mutex> g(p->mutex());
          if ((e->flags & PROP_NOT_IN_LATEST) || e->configVersion != 0) {
            e->state = PROP_DONE;
            return;
          }
        }
        switch (st) {
          case PROP_PINGED:
            if (walk) e->state = PROP_TO_PING;
            break;
          case PROP_REACHABLE: {
            RemotePropagationThread* slot = nullptr;
            for (auto& s : slots) {
              if (!s) {
                s = std::make_unique<RemotePropagationThread>();
                slot = s.get();
                break;
              }
              if (!s->getRunning()) {
                s->join();
                slot = s.get();
                break;
              }
            }
            if (!slot) {
              if (walk) h.sleepUsecs(20000);
              break;
            }
            e->state = PROP_EXCHANGING;
            int bad;
            {
              std::lock_guard<std::recursive_mutex> g(p->mutex());
              bad = slot->setParms(p, e);
            }
            if (bad) {
              // Its address list was replaced meanwhile: asked again later.
              e->retryTime = h.nowUsecs() + 500000;
              e->state = PROP_RETRY;
              break;
            }
            slot->start(p);
            ++numContacted;
            ++e->numTryToContact;
            break;
          }
          case PROP_RETRY:
            if (h.nowUsecs() > e->retryTime) {
              e->state = PROP_TO_PING;
              ++numRetried;
            }
            break;
          case PROP_EXCHANGED:
            e->state = PROP_DONE;
            break;
          default: break;
        }
      };

      // Ping phase.
      for (unsigned step = 0;; ++step) {
        if (ping->IsPingComplete()) break;
        if (step >= numListed && (step - numListed) % 16 == 0) {
          bool all = true;
          for (PropagTableEntry* e = todoHead; e && all; e = e->pNextToDo) all = e->state == PROP_DONE;
          if (all) break;
        }
        PingTarget* ans = ping->doPingReceive(nullptr);
        if (PingTarget* sent = ping->getLastTargetSent()) {
          auto* e = static_cast<PropagTableEntry*>(sent->handle);
          uint16_t zero = PROP_TO_PING;
          if (e) e->state.compare_exchange_strong(zero, PROP_PINGED);
        }
        if (ans && ans->handle) {
          auto* e = static_cast<PropagTableEntry*>(ans->handle);
          if (e->state == PROP_PINGED) {
            int idx = -1;
            {
              std::lock_guard<std::recursive_mutex> g(p->mutex());
              int i = 0;
              for (NwInterfaceIp* a = e->pnwIp; a; a = a->pNext, ++i)
                if (a->ip == ans->response.RespAddr) {
                  idx = i;
                  break;
                }
            }
            if (idx < 0) {
              debugf(8, "Target is not found. disable it %s", ans->pAddr);
              ping->disableTarget(ans);
            } else {
              ans->subhandle = idx;
              e->ipIndex = uint16_t(idx);
              e->state = PROP_REACHABLE;
              for (int k = 0; k < ping->getNumTargets(); ++k) {
                PingTarget* t = ping->getTarget(k);
                if (t && t != ans && t->handle == e) ping->disableTarget(t);
              }
              handle(e, false);
            }
          }
        }
      }

      // Walk phase.
      PropagTableEntry** link = &todoHead;
      todoTail = nullptr;
      while (*link) {
        PropagTableEntry* e = *link;
        handle(e, true);
        if (e->state == PROP_DONE) {
          *link = e->pNextToDo;
          e->pNextToDo = nullptr;
        } else {
          todoTail = e;
          link = &e->pNextToDo;
        }
      }

      // Count.
      Counts c{};
      {
        std::lock_guard<std::recursive_mutex> g(p->mutex());
        c.quorum = p->getNumQuorumNodes();
        c.latest = endCrit == 3 && entry ? entry->configVersion : 0;
        for (PropagTableEntry* e = p->getPropagTable(); e; e = e->pNext) {
          ++c.inList;
          if (e->configVersion == kPropEmptyVersion) ++c.empty;
          if (e->configVersion != 0 && (e->flags & PROP_HAS_QUORUM)) ++c.inQuorum;
          if (e->flags & PROP_NOT_IN_LATEST) continue;
          ++c.total;
          if (e->state == PROP_DONE) ++c.done;
          if (e->configVersion == 0 || e->configVersion == kPropEmptyVersion) continue;
          ++c.reached;
          if (!(e->flags & PROP_NOT_QUORUM_NODE)) ++c.quorumReached;
          if (e->flags & PROP_ONLINE) ++c.online;
          if (endCrit == 3) {
            if ((e->flags & PROP_ONLINE) && entry && e->configVersion != entry->configVersion) ++c.onlineDiffConfig;
          } else if (e->configVersion > c.latest) {
            c.latest = e->configVersion;
            c.current = 0;
          }
          if (e->configVersion == c.latest) ++c.current;
        }
      }
      cycleLatest = c.latest;
      if (!haveLast || !(c == last)) {
        trace(DRD_INFO,
              "Propagation %s: list %u total %u reached %u empty %u quorumReached %u/%u current %u online %u "
              "inQuorum %u onlineDiffConfig %u done %u latest %llx",
              h.name(), c.inList, c.total, c.reached, c.empty, c.quorumReached, c.quorum, c.current, c.online,
              c.inQuorum, c.onlineDiffConfig, c.done, (unsigned long long)c.latest);
        last = c;
        haveLast = true;
      }

      // End criterion.
      const bool allAnswered = c.empty + c.reached == c.total;
      const bool single = c.total == 1 && c.done == 1;
      const uint64_t nowSec = h.nowUsecs() / 1000000ULL;
      if (endCrit == 1 && (quick || override_)) {
        if (allAnswered || (quick && c.online > 0) || (override_ && c.inQuorum > 0) || single) {
          p->setPropagationComplete();
          done = true;
        } else {
          bool tried = true;
          std::lock_guard<std::recursive_mutex> g(p->mutex());
          for (PropagTableEntry* e = p->getPropagTable(); e && tried; e = e->pNext)
            if (e != entry) tried = e->state == PROP_EXCHANGED || e->numTryToContact >= 2;
          if (tried) {
            p->setPropagationComplete();
            done = true;
          }
        }
      } else if (endCrit == 1) {
        const uint32_t need = v25 ? (c.quorum + 1) / 2 : (c.total + 1) / 2;
        const bool majority = v25 ? c.quorumReached >= need : c.reached >= need;
        if (majority || allAnswered || single) {
          if (c.total == 2 && !allAnswered && c.done < 2 && !(nowSec > startSec && nowSec - startSec > 1)) {
            // Alone a majority of two: the other node gets a second to answer.
          } else {
            p->setPropagationComplete();
            done = true;
          }
        }
      } else if (endCrit == 2) {
        if (allAnswered || single) {
          p->setPropagationComplete();
          done = true;
        }
      } else if (endCrit == 3) {
        if (c.done == c.total) {
          done = true;
          if (c.onlineDiffConfig == 0) p->setPropagationComplete();
        }
      }
      if (!done && nowSec > startSec && nowSec - startSec > p->getTimeLimit()) {
        done = true;
        if (endCrit == 1 || endCrit == 2) {
          if (quick || override_) {
            p->setPropagationComplete();
          } else {
            std::lock_guard<std::recursive_mutex> g(p->mutex());
            for (PropagTableEntry* e = p->getPropagTable(); e; e = e->pNext) {
              if (e->flags & PROP_NOT_QUORUM_NODE) continue;
              const uint16_t st = e->state;
              if (st <= PROP_PINGED)
                addNodeError(p, e->nodeId, 20, 99);
              else if (st <= PROP_RETRY)
                addNodeError(p, e->nodeId, 20, 100);
            }
          }
        }
      }
      if (!done && itsStopFlag.load()) done = true;
      if (!done && c.done == c.total) {
        done = true;
        if (!p->isPropagationComplete())
          debugf(0, "Propation processing is done but it does not reach the expected exit criteria.");
      }
    }

    // After the cycles.
    ping->termPing();
    stopExchanges(true);
    const uint32_t endCrit = p->getEndCriteria();
    uint64_t latest = p->getLatestVersion();
    if (endCrit != 3 && latest != cycleLatest) {
      std::lock_guard<std::recursive_mutex> g(p->mutex());
      uint64_t hi = 0;
      for (PropagTableEntry* e = p->getPropagTable(); e; e = e->pNext)
        if (!(e->flags & PROP_NOT_IN_LATEST) && e->configVersion != 0 && e->configVersion != kPropEmptyVersion &&
            e->configVersion > hi)
          hi = e->configVersion;
      latest = hi;
      p->setLatestVersion(hi);
    }
    const uint64_t mine = entry ? entry->configVersion : 0;
    trace(DRD_INFO, "Propagation %s ends: contacted %llu retried %llu cancelled %llu; own %llx latest %llx; %s",
          h.name(), (unsigned long long)numContacted, (unsigned long long)numRetried, (unsigned long long)numCancelled,
          (unsigned long long)mine, (unsigned long long)latest, p->isPropagationComplete() ? "complete" : "not complete");

    bool removed = false;
    const bool notOnline = h.opState() != 1;
    if (p->isPropagationComplete() && endCrit != 3 && entry && !(entry->flags & PROP_NOT_IN_LATEST) &&
        (mine != latest || quick || override_) && notOnline) {
      // The sources, under the lock: an answer may still be replacing address lists.
      struct Source {
        uint64_t id;
        std::vector<std::string> addrs;
        uint32_t code;
      };
      std::vector<Source> sources;
      {
        std::lock_guard<std::recursive_mutex> g(p->mutex());
        for (PropagTableEntry* e = p->getPropagTable(); e; e = e->pNext) {
          if ((e->flags & PROP_NOT_IN_LATEST) || !e->pnwIp || e->configVersion == mine) continue;
          bool src = override_ ? (e->flags & PROP_HAS_QUORUM) != 0
                     : quick   ? e->configVersion == latest && (e->flags & PROP_ONLINE)
                               : e->configVersion == latest;
          if (!src) continue;
          Source s{e->nodeId, {}, override_ && (e->flags & PROP_HAS_QUORUM) ? 1u : 0u};
          for (NwInterfaceIp* a = e->pnwIp; a; a = a->pNext) s.addrs.push_back(a->ip);
          sources.push_back(std::move(s));
        }
      }
      int result = 0;
      bool attempted = false;
      vorn_rmf::RMErrorList errs;
      for (const Source& s : sources) {
        attempted = true;
        try {
          result = h.fetchConfig(s.id, s.addrs, s.code, fanout, errs);
        } catch (const std::exception& e) {
          result = 0;
          trace(DRD_ERRORS, "Propagation %s: fetch from %llx: %s", h.name(), (unsigned long long)s.id, e.what());
        }
        if (result == 1) break;
      }
      if (attempted && result != 1 && !quick && !override_) {
        p->clearPropagationComplete();
        p->copyErrors(errs);
      }
    } else if (p->isPropagationComplete() && endCrit != 3 && entry && (entry->flags & PROP_NOT_IN_LATEST) &&
               mine < latest && notOnline) {
      trace(DRD_INFO, "Propagation %s: this node is not in version %llx: its definition goes", h.name(),
            (unsigned long long)latest);
      p->setActiveFlag(0);
      removed = true;
      if (h.defaultDomain() == h.domainId()) h.removeDomainDefinition();
    }
    if (!removed) {
      if (p->isPropagationComplete()) {
        if (h.cachedCSSKType() != 0) {
          h.sleepUsecs(10000000);
          h.selectCSSK(p);
        }
        if (p->getOperation() == 1) {
          const std::string def = h.defaultDomain();
          if (def == h.iwDomainId() || def == h.domainId()) h.onlineNode();
        }
      } else if (p->getOperation() == 1 && !itsStopFlag.load() && h.defaultDomain() == h.domainId()) {
        // A stop (offline, the daemon's end) is not a failed online: no exit for a restart.
        h.onlineFailedBailOut();
      }
    }
    p->setActiveFlag(0);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    cu_error_t* err = currentExceptionRecord();
    if (err) {
      p->addError(err);
      cu_rel_error_1(err);
    }
    if (ping) ping->termPing();
    stopExchanges(false);
    p->setActiveFlag(0);
  }
  p->schedPropThdCleanup();
  if (!p->keepTable()) p->freePropagTable();
  trace(DRD_INFO, "PropagationThread %s: end", h.name());
  return 0;
}

}  // namespace domainrm
