// The network-device harvest as plain logic: which devices a class takes (its name prefix),
// which of its resources are gone, and the batches in which their handles are undefined.
// The class control point supplies the resource operations.
#ifndef MACHRM_NETDEV_H
#define MACHRM_NETDEV_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace machrm {

// Decided: a device belongs to a class by its name prefix only ("eth", "tr", "fi", "atm");
// names like enp0s3 or wlan0 belong to none, and the link type assigns nothing.
bool deviceInClass(const std::string& prefix, const std::string& name);

struct NetDevEntry {
  std::string name;
  uint64_t handle = 0;
};

// The devices of /sys/class/net as the metrics library lists them; a failure of the library
// gives none (the harvest then treats every device as gone). Grows its buffer while the count
// grew between the two calls.
std::vector<NetDevEntry> listNetDevices(int* fetches = nullptr);

enum { MARK_NOT_SEEN = 0, MARK_CREATED = 1, MARK_SEEN = 4 };

template <class Res>
struct HarvestOps {
  std::function<Res*(const std::string&)> find;        // by name
  std::function<Res*(const std::string&)> create;      // makes the resource and its row
  std::function<uint8_t&(Res*)> mark;
  std::function<void(Res*, uint64_t)> setStat;
  std::function<std::vector<Res*>()> all;
  std::function<bool(Res*)> removeRow;                  // deletes the row; false: skipped
  std::function<bool(Res*)> bound;
  std::function<std::string(Res*)> handle;              // a copy of the handle's bytes
  std::function<void(const std::vector<std::string>&)> undefined;  // one batch
  std::function<void(Res*)> destroy;                    // deferred deletion of the object
};

constexpr size_t kUndefBatch = 16;

struct HarvestResult {
  int created = 0, removed = 0;
};

template <class Res>
HarvestResult harvest(const std::string& prefix, const std::vector<NetDevEntry>& devs, HarvestOps<Res>& ops) {
  for (const NetDevEntry& d : devs) {
    if (!deviceInClass(prefix, d.name)) continue;
    Res* r = ops.find(d.name);
    if (r) {
      ops.mark(r) = MARK_SEEN;
    } else {
      r = ops.create(d.name);
      ops.mark(r) = MARK_CREATED;
    }
    ops.setStat(r, d.handle);
  }
  HarvestResult res;
  std::vector<std::string> batch;
  for (Res* r : ops.all()) {
    uint8_t& m = ops.mark(r);
    if (m == MARK_NOT_SEEN) {
      ops.removeRow(r);
      if (ops.bound(r)) {
        if (batch.size() == kUndefBatch) {
          ops.undefined(batch);
          batch.clear();
        }
        batch.push_back(ops.handle(r));
      }
      ops.destroy(r);
      ++res.removed;
      continue;
    }
    if (m == MARK_CREATED) ++res.created;
    m = MARK_NOT_SEEN;
  }
  if (!batch.empty()) ops.undefined(batch);
  return res;
}

}  // namespace machrm

#endif
