// The subsystem's field table, the language index and the message cache.
#include "vn/ledger_index.h"

#include <algorithm>


namespace ledger {

// Three tables give out small positions that stay put while in use. Fields are shared by name and
// counted, so a position is freed only at its last removal; languages get a slot that also serves
// as the first key of the message cache. The cache is filled by put and asked by find. None of
// them locks, so callers must keep concurrent use apart.
FieldTable::FieldTable() : f_(8) {
  setField(0, "Time", T_INT64, 0, 0, 0);
  setField(1, "Subsystem", T_CHAR_PTR, 0, 0, 0);
  setField(2, "SequenceNumber", T_INT64, 0, 0, 0);
  setField(3, "Category", T_UINT32, 0, 0, 0);
  setField(4, "TemplateId", T_UINT32, 0, 0, 0);
}

uint16_t FieldTable::addField(const std::string& name, uint32_t type, uint32_t descId, uint32_t dispId,
                              uint32_t props) {
  int at = findField(name);
  // A known name gains a use only if its whole definition agrees; one differing id is enough to
  // throw, and the count stays as it was.
  if (at >= 0) {
    Field& f = f_[size_t(at)];
    if (f.type != type || f.descId != descId || f.dispId != dispId || f.props != props)
      throw InvFieldDef("addField", __LINE__, __FILE__, name.c_str());
    ++f.uses;
    return uint16_t(at);
  }
  uint32_t pos = count_;
  // The lowest freed position is reused before the table grows, since other objects hold positions
  // and entries cannot be moved together.
  for (uint32_t i = 0; i < count_; ++i)
    if (!f_[i].name) {
      pos = i;
      break;
    }
  if (pos >= 0xffff) throw InvFieldDef("addField", __LINE__, __FILE__, name.c_str());
  if (pos == count_) {
    if (count_ == f_.size()) f_.resize(f_.size() * 2);
    ++count_;
  }
  f_[pos] = Field{name, type, 1, descId, dispId, props};
  return uint16_t(pos);
}

int FieldTable::findField(const std::string& name) const {
  for (uint32_t i = 0; i < count_; ++i)
    if (f_[i].name && *f_[i].name == name) return int(i);
  return -1;
}

void FieldTable::setField(uint32_t pos, const std::string& name, uint32_t type, uint32_t descId, uint32_t dispId,
                          uint32_t props) {
  if (pos >= f_.size()) f_.resize(size_t(pos) + 8);
  if (f_[pos].name) return;
  f_[pos] = Field{name, type, 1, descId, dispId, props};
  if (pos >= count_) count_ = pos + 1;
}

void FieldTable::removeField(uint32_t pos) {
  if (pos >= count_ || !f_[pos].name) return;
  // A field shared by two templates has two uses: the first removal leaves it, the second empties
  // the slot.
  if (--f_[pos].uses == 0) f_[pos] = Field{};
}

uint32_t LangIndex::getLangIndex(const std::string& name) {
  std::optional<uint32_t> freePos;
  for (uint32_t i = 0; i < n_.size(); ++i) {
    // The search runs on past a free slot, because the name may still stand in a later one.
    if (!n_[i]) freePos = i;
    else if (*n_[i] == name) return i;
  }
  uint32_t pos;
  if (freePos) {
    pos = *freePos;
  } else {
    pos = uint32_t(n_.size());
    n_.resize(n_.size() * 2);
  }
  n_[pos] = name;
  return pos;
}

const std::string* MessageCache::find(uint32_t lang, uint32_t num) const {
  if (lang >= c_.size() || num >= c_[lang].size() || !c_[lang][num]) return nullptr;
  return &*c_[lang][num];
}

std::string MessageCache::put(uint32_t lang, uint32_t num, std::string text) {
  if (lang > 4096 || num > 0xffff) return text;
  // Growth at least doubles, or reaches eight past the index: with 4 rows, index 20 gives 28.
  if (lang >= c_.size()) c_.resize(std::max<size_t>(c_.size() * 2, size_t(lang) + 8));
  auto& row = c_[lang];
  if (num >= row.size()) row.resize(std::max<size_t>(row.size() * 2, size_t(num) + 8));
  row[num] = text;
  return text;
}

}  // namespace ledger
