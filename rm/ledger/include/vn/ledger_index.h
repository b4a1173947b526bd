// The in-memory indexes without which no audit record can be read: records name their
// subsystem and template by number only. Callers hold the lock each index names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vn/ledger_file.h"
#include "vn/ledger_msgs.h"

namespace ledger {

// Subsystem index (class lock): positions are SubsystemIds, stored in every record.
template <class T>
class SubsystemIndex {
 public:
  struct Entry {
    bool used = false;
    T* ss = nullptr;
  };
  SubsystemIndex() : e_(16) {}
  // The lowest position not in use, now marked in use (the index doubles when full).
  uint32_t alloc() {
    for (uint32_t i = 0; i < e_.size(); ++i)
      if (!e_[i].used) {
        e_[i].used = true;
        return i;
      }
    uint32_t first = uint32_t(e_.size());
    e_.resize(e_.size() * 2);
    e_[first].used = true;
    return first;
  }
  void set(uint32_t pos, T* ss) {
    if (pos >= e_.size()) e_.resize(size_t(pos) + 8);
    e_[pos] = Entry{true, ss};
  }
  void free(uint32_t pos) {
    if (pos < e_.size()) e_[pos] = Entry{};
  }
  // The subsystem at a position in use, or null.
  T* at(uint32_t pos) const { return pos < e_.size() && e_[pos].used ? e_[pos].ss : nullptr; }
  bool used(uint32_t pos) const { return pos < e_.size() && e_[pos].used; }
  size_t size() const { return e_.size(); }
  // The first in-use entry, in position order, whose subsystem `match` accepts.
  template <class F>
  T* find(F match) const {
    for (const Entry& x : e_)
      if (x.used && x.ss && match(*x.ss)) return x.ss;
    return nullptr;
  }

 private:
  std::vector<Entry> e_;
};

// A subsystem's field table (its resource lock): positions 0-4 are the common fields.
class FieldTable {
 public:
  struct Field {
    std::optional<std::string> name;  // none: a free entry
    uint32_t type = 0;
    uint32_t uses = 0;
    uint32_t descId = 0, dispId = 0, props = 0;
  };
  FieldTable();  // the common fields Time, Subsystem, SequenceNumber, Category, TemplateId

  // An equal field counts another use (throws InvFieldDef when it differs); else the lowest
  // free position, or the next one.
  uint16_t addField(const std::string& name, uint32_t type, uint32_t descId, uint32_t dispId, uint32_t props);
  int findField(const std::string& name) const;
  void setField(uint32_t pos, const std::string& name, uint32_t type, uint32_t descId, uint32_t dispId,
                uint32_t props);
  void removeField(uint32_t pos);
  uint32_t count() const { return count_; }
  const Field* at(uint32_t pos) const { return pos < count_ && f_[pos].name ? &f_[pos] : nullptr; }

 private:
  std::vector<Field> f_;
  uint32_t count_ = 0;
};

// Client locales (class lock): a position stands for one locale in every message cache.
class LangIndex {
 public:
  LangIndex() : n_(8) {}
  uint32_t getLangIndex(const std::string& name);
  const std::string* getLang(uint32_t pos) const { return pos < n_.size() && n_[pos] ? &*n_[pos] : nullptr; }

 private:
  std::vector<std::optional<std::string>> n_;
};

// Message texts of a subsystem, per language position and message number (resource lock).
class MessageCache {
 public:
  const std::string* find(uint32_t lang, uint32_t num) const;
  // Kept only for numbers and positions a cache can hold (a client's number never sizes it).
  std::string put(uint32_t lang, uint32_t num, std::string text);

 private:
  std::vector<std::vector<std::optional<std::string>>> c_ = std::vector<std::vector<std::optional<std::string>>>(8);
};

}  // namespace ledger
