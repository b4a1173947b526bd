// What an event response's actions mean without the framework: the checks of an Actions value,
// which actions answer an event, the output a command's records keep and the records
// themselves.
#include <cstdio>
#include <cstring>
#include <map>

#include "vn/bytes.h"
#include "vn/react_core.h"

namespace react {

const char* const kActionFieldNames[kActionFields] = {
    "ActionName", "WeekDay", "StartTime", "EndTime", "Command", "EventType", "CheckReturnCode", "ReturnCode",
    "StandardOutFlag", "EnvList", "UndefResFlag"};

namespace {

constexpr uint32_t kDaySeconds = 86400;
// Indexed like kActionFieldNames: entry f is the type that field f must have, and checkElement()
// looks up both by the same number.
const vn_data_type_t kFieldTypes[kActionFields] = {VN_CHAR_PTR, VN_UINT32_ARRAY, VN_UINT32_ARRAY, VN_UINT32_ARRAY,
                                                   VN_CHAR_PTR, VN_UINT32, VN_UINT32, VN_INT32,
                                                   VN_UINT32, VN_CHAR_PTR_ARRAY, VN_INT32};

// Sets a nonzero code, which marks the check as failed; a default ActionCheck means the value
// passed. The numbers and the string are the inserts of message msg, and most callers pass the
// element's index first.
ActionCheck fail(int msg, int32_t n1 = 0, std::string s1 = {}, int32_t n2 = 0, int32_t n3 = 0) {
  ActionCheck c;
  c.code = 0x18000;
  c.msg = msg;
  c.n1 = n1;
  c.s1 = std::move(s1);
  c.n2 = n2;
  c.n3 = n3;
  return c;
}

uint32_t count(const vn_array_t* a) { return a ? a->element_count : 0; }

bool nameChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

}  // namespace

// Accepts NAME=value with a name of letters, digits and underscores that does not begin with a
// digit. A=1 and A= pass; =x, 1A=x and a bare A do not. The value after the first equals sign is
// not looked at.
bool envEntryValid(const char* s) {
  if (!s || !nameChar(*s, true)) return false;
  const char* p = s;
  while (*p && *p != '=') {
    if (!nameChar(*p, p == s)) return false;
    ++p;
  }
  return *p == '=';
}

bool reactEnvString(const char* s) { return envEntryValid(s) && strncmp(s, "REACTRM_", 8) == 0; }

namespace {

// Element i; `names` holds the earlier ActionNames (none: the repeat is not looked for).
ActionCheck checkElement(const vn_value_t& el, uint32_t i, std::vector<const char*>* names) {
  {
    const int32_t n = int32_t(i);
    const vn_structured_data_t* sd = el.ptr_sd;
    // A null element has no fields of the right type.
    if (!sd) return fail(16, n, kActionFieldNames[0]);
    if (sd->element_count > kActionFields) return fail(14, n);
    if (sd->element_count < kActionFields) return fail(15, n);
    const vn_structured_data_element_t* e = sd->elements;
    // The type is checked before the union is read, so no field is taken through the wrong member.
    // A null string is wrong, but a null array of the right type passes here and counts as empty.
    auto wrong = [&](uint32_t f) {
      return e[f].data_type != kFieldTypes[f] || (kFieldTypes[f] == VN_CHAR_PTR && !e[f].value.ptr_char);
    };
    if (wrong(0)) return fail(16, n, kActionFieldNames[0]);
    // The list holds pointers into the caller's value, so it must not outlive that value.
    if (names) {
      for (const char* earlier : *names)
        if (strcmp(earlier, e[0].value.ptr_char) == 0) return fail(18, n, e[0].value.ptr_char);
      names->push_back(e[0].value.ptr_char);
    }
    if (wrong(1)) return fail(16, n, kActionFieldNames[1]);
    const vn_array_t* wd = e[1].value.ptr_array;
    // Each entry is a mask of seven days, bit 0 being Sunday as in tm_wday, so 127 is the whole
    // week. For example, 62 is Monday to Friday. A mask of 0 also passes, and actionRuns() takes
    // it as any day.
    for (uint32_t k = 0; k < count(wd); ++k)
      if (wd->elements[k].val_uint32 > 127) return fail(21, n, "WeekDay", int32_t(k), int32_t(wd->elements[k].val_uint32));
    if (wrong(2)) return fail(16, n, kActionFieldNames[2]);
    const vn_array_t* st = e[2].value.ptr_array;
    for (uint32_t k = 0; k < count(st); ++k)
      if (st->elements[k].val_uint32 > kDaySeconds)
        return fail(21, n, "StartTime", int32_t(k), int32_t(st->elements[k].val_uint32));
    if (count(wd) != count(st)) return fail(19, n);
    if (wrong(3)) return fail(16, n, kActionFieldNames[3]);
    const vn_array_t* et = e[3].value.ptr_array;
    for (uint32_t k = 0; k < count(et); ++k) {
      uint32_t end = et->elements[k].val_uint32;
      if (end > kDaySeconds) return fail(21, n, "EndTime", int32_t(k), int32_t(end));
      // The lengths of StartTime and EndTime are compared only after this loop, so the index is
      // checked against StartTime first. Equal times pass, which lets 0 and 0 stand for the whole
      // day; a window from 61200 to 30600 is refused, so one that crosses midnight needs two
      // entries.
      if (k < count(st) && st->elements[k].val_uint32 > end) return fail(23, n, {}, int32_t(k), int32_t(k));
    }
    if (count(st) != count(et)) return fail(20, n);
    if (wrong(4)) return fail(16, n, kActionFieldNames[4]);
    struct Range {
      uint32_t field, low, high;
    };
    // ReturnCode, field 7, is checked for its type alone, since any signed status may be the
    // expected one. Its bounds in the table are not used.
    for (Range r : {Range{5, 1, 3}, Range{6, 0, 1}, Range{7, 0, 0}, Range{8, 0, 1}}) {
      if (wrong(r.field)) return fail(16, n, kActionFieldNames[r.field]);
      uint32_t v = e[r.field].value.val_uint32;
      if (r.field != 7 && (v < r.low || v > r.high)) return fail(22, n, kActionFieldNames[r.field], int32_t(v));
    }
    if (wrong(9)) return fail(16, n, kActionFieldNames[9]);
    const vn_array_t* env = e[9].value.ptr_array;
    for (uint32_t k = 0; k < count(env); ++k) {
      const char* s = env->elements[k].ptr_char;
      // A null entry is tolerated here and left out by readActions().
      if (s && !envEntryValid(s)) return fail(76, 0, s);
    }
    if (wrong(10)) return fail(16, n, kActionFieldNames[10]);
  }
  return {};
}

}  // namespace

// Stops at the first bad element. The names are shared across the loop, so a repeated ActionName
// is reported at its second use.
ActionCheck validateActions(const vn_array_t* actions) {
  if (count(actions) == 0) return fail(13);
  std::vector<const char*> names;
  for (uint32_t i = 0; i < actions->element_count; ++i)
    if (ActionCheck c = checkElement(actions->elements[i], i, &names)) return c;
  return {};
}

// Skips an element that fails the checks instead of giving up on the whole value, so one bad
// action does not silence the others. Repeated names are not looked for here. The strings are
// copied, so the caller may free the value afterwards.
std::vector<Action> readActions(const vn_array_t* actions) {
  std::vector<Action> out;
  for (uint32_t i = 0; i < count(actions); ++i) {
    if (checkElement(actions->elements[i], i, nullptr)) continue;
    const vn_structured_data_element_t* e = actions->elements[i].ptr_sd->elements;
    Action a;
    a.name = e[0].value.ptr_char;
    auto nums = [](const vn_array_t* arr) {
      std::vector<uint32_t> v;
      for (uint32_t k = 0; k < count(arr); ++k) v.push_back(arr->elements[k].val_uint32);
      return v;
    };
    a.weekDay = nums(e[1].value.ptr_array);
    a.startTime = nums(e[2].value.ptr_array);
    a.endTime = nums(e[3].value.ptr_array);
    a.command = e[4].value.ptr_char;
    a.eventType = e[5].value.val_uint32;
    a.checkReturnCode = e[6].value.val_uint32;
    a.returnCode = e[7].value.val_int32;
    a.standardOut = e[8].value.val_uint32;
    const vn_array_t* env = e[9].value.ptr_array;
    for (uint32_t k = 0; k < count(env); ++k)
      if (env->elements[k].ptr_char) a.envList.emplace_back(env->elements[k].ptr_char);
    a.undefRes = e[10].value.val_int32;
    out.push_back(std::move(a));
  }
  return out;
}

// Three tests in turn: the undefined-resource flag, the kind of event, then the schedule. An
// eventType of 1 answers events with flag bit 0 clear, 2 those with it set, and 3 both. An action
// without WeekDay entries has no schedule and runs at any time.
bool actionRuns(const Action& a, uint32_t flags, const struct tm& local) {
  if ((flags & 0x40) && a.undefRes == 0) return false;
  if (!(a.eventType & ((flags & 0x1) ? 0x2u : 0x1u))) return false;
  if (a.weekDay.empty()) return true;
  const uint32_t day = 1u << local.tm_wday;
  const uint32_t second = uint32_t(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  // Entry k of the three lists forms one window. The shortest length bounds the loop even if an
  // Action did not come through readActions().
  size_t n = std::min({a.weekDay.size(), a.startTime.size(), a.endTime.size()});
  for (size_t k = 0; k < n; ++k) {
    bool dayOk = a.weekDay[k] == 0 || (a.weekDay[k] & day);
    // The end is exclusive. With weekDay 2, start 30600 and end 61200, a Monday event at 08:30:00
    // runs the command and one at 17:00:00 does not. An end of 86400 takes in the last second of
    // the day, 86399.
    bool timeOk = (a.startTime[k] <= second && second < a.endTime[k]) || (a.startTime[k] == 0 && a.endTime[k] == 0);
    if (dayOk && timeOk) return true;
  }
  return false;
}

Event::Event(const std::string& erName, const std::string& condName, uint32_t flags, int64_t sec, int64_t usec,
             std::vector<std::string> env)
    : condHandle_{}, erHandle_{}, condName_(condName), erName_(erName), sec_(sec), usec_(usec), flags_(flags),
      typeMsg_(flags & 0x1 ? 92 : 91), env_(std::move(env)) {}

RunInput readRunInput(const vn_structured_data_t* in) {
  RunInput r;
  // Five fields are needed, so a count of 4 is refused. Message 72 stands for wrong counts, 73 for
  // wrong types or contents.
  if (!in || in->element_count <= 4) return r.msg = 72, r;
  const vn_structured_data_element_t* e = in->elements;
  const vn_array_t* time = e[3].value.ptr_array;
  const vn_array_t* env = e[4].value.ptr_array;
  // The two array pointers were only copied above; the type tests come first in this condition, so
  // the time array is not read until its type is known. A null environment is allowed and means no
  // variables.
  if (e[0].data_type != VN_CHAR_PTR || !e[0].value.ptr_char || e[1].data_type != VN_CHAR_PTR ||
      !e[1].value.ptr_char || e[2].data_type != VN_INT32 || e[3].data_type != VN_INT32_ARRAY ||
      e[4].data_type != VN_CHAR_PTR_ARRAY || !time || time->element_count < 2)
    return r.msg = 73, r;
  if (env && env->element_count > kMaxRunEnv) return r.msg = 72, r;
  // A client allowed the action but not definitions may describe an event, nothing more: only
  // REACTRM_ variables reach the root command.
  for (uint32_t k = 0; env && k < env->element_count; ++k) {
    const char* s = env->elements[k].ptr_char;
    if (!s) continue;
    if (!reactEnvString(s) || strlen(s) > kMaxEnvValue) {
      // Variables taken before the bad one are dropped, so a refused input carries none.
      r.env.clear();
      return r.msg = 73, r;
    }
    r.env.emplace_back(s);
  }
  r.erName = e[0].value.ptr_char;
  r.condName = e[1].value.ptr_char;
  r.flags = uint32_t(e[2].value.val_int32);
  r.sec = time->elements[0].val_int32;
  r.usec = time->elements[1].val_int32;
  return r;
}

FlagsInput readFlagsInput(const vn_structured_data_t* in) {
  FlagsInput f;
  // Clears what was gathered so far, so a refusal at the third pair does not leave the first two
  // for the caller to act on.
  auto refuse = [&](int msg, uint32_t code) {
    f.msg = msg, f.code = code;
    f.handles.clear(), f.flags.clear();
    return f;
  };
  if (!in || in->element_count < 2) return refuse(72, 515);
  if (in->elements[0].data_type != VN_RSRC_HANDLE_PTR_ARRAY || in->elements[1].data_type != VN_INT32_ARRAY)
    return refuse(73, 515);
  const vn_array_t* hs = in->elements[0].value.ptr_array;
  const vn_array_t* fs = in->elements[1].value.ptr_array;
  if (count(hs) != count(fs)) return refuse(72, 515);
  for (uint32_t i = 0; i < count(hs); ++i) {
    if (!hs->elements[i].ptr_rsrc_handle) return refuse(73, 515);
    // Only 0 and 1: another value would register the condition, yet its events select
    // ActiveFlag == 1 only.
    if (uint32_t(fs->elements[i].val_int32) > 1) return refuse(32, 0x1000f);
    f.handles.push_back(hs->elements[i].ptr_rsrc_handle);
    f.flags.push_back(uint32_t(fs->elements[i].val_int32));
  }
  return f;
}

// ---- output and records -------------------------------------------------------------------

void KeptOutput::append(const char* p, int n) {
  // The first kKeptOutput bytes are kept and the rest is dropped: with 5 bytes of room left, a
  // piece of 8 adds 5. The cut may fall inside a character, which text() cleans up later.
  if (!p || n <= 0 || bytes_.size() >= kKeptOutput) return;
  bytes_.append(p, std::min(size_t(n), kKeptOutput - bytes_.size()));
}

// Copies well-formed characters and puts one question mark for each byte that is not part of one,
// so the result has as many bytes as the input. A zero byte is replaced as well, because it would
// end a C string early.
std::string utf8Clean(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0, n = in.size();
  while (i < n) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xc0) == 0x80;
    if (ok && len == 3) {
      unsigned char d = s[i + 1];
      ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);  // overlong, surrogates
    }
    if (ok && len == 4) {
      unsigned char d = s[i + 1];
      ok = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);  // overlong, past U+10FFFF
    }
    if (!ok || c == 0) {
      out.push_back('?');
      // Moves on by one byte, not by the length the lead byte promised, so a good character right
      // after a broken one survives. A text cut after the first two bytes of a three-byte
      // character ends in two question marks.
      ++i;
      continue;
    }
    out.append(in, i, len);
    i += len;
  }
  return out;
}

std::string KeptOutput::text() const { return utf8Clean(bytes_); }

std::vector<AuditValue> willRunValues(int typeMsg, const std::string& cond, int64_t eventUsec,
                                      const std::string& command, const std::string& erName) {
  return {{VN_UINT32, typeMsg, ""}, {VN_CHAR_PTR, 0, cond}, {VN_INT64, eventUsec, ""}, {VN_CHAR_PTR, 0, command},
          {VN_CHAR_PTR, 0, erName}};
}

// The values must follow the order of the chosen template: the five of the will-run record, the
// status, the expected code on a mismatch, then whichever outputs are not empty.
Outcome outcomeRecord(int typeMsg, const std::string& cond, int64_t eventUsec, const std::string& command,
                      const std::string& erName, int32_t status, uint32_t checkReturnCode, int32_t expected,
                      const KeptOutput& out, const KeptOutput& err) {
  Outcome o;
  o.values = willRunValues(typeMsg, cond, eventUsec, command, erName);
  o.values.push_back({VN_INT32, status, ""});
  const int state = !out.empty() && !err.empty() ? 3 : !out.empty() ? 1 : !err.empty() ? 2 : 4;
  // Templates by output state 4, 1, 2, 3.
  static const uint32_t kTemplates[3][4] = {{40, 43, 44, 45}, {41, 46, 47, 48}, {42, 49, 50, 51}};
  // Row 0 is for an unchecked status, 1 for a match, 2 for a mismatch. With checking on, expected
  // 0, status 2 and both outputs present, row 2 and column 3 give template 51, category 1 and nine
  // values.
  const int row = checkReturnCode == 0 ? 0 : status == expected ? 1 : 2;
  const int col = state == 4 ? 0 : state;
  o.templateId = kTemplates[row][col];
  o.category = row == 2 ? 1 : 0;
  if (row == 2) o.values.push_back({VN_INT32, expected, ""});
  if (!out.empty()) o.values.push_back({VN_CHAR_PTR, 0, out.text()});
  if (!err.empty()) o.values.push_back({VN_CHAR_PTR, 0, err.text()});
  return o;
}

// ---- commands not run ------------------------------------------------------------------------

namespace {

// The event's time as the audit-record command shows a record's time: local "%x %X" and the
// microseconds.
std::string eventTimeText(int64_t usec) {
  time_t t = time_t(usec / 1000000);
  struct tm tm {};
  char buf[128] = "";
  if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%x %X", &tm) == 0) snprintf(buf, sizeof buf, "%lld", (long long)t);
  char us[16];
  // Padded to six digits, so 42 microseconds show as 000042. The sign is removed first because a
  // negative remainder would turn into a huge unsigned number.
  snprintf(us, sizeof us, " %.6u", unsigned(usec % 1000000 < 0 ? -(usec % 1000000) : usec % 1000000));
  return std::string(buf) + us;
}

// Message n of the built-in table with its %1$s and %2$s inserts.
std::string withInserts(int n, const std::string& a, const std::string& b) {
  std::string out, t = msgText(n);
  for (size_t i = 0; i < t.size(); ++i) {
    // Inserted text is not scanned again, so a command that itself contains %2$s appears as
    // written. The loop's own step makes up the fourth character of the marker, and line ends in
    // the message are dropped.
    if (t.compare(i, 4, "%1$s") == 0 || t.compare(i, 4, "%2$s") == 0) {
      out += t[i + 1] == '1' ? a : b;
      i += 3;
    } else if (t[i] != '\n') {
      out += t[i];
    }
  }
  return out;
}

}  // namespace

std::string unrunText(Unrun why, int typeMsg, int64_t eventUsec, const std::string& command, const std::string& erName,
                      size_t queueMax) {
  // "The command %1$s from %2$s could not be run." names what; the rest says why and for what.
  std::string s = why == Unrun::kRunning ? "The command " + command + " from " + erName +
                                               " was running when the resource manager ended; its outcome is unknown."
                                         : withInserts(77, command, erName);
  s += " ";
  // Any type other than 92 reads as 91, which also covers an odd number read back from the
  // journal.
  s += msgText(typeMsg == 92 ? 92 : 91);
  s += " at " + eventTimeText(eventUsec);
  switch (why) {
    case Unrun::kQueueFull:
      s += ": the response command queue was full (" + std::to_string(queueMax) + " commands waiting).";
      break;
    case Unrun::kStopped: s += ": the resource manager stopped before the command started."; break;
    case Unrun::kEnded: s += ": the resource manager ended before the command started."; break;
    case Unrun::kRunning: s += "."; break;
  }
  return s;
}

std::vector<AuditValue> unrunValues(Unrun why, int typeMsg, const std::string& cond, int64_t eventUsec,
                                    const std::string& command, const std::string& erName, size_t queueMax) {
  return {{VN_CHAR_PTR, 0, cond}, {VN_CHAR_PTR, 0, unrunText(why, typeMsg, eventUsec, command, erName, queueMax)}};
}

// ---- the file of accepted commands ----------------------------------------------------------

namespace {
// Frames are the manager's own: host order.
void text(vn::Writer& w, const std::string& s) { w.u32(uint32_t(s.size())).str(s); }
// False when the length or the characters cannot be read, which makes readJournal() skip the
// entry.
bool text(vn::Reader& r, std::string& s) {
  uint32_t n = 0;
  return r.u32(n) && r.str(n, s);
}
}  // namespace

// A frame is a 32-bit length and a body of step, id and, for an accepted command, its details. A
// started or ended frame has a 9-byte body and takes 13 bytes. The fields must be written in the
// order readJournal() reads them.
std::vector<uint8_t> journalFrame(JournalStep step, const JournalEntry& e) {
  vn::Writer body(vn::host_order());
  body.u8(step).u64(e.id);
  if (step == kJournalAccepted) {
    body.u32(uint32_t(e.typeMsg)).i64(e.eventUsec);
    text(body, e.cond);
    text(body, e.command);
    text(body, e.erName);
  }
  vn::Writer w(vn::host_order());
  w.u32(uint32_t(body.size())).bytes(body.data().data(), body.size());
  return w.take();
}

// Replays the frames to find the commands without an end. Accepted 5, accepted 6, started 5, ended
// 6 returns entry 5 marked started and a highest id of 6.
std::vector<JournalEntry> readJournal(std::span<const uint8_t> bytes, uint64_t* maxId) {
  std::map<uint64_t, JournalEntry> open;
  uint64_t top = 0;
  vn::Reader r(bytes, vn::host_order());
  while (!r.empty()) {
    vn::Reader f;
    if (!r.u32_prefixed(f)) break;  // torn: the last write did not end
    uint8_t step = 0;
    uint64_t id = 0;
    // The length prefix has already moved the reader past this frame, so an unreadable body costs
    // one frame and not those after it.
    if (!f.u8(step) || !f.u64(id)) continue;
    // Ended commands count too, so the ids given after a restart lie above all those in the file.
    top = std::max(top, id);
    if (step == kJournalAccepted) {
      JournalEntry e;
      uint32_t type = 0;
      e.id = id;
      if (!f.u32(type) || !f.i64(e.eventUsec) || !text(f, e.cond) || !text(f, e.command) || !text(f, e.erName))
        continue;
      e.typeMsg = int(type);
      open[id] = std::move(e);
    } else if (step == kJournalStarted) {
      if (auto it = open.find(id); it != open.end()) it->second.started = true;
    } else if (step == kJournalEnded) {
      open.erase(id);
    }
  }
  if (maxId) *maxId = top;
  std::vector<JournalEntry> out;
  // The map is ordered by id, so the entries come out in the order the commands were accepted.
  for (auto& [id, e] : open) out.push_back(std::move(e));
  return out;
}

}  // namespace react
