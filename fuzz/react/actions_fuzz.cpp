// What clients hand the response and association classes, and what commands print: Actions
// values, runEventResponse and setActiveFlags inputs, and command output into the records.
// Every check answers with a message of the catalogue; a value that passes reads back whole;
// only REACTRM_ strings pass as an event's environment; kept output is at most 2048 bytes of
// valid UTF-8 without zero bytes.
#include <cstdint>

#include "fuzz_values.h"

namespace {

bool validUtf8NoZero(const std::string& s) { return s.find('\0') == std::string::npos && react::utf8Clean(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader r(data, size);
  react::Arena a;
  uint8_t what = 0, type = 0;
  if (!r.u8(what) || !r.u8(type)) return 0;
  vn_value_t v{};
  switch (what % 4) {
    case 0: {  // Actions
      if (!fuzzv::value(r, a, VN_SD_PTR_ARRAY, v, 0)) return 0;
      react::ActionCheck k = react::validateActions(v.ptr_array);
      if (k.msg < 0 || k.msg >= react::kMsgCount) __builtin_trap();
      std::vector<react::Action> acts = react::readActions(v.ptr_array);
      if (!k && acts.size() != v.ptr_array->element_count) __builtin_trap();
      uint8_t flags = 0, wday = 0, hour = 0;
      r.u8(flags), r.u8(wday), r.u8(hour);
      struct tm t {};
      t.tm_wday = wday % 7, t.tm_hour = hour % 24;
      for (const react::Action& act : acts) (void)react::actionRuns(act, flags, t);
      break;
    }
    case 1: {  // runEventResponse
      if (!fuzzv::value(r, a, type % 2 ? VN_SD_PTR : int32_t(type % 26), v, 0)) return 0;
      react::RunInput in = react::readRunInput(type % 2 ? v.ptr_sd : nullptr);
      if (in.msg != 0 && in.msg != 72 && in.msg != 73) __builtin_trap();
      for (const std::string& s : in.env)
        if (!react::reactEnvString(s.c_str())) __builtin_trap();
      if (in.msg && !in.env.empty()) __builtin_trap();
      break;
    }
    case 2: {  // setActiveFlags
      if (!fuzzv::value(r, a, VN_SD_PTR, v, 0)) return 0;
      react::FlagsInput in = react::readFlagsInput(v.ptr_sd);
      if (in.msg != 0 && in.msg != 72 && in.msg != 73 && in.msg != 32) __builtin_trap();
      if (in.handles.size() != in.flags.size()) __builtin_trap();
      for (uint32_t f : in.flags)
        if (f > 1) __builtin_trap();
      break;
    }
    default: {  // a command's output in pieces
      react::KeptOutput k;
      uint16_t piece = 0;
      while (r.remaining() && r.u16(piece)) {
        std::string bytes;
        size_t n = std::min<size_t>(piece % 4096, r.remaining());
        if (!r.str(n, bytes)) break;
        k.append(bytes.data(), int(bytes.size()));
      }
      if (k.size() > react::kKeptOutput || !validUtf8NoZero(k.text())) __builtin_trap();
      react::KeptOutput none;
      react::Outcome o = react::outcomeRecord(91, "c", 0, "cmd", "r", int32_t(type), type & 1, 0, k, none);
      react::Arena b;
      if (!react::buildAuditRecord(b, 0, o.category, o.templateId, 1, o.values)) __builtin_trap();
    }
  }
  return 0;
}
