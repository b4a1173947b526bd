/*
 * Decides whether a selection string has one of eight fixed forms and, if so, extracts its program
 * and filter strings. The constructor compiles the eight patterns once; recognise then compiles
 * each selection with the same name callback, which records the names used as a bit mask. The mask
 * picks the one candidate pattern, the expression library compares the structure, and probes fetch
 * the strings. The output strings are meaningful only with SERVED, and call and rc only with
 * FAILED.
 */
#include "matchset.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace machrm {
namespace {

// Bit 1 << id is set for each name met, so one Ctx serves one compilation only.
struct Ctx {
  uint32_t mask = 0;
};

// The names a match-set selection may use, each once: ProgramName, Filter, Variety, NodeIDs.
int validate2(void* ctx, const char* name, uint32_t, int32_t parent, cu_expr_name_t* answer) {
  static const struct {
    const char* name;
    int32_t id, type;
  } ids[] = {{"ProgramName", 4, VN_CHAR_PTR}, {"Filter", 5, VN_CHAR_PTR}, {"Variety", 2, VN_UINT32},
             {"NodeIDs", 3, VN_UINT64_ARRAY}};
  Ctx* c = static_cast<Ctx*>(ctx);
  if (parent != -1 || !name) return -1;
  for (auto& i : ids) {
    if (strcmp(name, i.name) != 0) continue;
    if (c->mask & (1u << i.id)) return -1;
    c->mask |= 1u << i.id;
    answer->id = i.id;
    answer->data_type = i.type;
    return 0;
  }
  return -1;
}

// Masks add up the ids' bits, and no two are equal: Variety 0x4, NodeIDs 0x8, ProgramName 0x10,
// Filter 0x20, so 0x38 is NodeIDs, ProgramName and Filter.
const struct {
  uint32_t mask;
  const char* text;
} Patterns[8] = {
    {0x10, "ProgramName == \" \""},
    {0x30, "ProgramName == \" \" && Filter == \" \""},
    {0x18, "(NodeIDs |< {1}) && (ProgramName == \" \")"},
    {0x38, "(NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
    {0x14, "(Variety |< {1}) && (ProgramName == \" \")"},
    {0x34, "(Variety |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
    {0x1c, "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \")"},
    {0x3c, "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
};

// The one non-empty string a probe result holds; false when it is not usable.
bool probeString(const cu_expr_probe_t* p, std::string& out) {
  if (!p || p->ep_polarity != 0 || p->ep_data_type != 19 || p->ep_value_count != 1) return false;
  // The value area starts 16 bytes in and opens with an offset counted from the area itself:
  // offset 8 means the text begins at byte 24.
  const char* area = reinterpret_cast<const char*>(p) + 16;
  uint32_t off;
  memcpy(&off, area, sizeof off);
  out = area + off;
  return !out.empty();
}

}  // namespace

MatchSetShapes::MatchSetShapes() {
  for (int i = 0; i < 8; ++i) {
    Ctx c;
    pats_[i] = {Patterns[i].mask, nullptr};
    if (cu_comp_expr_1(Patterns[i].text, 8, validate2, &c, &pats_[i].expr) != 0 || c.mask != Patterns[i].mask) {
      // The destructor does not run when a constructor throws, so the expressions are freed here,
      // including the current one, which may have compiled with the wrong mask.
      for (int k = 0; k <= i; ++k) cu_free_expr_1(pats_[k].expr);
      throw std::runtime_error(std::string("match-set pattern does not compile: ") + Patterns[i].text);
    }
  }
}

MatchSetShapes::~MatchSetShapes() {
  for (auto& p : pats_) cu_free_expr_1(p.expr);
}

MatchSetShapes::Result MatchSetShapes::recognise(const char* selection, std::string& program, std::string& filter,
                                                 const char** call, int* rc) const {
  if (!selection || !*selection) return NOT_SERVED;
  Ctx c;
  cu_expr_t* sel = nullptr;
  if (cu_comp_expr_1(selection, 8, validate2, &c, &sel) != 0) return NOT_SERVED;
  Result res = NOT_SERVED;
  for (const Pattern& p : pats_) {
    if (p.mask != c.mask) continue;
    int same = 0;
    if (int r = cu_same_expr_1(sel, p.expr, 0, &same)) {
      *call = "cu_same_expr";
      *rc = r;
      res = FAILED;
      break;
    }
    if (!same) continue;
    // Selections without Filter skip its probe, so text left from an earlier call must go.
    filter.clear();
    bool usable = true;
    for (int32_t id : {5, 4}) {
      if (id == 5 && !(c.mask & 0x20)) continue;
      cu_expr_probe_t* out = nullptr;
      if (int r = cu_probe_expr_1(sel, 8, id, &out)) {
        *call = "cu_probe_expr";
        *rc = r;
        res = FAILED;
        usable = false;
        break;
      }
      usable = probeString(out, id == 5 ? filter : program);
      free(out);
      if (!usable) break;
    }
    if (res != FAILED && usable) res = SERVED;
    break;
  }
  cu_free_expr_1(sel);
  return res;
}

std::string matchSetName(const std::string& program, const std::string& filter) {
  std::string n = "ProgramName == '" + program + "'";
  if (!filter.empty()) n += " && Filter == '" + filter + "'";
  return n;
}

}  // namespace machrm
