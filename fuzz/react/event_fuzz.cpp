// Broker events into the condition's state: random attribute arrays of every type make the
// flattened LastEvent, EventOccurred and the REACTRM_ environment, all within their bounds and
// every position LastEvent names inside it.
#include <cstdint>

#include "fuzz_values.h"

// Decodes up to 79 attributes into one arena, then feeds them to three consumers: all together to
// buildLastEvent, one by one to buildEventOccurred and valueEnv, and the first alone to an Event.
// Input that runs out midway shortens the event instead of ending the run. A broken bound traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader r(data, size);
  react::Arena a;
  uint8_t n = 0;
  if (!r.u8(n)) return 0;
  n %= 80;
  std::vector<vq_attribute_t> attrs(n);
  uint32_t got = 0;
  for (; got < n; ++got) {
    uint8_t t;
    if (!r.u8(t)) break;
    vq_attribute_t& x = attrs[got];
    x.vq_at_dtype = vn_data_type_t(t % 26);
    // A half-read attribute is left out, since got moves on only after both reads succeed.
    if (!fuzzv::str(r, a, x.vq_at_name) || !fuzzv::value(r, a, t % 26, x.vq_at_value, 0)) break;
  }
  vq_event_2_t ev{};
  ev.vq_attrs = attrs.data();
  ev.vq_attr_count = got;
  react::LastEventState s;
  s.numAttrs = got;
  s.event = std::make_shared<react::EventObject>(nullptr);
  s.event->ev = &ev;
  vn_structured_data_t* le = react::buildLastEvent(a, s);
  // ev belongs to this frame, so the pointer is lent for buildLastEvent and taken back before s is
  // destroyed.
  s.event->ev = nullptr;
  if (le->element_count > react::kMaxLastEventElems || le->element_count < 11) __builtin_trap();
  uint32_t taken = le->elements[8].value.val_uint32;
  // Keeps the loop's reads inside the array: with taken 2 it demands 17 elements, and the last one
  // read is 13 + 3 * 1 = 16.
  if (taken > got || le->element_count < 11 + 3 * taken) __builtin_trap();
  for (uint32_t i = 0; i < taken; ++i) {
    int32_t t = le->elements[12 + 3 * i].value.val_int32;
    if ((t == VN_SD_PTR || t == VN_SD_PTR_ARRAY) && le->elements[13 + 3 * i].value.val_uint32 >= le->element_count)
      __builtin_trap();
  }
  for (uint32_t i = 0; i < got; ++i) {
    react::EventOccurState o;
    o.value = react::ReactRMVnValueToSD(attrs[i].vq_at_dtype, attrs[i].vq_at_value);
    react::buildEventOccurred(a, o);
    std::vector<std::string> env;
    react::valueEnv(attrs[i].vq_at_dtype, attrs[i].vq_at_value, env);
    for (const std::string& e : env)
      if (e.size() > react::kMaxEnvValue + 32) __builtin_trap();
  }
  react::EventInput in;
  if (got) {
    in.dataType = attrs[0].vq_at_dtype;
    in.value = attrs[0].vq_at_value;
    in.rsrcName = attrs[0].vq_at_name;
  }
  react::Event e(in, nullptr);
  if (e.env().size() >= react::Event::kEnvCapacity) __builtin_trap();
  return 0;
}
