// Components, levels and maps, and the C entry points of the trace library.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tr_internal.h"
#include "vn/tr_format.h"

namespace vn::tr::detail {
namespace {

constexpr const char* kCatalog = "vn_tr.cat";
constexpr int kMsgSet = 1;
// With its terminating zero a name of this length just fills the 64 bytes of
// tr_cat_info_t::category_name.
constexpr size_t kMaxName = 63;
constexpr size_t kMaxKept = 256;  // remembered setting and map items

// Messages of the library (set 1); message n belongs to the TR_E* code below it.
int fail(int code, const char* a = "", const char* b = "") {
  switch (code) {
    case TR_ESPEC:
      return cu_set_error_1(code, nullptr, kCatalog, kMsgSet, 1,
                            "2625-001 The trace setting \"%1$s\" is not valid.\n", a);
    case TR_ENOCOMP:
      return cu_set_error_1(code, nullptr, kCatalog, kMsgSet, 2,
                            "2625-002 The trace component \"%1$s\" is not registered.\n", a);
    case TR_ENOCAT:
      return cu_set_error_1(code, nullptr, kCatalog, kMsgSet, 3,
                            "2625-003 The trace component \"%1$s\" has no category \"%2$s\".\n",
                            a, b);
    case TR_EFILE:
      return cu_set_error_1(code, nullptr, kCatalog, kMsgSet, 4,
                            "2625-004 The trace file \"%1$s\" cannot be opened: %2$s.\n", a, b);
    case TR_EBUSY:
      return cu_set_error_1(code, nullptr, kCatalog, kMsgSet, 5,
                            "2625-005 The trace file \"%1$s\" is in use by another process.\n", a);
    case TR_ESIZE:
      return cu_set_error_1(code, nullptr, kCatalog, kMsgSet, 6,
                            "2625-006 The trace file size %1$s is outside %2$d to %3$d bytes.\n",
                            a, int(TR_MIN_FILE_SIZE), int(TR_MAX_FILE_SIZE));
    case TR_ENOMEM:
      return cu_set_error_1(code, nullptr, kCatalog, kMsgSet, 7,
                            "2625-007 The trace library cannot allocate memory.\n");
    case TR_ELIMIT:
      return cu_set_error_1(code, nullptr, kCatalog, kMsgSet, 9,
                            "2625-009 The trace library holds no more %1$s.\n", a);
    // Any code without a case of its own is reported as TR_EINVAL, with a as the argument's
    // position and b as the function's name.
    default:
      return cu_set_error_1(TR_EINVAL, nullptr, kCatalog, kMsgSet, 8,
                            "2625-008 The argument %1$s of %2$s is missing or not valid.\n", a, b);
  }
}

// The library's copy of one table row. The name is copied, so the caller's table need not outlive
// the registration; both levels are already cut to a byte.
struct Cat {
  uint32_t id;
  std::string name;
  uint8_t def;
  uint8_t min;
};

// One registry slot. Record calls read key, id and files without a lock; the other members are
// used under g_mu. Both arrays pointed to belong to the caller and must stay valid until the
// component is unregistered or registered again with others.
struct Comp {
  std::atomic<uint32_t> key{0};  // the 4 characters; 0 while the slot is free or unregistered
  char id[4] = {0, 0, 0, 0};
  unsigned char* levels = nullptr;
  tr_file_t* files_out = nullptr;
  std::vector<Cat> cats;
  std::atomic<tr_file_t> files[TR_MAX_CATEGORIES] = {};
};

// A remembered setting item; also a map item (file >= 0, no level).
struct SpecItem {
  std::string comp;  // 4 characters or "*"
  std::string cat;   // a name or "*"
  bool has_level = false;
  uint8_t level = 0;
  // Level items keep -1, so keep() can compare the file number of both kinds of item.
  int file = -1;
};

// A fixed array, so a slot number stays good without a lock. Slots are not handed to another id:
// an unregistered one keeps its id and waits for that component to return.
Comp g_comps[TR_MAX_COMPONENTS];
std::atomic<int> g_ncomps{0};
std::mutex g_mu;  // registration, levels and maps
std::vector<SpecItem> g_levels_kept;
std::vector<SpecItem> g_maps_kept;

// The four characters as one word in host order, so a lookup is a single integer compare. For an
// id that passed valid_id the result is not 0, the value that marks a free slot.
uint32_t key_of(const char* id) {
  uint32_t k;
  std::memcpy(&k, id, 4);
  return k;
}

bool valid_id(const char* id) {
  // The bound of 5 is enough to tell four characters from a longer id without reading further.
  if (!id || strnlen(id, 5) != 4) return false;
  for (int i = 0; i < 4; ++i)
    if (id[i] == ':' || id[i] == ',' || id[i] == '=' || id[i] == '*' ||
        static_cast<unsigned char>(id[i]) <= ' ')
      return false;
  return true;
}

// Needs g_mu. The key test skips unregistered slots, which still hold their id.
int find_locked(std::string_view id) {
  for (int i = 0; i < g_ncomps.load(); ++i)
    if (g_comps[i].key.load() && std::string_view(g_comps[i].id, 4) == id) return i;
  return -1;
}

bool matches(const SpecItem& it, const Comp& c) {
  return it.comp == "*" || it.comp == std::string_view(c.id, 4);
}

// Raises the level to the category's minimum: "=0" on a category with minimum 1 stores 1. The
// atomic store pairs with the load in tr_level, which trace points do without a lock.
void set_level(Comp& c, const Cat& cat, uint8_t lv) {
  if (lv < cat.min) lv = cat.min;
  __atomic_store_n(&c.levels[cat.id], lv, __ATOMIC_RELAXED);
}

void apply_level(Comp& c, const SpecItem& it) {
  for (const Cat& cat : c.cats)
    if (it.cat == "*" || it.cat == cat.name) set_level(c, cat, it.has_level ? it.level : cat.def);
}

// Builds each category's file set anew from all remembered maps, so it can be repeated at will. A
// category mapped to files 3 and 5 gets 0x28; one that no map names gets 0, the process's trace
// file. Needs g_mu.
void recompute_files(Comp& c) {
  for (const Cat& cat : c.cats) {
    tr_file_t m = 0;
    for (const SpecItem& it : g_maps_kept)
      if (matches(it, c) && (it.cat == "*" || it.cat == cat.name)) m |= tr_file_t(1) << it.file;
    c.files[cat.id].store(m, std::memory_order_relaxed);
    if (c.files_out) c.files_out[cat.id] = m;
  }
}

// An item with the same component, category and file is removed and the new one goes to the end,
// so the list stays in the order of setting and a replay lets the latest win. A full list gives up
// its oldest item.
void keep(std::vector<SpecItem>& kept, const SpecItem& it) {
  for (auto i = kept.begin(); i != kept.end(); ++i)
    if (i->comp == it.comp && i->cat == it.cat && i->file == it.file) {
      kept.erase(i);
      break;
    }
  if (kept.size() >= kMaxKept) kept.erase(kept.begin());
  kept.push_back(it);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Blanks inside a name are allowed, and so is '*'; the three separators and control characters are
// not, since parse() could not tell them from the setting's own syntax.
bool name_ok(std::string_view n) {
  if (n.empty() || n.size() > kMaxName) return false;
  for (char ch : n)
    if (ch == ':' || ch == ',' || ch == '=' || static_cast<unsigned char>(ch) < ' ') return false;
  return true;
}

// Reads "comp:cat[=level],..." (levels allowed or not). Checks every item against the
// registered components. Returns 0 or a TR_E* code (error record set).
int parse(const char* spec, bool levels, std::vector<SpecItem>& out) {
  // Needs g_mu, because items are checked against the registry. Here, levels also selects which
  // entry point the message names.
  if (!spec) return fail(TR_EINVAL, "1", levels ? "tr_set_trace_levels_1" : "tr_set_file_map_1");
  std::string_view s(spec, strnlen(spec, 8192));
  // A view of 8192 characters means the text was at least that long, so the longest accepted
  // setting has 8191.
  if (s.size() == 8192 || trim(s).empty()) return fail(TR_ESPEC, spec);
  while (true) {
    // Without a comma, substr takes all that is left and the loop ends after this term. A trailing
    // comma leaves an empty term, which has no colon and is refused.
    size_t comma = s.find(',');
    std::string_view term = trim(s.substr(0, comma));
    size_t colon = term.find(':');
    if (colon == std::string_view::npos) return fail(TR_ESPEC, spec);
    SpecItem it;
    std::string_view comp = trim(term.substr(0, colon));
    std::string_view rest = term.substr(colon + 1);
    // For "_CCI: Info = 3" the component is "_CCI", the rest " Info = 3", the category "Info" and
    // the number "3": blanks around each part are dropped.
    size_t eq = rest.find('=');
    std::string_view cat = trim(rest.substr(0, eq));
    if (!(comp == "*" || (comp.size() == 4 && name_ok(comp) && comp.find('*') == comp.npos)))
      return fail(TR_ESPEC, spec);
    if (!(cat == "*" || name_ok(cat))) return fail(TR_ESPEC, spec);
    if (eq != std::string_view::npos) {
      if (!levels) return fail(TR_ESPEC, spec);
      std::string_view num = trim(rest.substr(eq + 1));
      // Nine digits at most keep v within 999999999, so the sum below cannot overflow 32 bits.
      if (num.empty() || num.size() > 9) return fail(TR_ESPEC, spec);
      unsigned v = 0;
      for (char ch : num) {
        if (ch < '0' || ch > '9') return fail(TR_ESPEC, spec);
        v = v * 10 + unsigned(ch - '0');
      }
      it.has_level = true;
      // Levels are stored in one byte, so "=300" becomes 255 rather than wrapping to 44.
      it.level = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
    it.comp.assign(comp);
    it.cat.assign(cat);
    // Only an item that names both a component and a category can be checked. "*:Foo" passes even
    // if no component has Foo, and an unregistered component passes because its item is kept for
    // later.
    if (it.comp != "*" && it.cat != "*") {
      int c = find_locked(it.comp);
      if (c >= 0) {
        bool found = false;
        for (const Cat& k : g_comps[c].cats) found |= k.name == it.cat;
        if (!found) return fail(TR_ENOCAT, it.comp.c_str(), it.cat.c_str());
      }
    }
    // Items are only collected here. The callers apply them after parse() has returned 0, which is
    // what makes a setting take effect whole or not at all.
    out.push_back(std::move(it));
    if (out.size() > kMaxKept) return fail(TR_ELIMIT, "setting items");
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return TR_OK;
}

int do_register(const char* id, unsigned char* levels, const tr_category_description_t* cats,
                int ncats, tr_file_t* files) {
  const char* fn = files ? "tr_ms_register_component_1" : "tr_register_component_1";
  if (!valid_id(id)) return fail(TR_EINVAL, "1", fn);
  if (!levels) return fail(TR_EINVAL, "2", fn);
  if (!cats || ncats <= 0) return fail(TR_EINVAL, ncats <= 0 ? "4" : "3", fn);
  if (ncats > TR_MAX_CATEGORIES) return fail(TR_ELIMIT, "categories");
  // The whole table is checked and copied before the registry is touched, so a bad row leaves an
  // earlier registration as it was.
  std::vector<Cat> table;
  for (int i = 0; i < ncats; ++i) {
    const auto& d = cats[i];
    if (d.category_id >= TR_MAX_CATEGORIES || !d.category_name || !name_ok(d.category_name))
      return fail(TR_EINVAL, "3", fn);
    auto clamp = [](uint32_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); };
    table.push_back({d.category_id, d.category_name, clamp(d.default_level_of_detail),
                     clamp(d.minimum_level_of_detail)});
  }
  // Stays ahead of the lock: g_mu is not recursive, so start-up work that entered a call such as
  // tr_set_trace_levels_1 with it held would deadlock.
  start_once();
  std::lock_guard<std::mutex> g(g_mu);
  int slot = -1;
  // Compares ids rather than keys, so a component that was unregistered finds its old slot again;
  // find_locked would miss it.
  for (int i = 0; i < g_ncomps.load(); ++i)
    if (std::memcmp(g_comps[i].id, id, 4) == 0) slot = i;
  // False for a component that comes back after being unregistered: it starts from its defaults
  // and the remembered items, like a new one.
  bool again = slot >= 0 && g_comps[slot].key.load() != 0;
  if (slot < 0) {
    if (g_ncomps.load() >= TR_MAX_COMPONENTS) return fail(TR_ELIMIT, "components");
    slot = g_ncomps.load();
  }
  Comp& c = g_comps[slot];
  // Registering again keeps the levels in force (a daemon may register twice, setting levels
  // in between); a new component starts from its defaults and the remembered items.
  std::vector<std::pair<std::string, uint8_t>> old;
  // Levels are read from the old array before c.levels is replaced, so that array must still exist
  // at this point. They are saved by name because the new table may give a category another index.
  if (again)
    for (const Cat& k : c.cats) old.emplace_back(k.name, c.levels[k.id]);
  // With the key at 0, slot_of no longer finds the component, so record calls that look it up
  // during the exchange get TR_ENOCOMP.
  c.key.store(0);
  std::memcpy(c.id, id, 4);
  c.levels = levels;
  c.files_out = files;
  c.cats = std::move(table);
  // Every category gets its default first; one that is new in the table, or that no remembered
  // item names, stays at it.
  for (const Cat& k : c.cats) set_level(c, k, k.def);
  if (again) {
    // Restoring through set_level holds old levels to the new table's minimum: an old 0 becomes 2
    // if the minimum is now 2.
    for (const Cat& k : c.cats)
      for (auto& [name, lv] : old)
        if (name == k.name) set_level(c, k, lv);
  } else {
    // Replayed in the order of setting, so a later "_CCI:Info=3" overrides an earlier "*:*=1".
    for (const SpecItem& it : g_levels_kept)
      if (matches(it, c)) apply_level(c, it);
  }
  recompute_files(c);
  // Stored after the other members, since a non-zero key is what lets lookups find the slot.
  c.key.store(key_of(id));
  // A new slot is counted only once it is filled; the acquire load in slot_of pairs with this
  // store, so a reader that sees the new count sees the slot's contents too.
  if (slot == g_ncomps.load()) g_ncomps.store(slot + 1);
  return TR_OK;
}

// Grants at most what is left and takes it off: n = 10 with a budget of 4 gives 4 and leaves 0, so
// the unsigned budget cannot wrap.
uint32_t capped(uint32_t n, uint32_t& budget) {
  uint32_t k = n < budget ? n : budget;
  budget -= k;
  return k;
}

}  // namespace

// g_mu is local to this source; code elsewhere holds the registry through this pair.
void registry_lock() { g_mu.lock(); }
void registry_unlock() { g_mu.unlock(); }

int slot_of(const char* id) {
  // The tests run left to right and stop at the first zero, so a short id is not read past its
  // end. No lock is taken, as this runs for each record.
  if (!id || !id[0] || !id[1] || !id[2] || !id[3] || id[4]) return -1;  // 4 characters
  uint32_t k = key_of(id);
  int n = g_ncomps.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i)
    if (g_comps[i].key.load(std::memory_order_relaxed) == k) return i;
  return -1;
}

// Four characters without a terminating zero. The slot must come from a successful slot_of, not be
// its -1.
const char* comp_id(int slot) { return g_comps[slot].id; }

tr_file_t comp_files(int slot, unsigned cat) {
  return cat < TR_MAX_CATEGORIES ? g_comps[slot].files[cat].load(std::memory_order_relaxed) : 0;
}

namespace {
// One or two values have their own record types; other counts carry the count. The payload
// is laid out in place (host order, as the file is): value records are the common kind.
template <typename T>
uint32_t pack_values(uint8_t* out, uint32_t id, const T* v, uint32_t n, uint16_t* type) {
  // Needs room for 8 + sizeof(T) * n bytes in out. Three 32-bit values give id, count and values,
  // 4 + 4 + 12 = 20 bytes; two 64-bit values give 4 + 16 = 20 with no count. A count of 0 takes
  // the counted form and is 8 bytes long.
  constexpr bool wide = sizeof(T) == 8;
  std::memcpy(out, &id, 4);
  uint32_t len = 4;
  if (n == 1 || n == 2) {
    *type = wide ? (n == 1 ? kTypeValue64 : kTypeValues64x2) : (n == 1 ? kTypeValue32 : kTypeValues32x2);
  } else {
    *type = wide ? kTypeValues64 : kTypeValues32;
    std::memcpy(out + 4, &n, 4);
    len = 8;
  }
  // Copied as bytes because 64-bit values need not fall on an 8-byte boundary here.
  std::memcpy(out + len, v, sizeof(T) * n);
  return len + static_cast<uint32_t>(sizeof(T)) * n;
}

// Room for the id, the count and TR_MAX_ITEMS values of 8 bytes.
constexpr size_t kValuesRoom = 8 + 8 * TR_MAX_ITEMS;

template <typename T>
void build_values(Writer& w, uint32_t id, const T* v, uint32_t n, uint16_t* type) {
  // Unlike values(), which refuses a count above TR_MAX_ITEMS, this path keeps the first 256
  // values; that bound is what makes the buffer large enough.
  uint8_t buf[kValuesRoom];
  w.bytes(buf, pack_values(buf, id, v, n < TR_MAX_ITEMS ? n : TR_MAX_ITEMS, type));
}
}  // namespace

void build_values32(Writer& w, uint32_t id, const uint32_t* v, uint32_t n, uint16_t* type) {
  build_values(w, id, v, n, type);
}

void build_values64(Writer& w, uint32_t id, const uint64_t* v, uint32_t n, uint16_t* type) {
  build_values(w, id, v, n, type);
}

// Items beyond the payload budget are cut short, so a big dump still leaves its head.
void build_data(Writer& w, uint32_t id, const Item* items, uint32_t n) {
  w.u32(id).u32(n);
  // The id, the count and every item's length word are taken off first, so late items still get
  // their length, if only 0. The subtraction is unsigned: 8 + 4 * n must not exceed kMaxPayload.
  uint32_t budget = kMaxPayload - 8 - 4 * n;
  for (uint32_t i = 0; i < n; ++i) {
    // An item with a null address is recorded with length 0, so the count still matches the items.
    uint32_t k = items[i].p ? capped(items[i].n, budget) : 0;
    w.u32(k);
    if (k) w.bytes(items[i].p, k);
    w.align(4);
    // Padding uses budget too: 5 bytes need 3 more, 8 need none. The subtraction stops at 0 so
    // that the budget does not wrap.
    uint32_t pad = (4 - k % 4) % 4;
    budget -= pad < budget ? pad : budget;
  }
}

void build_strings(Writer& w, uint32_t id, const char* const* texts, uint32_t n) {
  w.u32(id).u32(n);
  // The total is known only after the loop, so a 0 holds its place and is overwritten at the end.
  // For "ab" and a null text it is 3 + 1 = 4, terminators included.
  size_t total_at = w.size();
  w.u32(0);
  // Twelve bytes for id, count and total, and one terminator per text, are set aside, so a text
  // cut to nothing still has its zero.
  uint32_t budget = kMaxPayload - 12 - n;
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const char* t = texts[i] ? texts[i] : "";
    uint32_t k = capped(static_cast<uint32_t>(strnlen(t, kMaxPayload)), budget);
    w.bytes(t, k).u8(0);
    total += k + 1;
  }
  w.put_u32_at(total_at, total);
}

void build_text(Writer& w, const char* text) {
  const char* t = text ? text : "";
  // One byte is held back for the terminator, so the longest text just fills the payload.
  w.bytes(t, strnlen(t, kMaxPayload - 1)).u8(0);
}

// Texts follow the fixed part and the arguments; each is referred to by its offset from the
// start of the record.
void build_error(Writer& w, uint32_t id, const char* function, uint32_t line, const char* file,
                 const cu_error_t* err) {
  // A missing error is recorded as an all-zero one, which keeps the record's layout the same.
  cu_error_t none{};
  if (!err) err = &none;
  uint32_t nargs = err->cu_args ? err->cu_arg_cnt : 0;
  if (nargs > CU_ERROR_MAX_ARGS) nargs = CU_ERROR_MAX_ARGS;
  std::vector<std::string_view> texts;
  // Offsets count from the start of the record, not of the payload, which begins at 28. With two
  // arguments the first text is at 72 + 24 = 96; if that is "main", the next is at 101, as texts
  // are not aligned.
  uint32_t next = kErrArgs + kErrArgSize * nargs;
  // Reserves a place and queues the text for the loop at the end, so the order of these calls is
  // the order of the bytes. Only views are queued: the caller's texts must stay unchanged until
  // the record is built. Each is cut at 4096 characters.
  auto text_off = [&](const char* t) -> uint32_t {
    // Offset 0 marks an absent text. Function, file and text arguments are passed as "" when null,
    // so they get a real offset.
    if (!t) return 0;
    uint32_t off = next;
    std::string_view v(t, strnlen(t, 4096));
    texts.push_back(v);
    next += static_cast<uint32_t>(v.size()) + 1;
    return off;
  };
  uint32_t o_fn = text_off(function ? function : "");
  uint32_t o_file = text_off(file ? file : "");
  uint32_t o_ffdc = text_off(err->cu_ffdc_id);
  uint32_t o_cat = text_off(err->cu_msg_cat);
  uint32_t o_def = text_off(err->cu_msg_default);
  std::vector<uint32_t> arg_offs(nargs, 0);
  for (uint32_t i = 0; i < nargs; ++i)
    if (err->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
      arg_offs[i] = text_off(err->cu_args[i].cu_arg_value.cu_arg_char_str
                                 ? err->cu_args[i].cu_arg_value.cu_arg_char_str : "");
  // The order of these words is fixed by the kErr* offsets, from the id at 28 to the argument
  // count at 68; a word added or moved here shifts what a reader finds.
  w.u32(id).u32(static_cast<uint32_t>(err->cu_error_id)).u32(line);
  w.u32(o_fn).u32(o_file).u32(o_ffdc);
  w.u32(static_cast<uint32_t>(err->cu_msg_set)).u32(static_cast<uint32_t>(err->cu_msg_num));
  w.u32(o_cat).u32(o_def).u32(nargs);
  for (uint32_t i = 0; i < nargs; ++i) {
    const cu_error_arg_t& a = err->cu_args[i];
    w.u32(static_cast<uint32_t>(a.cu_arg_type));
    uint64_t v = 0;
    switch (a.cu_arg_type) {
      // Widened through int64_t so that the sign is kept: -1 fills all 8 bytes with ones.
      case CU_ERROR_ARG_INT: v = static_cast<uint64_t>(int64_t(a.cu_arg_value.cu_arg_int)); break;
      case CU_ERROR_ARG_LONG: v = static_cast<uint64_t>(a.cu_arg_value.cu_arg_long); break;
      case CU_ERROR_ARG_LONG_LONG: v = static_cast<uint64_t>(a.cu_arg_value.cu_arg_long_long); break;
      case CU_ERROR_ARG_DOUBLE: std::memcpy(&v, &a.cu_arg_value.cu_arg_double, 8); break;
      case CU_ERROR_ARG_CHAR_STR: v = arg_offs[i]; break;
      case CU_ERROR_ARG_VOID_PTR: v = reinterpret_cast<uintptr_t>(a.cu_arg_value.cu_arg_void_ptr); break;
      // An argument of another type keeps its type word and gets the value 0, so each entry stays
      // 12 bytes long.
      default: break;
    }
    w.u64(v);
  }
  for (auto t : texts) w.bytes(t.data(), t.size()).u8(0);
}

}  // namespace vn::tr::detail

using namespace vn::tr;
using namespace vn::tr::detail;

namespace {

// An unknown component gives a plain code and no error record, as a record call must leave the
// thread's error alone.
int record(const char* comp, tr_file_t files, uint16_t type, const uint8_t* payload, uint32_t n) {
  int slot = slot_of(comp);
  if (slot < 0) return TR_ENOCOMP;
  return emit(comp_id(slot), files, type, payload, n);
}

int record(const char* comp, tr_file_t files, uint16_t type, const vn::Writer& w) {
  return record(comp, files, type, w.data().data(), static_cast<uint32_t>(w.size()));
}

// Value records without the scratch writer.
template <typename T>
int values(const char* comp, tr_file_t files, uint32_t id, uint32_t count, va_list ap) {
  if (count > TR_MAX_ITEMS) return TR_ELIMIT;
  T v[TR_MAX_ITEMS];
  for (uint32_t i = 0; i < count; ++i) {
    // The type read must be the type passed: a 64-bit record given a plain int constant is
    // undefined behaviour, so callers cast to uint64_t.
    if constexpr (sizeof(T) == 8) {
      v[i] = va_arg(ap, uint64_t);
    } else {
      v[i] = va_arg(ap, unsigned int);
    }
  }
  uint8_t buf[kValuesRoom];
  uint16_t type;
  uint32_t n = pack_values(buf, id, v, count, &type);
  return record(comp, files, type, buf, n);
}

// The usual value record, a few 32-bit values, on a buffer of its size.
constexpr uint32_t kFewValues = 6;
// Each value goes straight to its place: a copy through an array of values would load
// two values at once just after their stores, which waits for the stores to drain.
int few_values(const char* comp, uint32_t id, uint32_t count, va_list ap) {
  // Holds 8 + 24 = 32 bytes, so the caller must have checked count <= kFewValues. The layout has
  // to stay the same as in pack_values.
  uint8_t buf[8 + 4 * kFewValues];
  std::memcpy(buf, &id, 4);
  uint32_t n = 4;
  uint16_t type = count == 1 ? kTypeValue32 : kTypeValues32x2;
  // A count of 0 comes here as well and is written as a counted record without values.
  if (count != 1 && count != 2) {
    type = kTypeValues32;
    std::memcpy(buf + 4, &count, 4);
    n = 8;
  }
  for (uint32_t i = 0; i < count; ++i, n += 4) {
    const uint32_t v = va_arg(ap, unsigned int);
    std::memcpy(buf + n, &v, 4);
  }
  return record(comp, 0, type, buf, n);
}

int size_arg(uint32_t bytes) {
  if (bytes < TR_MIN_FILE_SIZE || bytes > TR_MAX_FILE_SIZE) {
    return fail(TR_ESIZE, std::to_string(bytes).c_str());
  }
  return TR_OK;
}

// Reads errno, so it has to follow the failed call before anything else can change it. Every code
// other than TR_EBUSY is reported as TR_EFILE.
int file_error(int rc, const std::string& path) {
  if (rc == TR_EBUSY) return fail(TR_EBUSY, path.c_str());
  return fail(TR_EFILE, path.c_str(), std::strerror(errno));
}

bool path_ok(const char* p) { return p && *p && strnlen(p, 4096) < 4096; }

}  // namespace

extern "C" {

int tr_register_component_1(const char* id, unsigned char* levels,
                            const tr_category_description_t* cats, int ncats) {
  return do_register(id, levels, cats, ncats, nullptr);
}

int tr_ms_register_component_1(const char* id, unsigned char* levels,
                               const tr_category_description_t* cats, int ncats,
                               tr_file_t* files) {
  // Refused here because do_register takes a null files pointer to mean the plain form.
  if (!files) return fail(TR_EINVAL, "5", "tr_ms_register_component_1");
  return do_register(id, levels, cats, ncats, files);
}

int tr_unregister_component_1(const char* id) {
  std::lock_guard<std::mutex> g(g_mu);
  int c = valid_id(id) ? find_locked(std::string_view(id, 4)) : -1;
  if (c < 0) return fail(TR_ENOCOMP, id ? id : "");
  // Only the key and the caller's pointers are cleared. The id and the slot remain, so the slot
  // count does not shrink, and remembered settings stay for a later registration.
  g_comps[c].key.store(0);
  g_comps[c].levels = nullptr;
  g_comps[c].files_out = nullptr;
  return TR_OK;
}

int tr_set_filename_1(const char* path) {
  if (!path_ok(path)) return fail(TR_EINVAL, "1", "tr_set_filename_1");
  int rc = set_file_path(0, path);
  return rc ? file_error(rc, path) : TR_OK;
}

int tr_set_size_1(uint32_t bytes) {
  if (int rc = size_arg(bytes)) return rc;
  return set_file_size(0, bytes);
}

int tr_get_filename_1(char* buf, size_t len) {
  std::string p = file_path(0);
  // A buffer of exactly the name's length plus 1 is enough; on failure buf is left untouched.
  if (!buf || p.empty() || p.size() + 1 > len) return TR_EINVAL;
  std::memcpy(buf, p.c_str(), p.size() + 1);
  return TR_OK;
}

int tr_get_size_1(uint32_t* bytes) {
  if (!bytes) return fail(TR_EINVAL, "1", "tr_get_size_1");
  *bytes = file_size(0);
  return TR_OK;
}

int tr_set_file_size_1(const char* path, uint32_t bytes) {
  if (!path_ok(path)) return fail(TR_EINVAL, "1", "tr_set_file_size_1");
  if (int rc = size_arg(bytes)) return rc;
  int slot = file_slot(path, true);
  if (slot < 0) return fail(TR_ELIMIT, "trace files");
  return set_file_size(slot, bytes);
}

int tr_set_file_map_1(const char* path, const char* spec) {
  if (!path_ok(path)) return fail(TR_EINVAL, "1", "tr_set_file_map_1");
  // Held from the check to the last recompute, so no component can register or change its table in
  // between.
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<SpecItem> items;
  // The setting is read before a file slot is asked for, so a bad one neither uses up a slot nor
  // opens a file.
  if (int rc = parse(spec, false, items)) return rc;
  int slot = file_slot(path, true);
  if (slot < 0) return fail(TR_ELIMIT, "trace files");
  // The file is set up before any map is remembered; if that fails, the maps in force stay as they
  // were.
  if (int rc = set_file_path(slot, path)) return file_error(rc, path);
  for (SpecItem& it : items) {
    // Set before keep(), which compares it: the same category mapped to a second file adds an item
    // instead of replacing the first, and the category then has both bits.
    it.file = slot;
    keep(g_maps_kept, it);
  }
  for (int i = 0; i < g_ncomps.load(); ++i)
    if (g_comps[i].key.load()) recompute_files(g_comps[i]);
  return TR_OK;
}

int tr_set_trace_levels_1(const char* spec) {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<SpecItem> items;
  if (int rc = parse(spec, true, items)) return rc;
  // Items apply from left to right, so "*:*=1,_CCI:Info=3" leaves Info of _CCI at 3, while the
  // reverse order would leave it at 1.
  for (const SpecItem& it : items) {
    for (int i = 0; i < g_ncomps.load(); ++i)
      if (g_comps[i].key.load() && matches(it, g_comps[i])) apply_level(g_comps[i], it);
    // Remembered even when it was applied, because a wildcard may also match a component that
    // registers later.
    keep(g_levels_kept, it);
  }
  return TR_OK;
}

int tr_record_id_1(const char* comp, uint32_t id) {
  vn::Writer& w = scratch();
  w.u32(id);
  return record(comp, 0, kTypeId, w);
}

int tr_record_values_32_1(const char* comp, uint32_t id, uint32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  // Both branches build the same bytes for the same values; the first merely uses a smaller
  // buffer.
  int rc = count <= kFewValues ? few_values(comp, id, count, ap) : values<uint32_t>(comp, 0, id, count, ap);
  va_end(ap);
  return rc;
}

int tr_ms_record_values_32_1(const char* comp, tr_file_t files, uint32_t id, uint32_t count,
                             ...) {
  va_list ap;
  va_start(ap, count);
  int rc = values<uint32_t>(comp, files, id, count, ap);
  va_end(ap);
  return rc;
}

int tr_record_values_64_1(const char* comp, uint32_t id, uint32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  int rc = values<uint64_t>(comp, 0, id, count, ap);
  va_end(ap);
  return rc;
}

int tr_record_data_1(const char* comp, uint32_t id, uint32_t count, ...) {
  // Checked before the arguments are read, since items has room for only TR_MAX_ITEMS pairs.
  if (count > TR_MAX_ITEMS) return TR_ELIMIT;
  Item items[TR_MAX_ITEMS];
  va_list ap;
  va_start(ap, count);
  for (uint32_t i = 0; i < count; ++i) {
    items[i].p = va_arg(ap, const void*);
    // Read as unsigned int, so a size_t length must be cast by the caller. Two statements keep
    // address before length.
    items[i].n = va_arg(ap, unsigned int);
  }
  va_end(ap);
  vn::Writer& w = scratch();
  build_data(w, id, items, count);
  return record(comp, 0, kTypeData, w);
}

int tr_record_strings_1(const char* comp, uint32_t id, uint32_t count, ...) {
  if (count > TR_MAX_ITEMS) return TR_ELIMIT;
  const char* t[TR_MAX_ITEMS];
  va_list ap;
  va_start(ap, count);
  for (uint32_t i = 0; i < count; ++i) t[i] = va_arg(ap, const char*);
  va_end(ap);
  vn::Writer& w = scratch();
  build_strings(w, id, t, count);
  return record(comp, 0, kTypeStrings, w);
}

int tr_record_printf_1(const char* comp, const char* fmt, ...) {
  if (!fmt) return TR_EINVAL;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  // Longer output is cut to 4095 characters and still ends in a zero.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  vn::Writer& w = scratch();
  build_text(w, buf);
  return record(comp, 0, kTypeText, w);
}

int tr_record_error_1(const char* comp, uint32_t id, const char* function, uint32_t line,
                      const char* file, const cu_error_t* err) {
  vn::Writer& w = scratch();
  build_error(w, id, function, line, file, err);
  return record(comp, 0, kTypeError, w);
}

int tr_get_current_trace_levels_1(tr_comp_info_t** info, uint32_t* count) {
  if (!info || !count) return fail(TR_EINVAL, info ? "2" : "1", "tr_get_current_trace_levels_1");
  std::lock_guard<std::mutex> g(g_mu);
  uint32_t n = 0;
  for (int i = 0; i < g_ncomps.load(); ++i) n += g_comps[i].key.load() != 0;
  // At least one entry is allocated, so an empty registry yields a pointer that is not null. The
  // zeroed memory also terminates component_id and leaves categories null until filled.
  auto* out = static_cast<tr_comp_info_t*>(std::calloc(n ? n : 1, sizeof(tr_comp_info_t)));
  if (!out) return fail(TR_ENOMEM);
  uint32_t k = 0;
  for (int i = 0; i < g_ncomps.load(); ++i) {
    Comp& c = g_comps[i];
    if (!c.key.load()) continue;
    // Counted before its categories are allocated, so that a failure releases this entry too; its
    // null pointer does no harm to free.
    tr_comp_info_t& o = out[k++];
    std::memcpy(o.component_id, c.id, 4);
    o.categories = static_cast<tr_cat_info_t*>(std::calloc(c.cats.size(), sizeof(tr_cat_info_t)));
    if (!o.categories) {
      tr_release_comp_info_1(out, k);
      return fail(TR_ENOMEM);
    }
    o.category_count = static_cast<uint32_t>(c.cats.size());
    for (size_t j = 0; j < c.cats.size(); ++j) {
      std::snprintf(o.categories[j].category_name, sizeof o.categories[j].category_name, "%s",
                    c.cats[j].name.c_str());
      // Taken from the component's own array, so the report shows what trace points see at that
      // moment.
      o.categories[j].level = tr_level(c.levels, c.cats[j].id);
    }
  }
  *info = out;
  *count = n;
  // The outputs are written only on success; the caller then owns the array and returns it with
  // the same count to tr_release_comp_info_1.
  return TR_OK;
}

int tr_release_comp_info_1(tr_comp_info_t* info, uint32_t count) {
  if (!info) return TR_OK;
  // Each entry owns its category array, so these go before the array of entries that points to
  // them.
  for (uint32_t i = 0; i < count; ++i) std::free(info[i].categories);
  std::free(info);
  return TR_OK;
}

}  // extern "C"
