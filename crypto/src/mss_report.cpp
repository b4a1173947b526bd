// Failure reporting and trace records of the message-security layer.
#include <cstdarg>
#include <cstring>

#include "mss_internal.h"
#include "vn/cu_error.h"
#include "vn/vnseclib_msg.h"

namespace mss {
namespace {

// Each message's number and its row in the message set's table; 2650-5xx and 2650-6xx sit at
// their number less 300.
struct Text {
  int32_t number;
  int row;
};

// Indexed directly by the Msg value, so the rows must stay in the order of that enum: M510 has the
// value 2 and finds the third row. A message added in the middle of one must go to the same place
// in the other.
const Text kTexts[] = {
    {500, VNSEC_M_MSS_ARG},     {501, VNSEC_M_MSS_NOMEM},   {510, VNSEC_M_MSS_KEYTYPE},
    {570, VNSEC_M_MSS_ZOLT},    {572, VNSEC_M_MSS_PKCS8},   {573, VNSEC_M_MSS_DECRYPT},
    {577, VNSEC_M_MSS_DECODE},  {604, VNSEC_M_CRYPT_BUF},
};

const char kComponent[] = "_SEM";
// These values index mss__trace_detail_levels and must agree with the rows of
// mss__trace_categories.
enum { CAT_INFO = 1, CAT_API = 2 };

void ensure_registered();

// The recorder takes a variable argument list, so each word count needs its own call, passing an
// address and a size of 4 per word. A count outside 1 to 4 records the id alone.
int record_words(uint32_t id, uint32_t count, const uint32_t* v) {
  const uint32_t* p = v;
  switch (count) {
    case 1:
      return tr_record_data_1(kComponent, id, 1, p, 4u);
    case 2:
      return tr_record_data_1(kComponent, id, 2, p, 4u, p + 1, 4u);
    case 3:
      return tr_record_data_1(kComponent, id, 3, p, 4u, p + 1, 4u, p + 2, 4u);
    case 4:
      return tr_record_data_1(kComponent, id, 4, p, 4u, p + 1, 4u, p + 2, 4u, p + 3, 4u);
    default:
      return tr_record_id_1(kComponent, id);
  }
}

// The level is compared for equality, not as a threshold: 1 writes the plain record, 8 the one
// with values, and other levels write nothing.
void api(uint32_t idPlain, uint32_t idData, uint32_t count, const uint32_t* values) {
  ensure_registered();
  unsigned lvl = tr_level(mss__trace_detail_levels, CAT_API);
  if (lvl == 1)
    tr_record_id_1(kComponent, idPlain);
  else if (lvl == 8)
    record_words(idData, count, values);
}

void register_once() { mss__trace_register_vnmss(); }

void ensure_registered() { pthread_once(&mss__trace_register_once, register_once); }

}  // namespace

// Always returns `code`, so callers can report and return in one statement. The variable arguments
// must match the format of the chosen row in number and type.
int32_t fail(int32_t code, int m, ...) {
  const Text& t = kTexts[m];
  va_list ap;
  va_start(ap, m);
  cu_vset_error_1(code, nullptr, VNSEC_MSG_CAT, VNSEC_MSG_SET, t.number, vnsec_msg_text(t.row), ap);
  va_end(ap);
  return code;
}

void trace_enter(uint32_t base, uint32_t count, const uint32_t* values) {
  api(base, base + 1, count, values);
}
// A base takes the ids up to base + 4: base 191 enters as 191 or 192 and leaves as 194 or 195. A
// new base must therefore stay at least five away from its neighbours.
void trace_exit(uint32_t base, uint32_t count, const uint32_t* values) {
  api(base + 3, base + 4, count, values);
}
void trace_info(uint32_t id, uint32_t count, const uint32_t* values) {
  ensure_registered();
  if (tr_level(mss__trace_detail_levels, CAT_INFO) == 1) record_words(id, count, values);
}

}  // namespace mss

extern "C" {

const tr_category_description_t mss__trace_categories[5] = {
    {0, "Errors", 0, 0}, {1, "Info", 0, 0}, {2, "API", 0, 0}, {3, "Perf", 0, 0}, {4, "Cipher", 0, 0},
};
unsigned char mss__trace_detail_levels[5];
pthread_once_t mss__trace_register_once = PTHREAD_ONCE_INIT;

int mss__trace_register_vnmss(void) {
  // Registration may set the thread's error record; the caller's record is put back.
  cu_error_t* saved = nullptr;
  bool have = cu_get_error_1(&saved) == 0;
  int r = tr_register_component_1(mss::kComponent, mss__trace_detail_levels, mss__trace_categories, 5);
  // An earlier error with a nonzero id is reinstated. Otherwise the fetched copy is released and
  // the record cleared, so that an error raised by the registration is not taken for the caller's.
  if (have && saved->cu_error_id != 0) {
    cu_pset_error_1(saved);
  } else {
    cu_rel_error_1(saved);
    if (have) cu_set_no_error_1();
  }
  return r;
}

int mss__trace_unregister_vnmss(void) { return tr_unregister_component_1(mss::kComponent); }

int mss__trace_routine_end(const char* routine, int32_t result) {
  mss::ensure_registered();
  if (!routine) return 0;
  unsigned lvl = tr_level(mss__trace_detail_levels, mss::CAT_API);
  if (lvl == 1) return tr_record_strings_1(mss::kComponent, 2, 1, routine);
  // The length includes the terminating null of the name, and the result follows as a second item
  // of four bytes.
  if (lvl == 8)
    return tr_record_data_1(mss::kComponent, 3, 2, routine, (unsigned)(std::strlen(routine) + 1), &result, 4u);
  return 0;
}

int mss__trace_cipher_header(const void*) {
  mss::ensure_registered();
  return 0;
}

}  // extern "C"
