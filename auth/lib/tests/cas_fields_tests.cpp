// The tagged fields against one table of byte fixtures (fields_fixtures.txt, which the Python
// encoder makes independently): every writer makes its fixture's bytes, and every fixture is
// read back by the reader its name names, with the expected result.
#include "vn/cas_fields.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vn/vnhba_msg.h"

namespace {

// Initialised before main runs, so the locale is set before any test starts a conversion. A static
// initialiser cannot report a failure, so the result is kept here for LocaleIsUtf8 to assert.
const bool g_locale = [] { return setlocale(LC_ALL, "C.UTF-8") != nullptr; }();

using Bytes = std::vector<uint8_t>;

struct Fixture {
  // Any other value is the exact return code the reader must give.
  int expect;  // -1: ok
  Bytes bytes;
};

// Each line holds a name, "ok" or a return code, and the bytes in hex, separated by blanks. Blank
// lines and lines starting with '#' are skipped. A repeated name replaces the earlier entry, so
// names must be unique for each fixture to be tested.
std::map<std::string, Fixture> loadFixtures() {
  std::map<std::string, Fixture> out;
  std::ifstream in(CAS_FIXTURES);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string name, expect, hex;
    s >> name >> expect >> hex;
    Fixture f;
    f.expect = expect == "ok" ? -1 : std::stoi(expect);
    // "-" stands for no bytes, since >> could not read an empty column. Otherwise two digits make
    // one byte: "b1a0" gives 0xB1, 0xA0. The bound i + 1 keeps each pair inside the string.
    if (hex != "-")
      for (size_t i = 0; i + 1 < hex.size(); i += 2) f.bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    out[name] = f;
  }
  return out;
}

// The table is loaded on first use and then shared by all tests, so references and iterators into
// it stay valid for the whole run.
const std::map<std::string, Fixture>& fixtures() {
  static const auto f = loadFixtures();
  return f;
}

// A growable buffer as the writers see it.
struct Buf {
  // Owned here and released with free, so it must come from the malloc family. Copying a Buf would
  // free the block twice, which is why the writers take it by reference.
  unsigned char* start = nullptr;
  // One past the last byte written. It starts equal to start, and pos - start is the length used.
  unsigned char* pos = nullptr;
  // Bytes allocated, which may be more than the bytes written.
  uint32_t cap = 0;
  ~Buf() { free(start); }
  // Covers only what was written, not the spare capacity. A buffer that was never allocated gives
  // an empty vector.
  Bytes bytes() const { return start ? Bytes(start, pos) : Bytes(); }
};

// Message number of the last recorded error, or -1 if there is none. Call it straight after the
// failing call, before another one can record its own error.
int lastMsg() {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  int n = e ? e->cu_msg_num : -1;
  cu_rel_error_1(e);
  return n;
}

cu_error_arg_t arg(cu_error_arg_type_t t, cu_error_arg_value_t v = {}) {
  cu_error_arg_t a{};
  a.cu_arg_type = t;
  a.cu_arg_value = v;
  return a;
}
cu_error_arg_t argInt(int v) { return arg(CU_ERROR_ARG_INT, {.cu_arg_int = v}); }
// Only the pointer is stored, so the text must outlive the argument. Null is allowed, and kindArgs
// uses it.
cu_error_arg_t argStr(const char* s) {
  cu_error_arg_value_t v;
  v.cu_arg_char_str = s;
  return arg(CU_ERROR_ARG_CHAR_STR, v);
}
cu_error_arg_t argDouble(double d) {
  cu_error_arg_value_t v;
  v.cu_arg_double = d;
  return arg(CU_ERROR_ARG_DOUBLE, v);
}

std::vector<cu_error_arg_t> errArgs() { return {argStr("a"), argDouble(2.5), argInt(7)}; }
// The error points into the caller's vector. Keep that vector alive and do not resize it while the
// error is in use; a temporary would leave cu_args dangling.
cu_error_t errOfArgs(std::vector<cu_error_arg_t>& a) {
  return cu_error_t{12, "ffdc-1", "vnhba.cat", 1, 72, "2649-136 %1$s %2$f %3$d", uint32_t(a.size()), a.data()};
}
// The kinds errArgs leaves out. -2 checks the sign, and 0x100000002 has different halves (1 and
// 2), so swapped or lost halves would show. The reserved argument sits in the middle so that its
// effect on the later ones can be seen.
std::vector<cu_error_arg_t> kindArgs() {
  std::vector<cu_error_arg_t> a(5);
  a[0].cu_arg_type = CU_ERROR_ARG_LONG;
  a[0].cu_arg_value.cu_arg_long = -2;
  a[1].cu_arg_type = CU_ERROR_ARG_LONG_LONG;
  a[1].cu_arg_value.cu_arg_long_long = 0x100000002LL;
  a[2].cu_arg_type = CU_ERROR_ARG_RESERVED;
  a[3].cu_arg_type = CU_ERROR_ARG_VOID_PTR;
  a[3].cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(uintptr_t(0x1234));
  a[4] = argStr(nullptr);
  return a;
}

unsigned char skeyBytes[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
hba_hostid_desc twoIds[2] = {{1, 6, const_cast<char*>("node1")}, {2, 9, const_cast<char*>("10.0.0.1")}};

// Each writer case: how our writers make the fixture.
const std::map<std::string, std::function<int(Buf&)>> writers = {
    {"int32_1234", [](Buf& b) { return cas__marshal_32int(0xB1A0, 0x1234, 1, &b.cap, &b.start, &b.pos); }},
    {"int64_split", [](Buf& b) { return cas__marshal_64int(0xB1A4, 0x0000000100000002ULL, 1, &b.cap, &b.start, &b.pos); }},
    {"str_abc", [](Buf& b) { return cas__marshal_string(0xB1A3, "abc", 1, &b.cap, &b.start, &b.pos); }},
    {"str_null", [](Buf& b) { return cas__marshal_string(0xB1A3, nullptr, 1, &b.cap, &b.start, &b.pos); }},
    {"str_empty", [](Buf& b) { return cas__marshal_string(0xB1A3, "", 1, &b.cap, &b.start, &b.pos); }},
    {"bytes_3", [](Buf& b) {
       static const uint8_t v[] = {1, 2, 3};
       return cas__marshal_bytestream(0xB1A5, v, 3, 1, &b.cap, &b.start, &b.pos);
     }},
    {"bytes_empty", [](Buf& b) { return cas__marshal_bytestream(0xB1A5, nullptr, 0, 1, &b.cap, &b.start, &b.pos); }},
    {"err_null", [](Buf& b) { return cas__marshal_errblock(0xB1A6, nullptr, 1, &b.cap, &b.start, &b.pos); }},
    {"err_args", [](Buf& b) {
       // Needs a name of its own, because e points into it until the writer returns.
       auto a = errArgs();
       cu_error_t e = errOfArgs(a);
       return cas__marshal_errblock(0xB1A6, &e, 1, &b.cap, &b.start, &b.pos);
     }},
    {"err_kinds", [](Buf& b) {
       auto a = kindArgs();
       // All texts are null and the numbers besides the identifier are zero, so this case turns on
       // the arguments alone.
       cu_error_t e{4, nullptr, nullptr, 0, 0, nullptr, uint32_t(a.size()), a.data()};
       return cas__marshal_errblock(0xB1A6, &e, 1, &b.cap, &b.start, &b.pos);
     }},
    {"skey_des", [](Buf& b) {
       hba_skey_desc k{0x00010202, 8, skeyBytes};
       return cas__marshal_seckey(0xB0A9, &k, 1, &b.cap, &b.start, &b.pos);
     }},
    {"skey_missing", [](Buf& b) {
       hba_skey_desc k{0x00010202, 0, nullptr};
       return cas__marshal_seckey(0xB0A9, &k, 1, &b.cap, &b.start, &b.pos);
     }},
    {"idl_two", [](Buf& b) {
       hba_hostidlist_desc l{2, twoIds};
       return cas__marshal_hostidlist(0xB0AA, &l, 1, &b.cap, &b.start, &b.pos);
     }},
    {"idl_null", [](Buf& b) { return cas__marshal_hostidlist(0xB0AA, nullptr, 1, &b.cap, &b.start, &b.pos); }},
};

TEST(CasFields, LocaleIsUtf8) { ASSERT_TRUE(g_locale); }

// Runs over the writers, not the fixtures: malformed fixtures have no writer and are only read.
// The buffer is new for each case, so the writer has to make the first allocation itself.
TEST(CasFields, WritersMakeTheFixtureBytes) {
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    auto it = fixtures().find(name);
    ASSERT_NE(it, fixtures().end());
    Buf b;
    ASSERT_EQ(write(b), 0);
    EXPECT_EQ(b.bytes(), it->second.bytes);
    // Growth is exact, but for an error block, which first makes room for its estimate.
    if (name.rfind("err_", 0) != 0) {
      // rfind with position 0 can match only at the start, so it serves as a prefix test.
      EXPECT_EQ(b.cap, b.bytes().size());
    }
  }
}

// Reads a fixture back with the reader its name names; `check` sees the values.
struct ReadBack {
  // Owns whatever a reader allocates. All members start null or zero, so the destructor can run
  // after a failed read or when only one kind was read.
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  uint32_t len = 0;
  char* text = nullptr;
  unsigned char* bytes = nullptr;
  cu_error_t* err = nullptr;
  hba_skey_desc key{0, 0, nullptr};
  hba_hostidlist_desc list{0, nullptr};
  // Stays 0 when there is no data or the label cannot be read.
  size_t consumed = 0;
  ~ReadBack() {
    free(text);
    free(bytes);
    cu_rel_error_1(err);
    free(key.value);
    cas__release_hostidlist(&list, 0);
  }
};

// The name up to its first '_' picks the reader: "str_abc" gives "str". Without '_' the whole name
// is used, so a bare "int32" works too. Any unknown prefix goes to the host identifier list
// reader, so a new kind needs its own branch.
int readBack(const std::string& name, const Bytes& data, ReadBack& out) {
  if (data.empty()) return 0;  // a missing key: nothing to read
  vn::Reader r(data.data(), data.size());
  uint16_t label;
  // The field readers start after the label, so it has to be taken off first. Its value is not
  // compared with the kind.
  if (int rc = cas__unmarshal_16label(&r, &label)) return rc;
  int rc;
  std::string kind = name.substr(0, name.find('_'));
  if (kind == "int32") rc = cas__unmarshal_32int(&r, &out.u32);
  else if (kind == "int64") rc = cas__unmarshal_64int(&r, &out.u64);
  else if (kind == "str") rc = cas__unmarshal_string(&r, &out.len, &out.text);
  else if (kind == "bytes") rc = cas__unmarshal_bytestream(&r, &out.len, &out.bytes);
  else if (kind == "err") rc = cas__unmarshal_errblock(&r, &out.len, &out.err);
  else if (kind == "skey") rc = cas__unmarshal_seckey(&r, &out.len, &out.key);
  else rc = cas__unmarshal_hostidlist(&r, &out.list);
  // Recorded on failure as well, because the refusal test checks where the reader was left.
  out.consumed = r.position();
  return rc;
}

TEST(CasFields, EveryFixtureReadsBackWithItsResult) {
  for (const auto& [name, f] : fixtures()) {
    SCOPED_TRACE(name);
    ReadBack v;
    int rc = readBack(name, f.bytes, v);
    if (f.expect < 0) {
      EXPECT_EQ(rc, 0);
      // A good read must use up the whole fixture; for an empty one both sides are 0.
      EXPECT_EQ(v.consumed, f.bytes.size());
    } else {
      EXPECT_EQ(rc, f.expect);
      EXPECT_EQ(v.list.count, 0u);  // a failed list read leaves it empty
      EXPECT_EQ(v.list.ids, nullptr);
    }
  }
}

// Checks the values themselves, which the previous test does not look at.
TEST(CasFields, ValuesReadBack) {
  auto get = [](const char* n) { return fixtures().at(n).bytes; };
  {
    ReadBack v;
    ASSERT_EQ(readBack("int32", get("int32_1234"), v), 0);
    EXPECT_EQ(v.u32, 0x1234u);
  }
  {
    ReadBack v;
    ASSERT_EQ(readBack("int64", get("int64_split"), v), 0);
    EXPECT_EQ(v.u64, 0x0000000100000002ULL);
  }
  {
    ReadBack v;
    ASSERT_EQ(readBack("str", get("str_empty"), v), 0);
    // The length counts the terminating zero. That is what tells an empty string (length 1, a real
    // pointer) from a null one (length 0, null pointer).
    EXPECT_EQ(v.len, 1u);
    ASSERT_NE(v.text, nullptr);
    EXPECT_STREQ(v.text, "");
  }
  {
    ReadBack v;
    ASSERT_EQ(readBack("str", get("str_null"), v), 0);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(v.text, nullptr);
  }
  {
    ReadBack v;
    ASSERT_EQ(readBack("err", get("err_args"), v), 0);
    ASSERT_NE(v.err, nullptr);
    EXPECT_EQ(v.err->cu_error_id, 12);
    EXPECT_STREQ(v.err->cu_ffdc_id, "ffdc-1");
    EXPECT_STREQ(v.err->cu_msg_cat, "vnhba.cat");
    EXPECT_EQ(v.err->cu_msg_num, 72);
    ASSERT_EQ(v.err->cu_arg_cnt, 3u);
    EXPECT_EQ(v.err->cu_args[0].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
    EXPECT_STREQ(v.err->cu_args[0].cu_arg_value.cu_arg_char_str, "a");
    EXPECT_EQ(v.err->cu_args[1].cu_arg_type, CU_ERROR_ARG_DOUBLE);
    // The argument was made with 2.5, but the value expected back is 0.0: the type comes through
    // and the number does not.
    EXPECT_EQ(v.err->cu_args[1].cu_arg_value.cu_arg_double, 0.0);
    EXPECT_EQ(v.err->cu_args[2].cu_arg_value.cu_arg_int, 7);
  }
  {
    // A reserved argument writes no field: the later ones move up, the last stays INT 0.
    ReadBack v;
    ASSERT_EQ(readBack("err", get("err_kinds"), v), 0);
    // The count still includes the reserved argument, so five entries come back though only four
    // were written as fields. VOID_PTR moves from index 3 to 2 and the string from 4 to 3.
    ASSERT_EQ(v.err->cu_arg_cnt, 5u);
    EXPECT_EQ(v.err->cu_args[0].cu_arg_value.cu_arg_long, -2);
    EXPECT_EQ(v.err->cu_args[1].cu_arg_value.cu_arg_long_long, 0x100000002LL);
    EXPECT_EQ(v.err->cu_args[2].cu_arg_type, CU_ERROR_ARG_VOID_PTR);
    EXPECT_EQ(v.err->cu_args[3].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
    EXPECT_EQ(v.err->cu_args[4].cu_arg_type, CU_ERROR_ARG_INT);
    EXPECT_EQ(v.err->cu_args[4].cu_arg_value.cu_arg_int, 0);
  }
  {
    ReadBack v;
    ASSERT_EQ(readBack("skey", get("skey_des"), v), 0);
    EXPECT_EQ(v.key.type, 0x00010202u);
    ASSERT_EQ(v.key.length, 8);
    EXPECT_EQ(memcmp(v.key.value, skeyBytes, 8), 0);
  }
  {
    ReadBack v;
    ASSERT_EQ(readBack("idl", get("idl_two"), v), 0);
    ASSERT_EQ(v.list.count, 2u);
    EXPECT_EQ(v.list.ids[1].type, 2u);
    EXPECT_STREQ(v.list.ids[1].text, "10.0.0.1");
    EXPECT_EQ(v.list.ids[1].length, 9u);
  }
  {
    ReadBack v;
    ASSERT_EQ(readBack("idl", get("idl_null"), v), 0);
    EXPECT_EQ(v.list.count, 0u);
    EXPECT_EQ(v.list.ids, nullptr);
  }
}

TEST(CasFields, RefusalsNameTheirMessage) {
  struct Case {
    const char* fixture;
    int msg;
    // The label takes two bytes, so 2 means that a refused field leaves the reader at the start of
    // its contents, however far the parsing got.
    size_t pos;  // where the reader is left (just past the label)
  } cases[] = {
      {"int32_len5", VNHBA_M_BADDATA, 2},     {"str_nozero", VNHBA_M_BADDATA, 2},
      {"err_twice_id", VNHBA_M_REPEAT, 2},    {"err_arg_first", VNHBA_M_ARGS, 2},
      {"err_arg_beyond", VNHBA_M_ARGS, 2},    {"err_count_huge", VNHBA_M_ARGS, 2},
      {"skey_twice", VNHBA_M_REPEAT, 2},      {"idl_three_types", VNHBA_M_BADDATA, 2},
      {"idl_text_first", VNHBA_M_BADDATA, 2}, {"idl_count_twice", VNHBA_M_REPEAT, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ReadBack v;
    // Must come first: the message and the position checked below are results of this call.
    EXPECT_NE(readBack(c.fixture, fixtures().at(c.fixture).bytes, v), 0);
    EXPECT_EQ(lastMsg(), c.msg);
    EXPECT_EQ(v.consumed, c.pos);
  }
}

TEST(CasFields, SizedWritersWithoutGrowth) {
  // A record writer sizes with the memcalc routines and writes without growth.
  auto a = errArgs();
  cu_error_t e = errOfArgs(a);
  hba_hostidlist_desc l{2, twoIds};
  hba_skey_desc k{0x00010202, 8, skeyBytes};
  // The calculated sizes leave out part of each field, so 6 is added for the error block and the
  // key, and 2 for each list, including the null one. The error block's size is an estimate, so
  // the total may exceed what is written.
  uint32_t need = 6 + cas__marshal_errblock_memcalc(&e) + 2 + cas__marshal_hostidlist_memcalc(&l) +
                  2 + cas__marshal_hostidlist_memcalc(nullptr) + 6 + cas__marshal_seckey_memcalc(&k);
  Buf b;
  // calloc, because Buf releases the block with free.
  b.start = b.pos = static_cast<unsigned char*>(calloc(1, need));
  b.cap = need;
  ASSERT_EQ(cas__marshal_errblock(0xB1A6, &e, 0, &b.cap, &b.start, &b.pos), 0);
  ASSERT_EQ(cas__marshal_hostidlist(0xB0AA, &l, 0, &b.cap, &b.start, &b.pos), 0);
  ASSERT_EQ(cas__marshal_hostidlist(0xB0AA, nullptr, 0, &b.cap, &b.start, &b.pos), 0);
  ASSERT_EQ(cas__marshal_seckey(0xB0A9, &k, 0, &b.cap, &b.start, &b.pos), 0);
  // An unchanged capacity shows that no writer grew the buffer.
  EXPECT_EQ(b.cap, need);
  // Fixtures are joined in the order of the four writes above; changing one order means changing
  // the other.
  Bytes want = fixtures().at("err_args").bytes;
  for (const char* n : {"idl_two", "idl_null", "skey_des"}) {
    const Bytes& f = fixtures().at(n).bytes;
    want.insert(want.end(), f.begin(), f.end());
  }
  EXPECT_EQ(b.bytes(), want);
  // No room and no growth: 6 and 2649-102, the buffer as it was.
  Buf small;
  // Nine bytes are too few for one 32-bit field.
  small.start = small.pos = static_cast<unsigned char*>(calloc(1, 9));
  small.cap = 9;
  EXPECT_EQ(cas__marshal_32int(0xB1A0, 1, 0, &small.cap, &small.start, &small.pos), 6);
  EXPECT_EQ(lastMsg(), VNHBA_M_NOMEM);
  EXPECT_EQ(small.pos, small.start);
}

TEST(CasFields, ErrorWithoutDefaultTextButStringArgumentsIsSizedAndEncodes) {
  std::vector<cu_error_arg_t> a = {argStr("first"), argStr("second")};
  cu_error_t e{3, nullptr, "vnhba.cat", 1, 2, nullptr, 2, a.data()};
  sec_buffer_desc out{0, nullptr};
  ASSERT_EQ(cas__encode_errblock(&e, &out), 0);
  // The estimate has to be an upper bound, even when there is no default text and the arguments
  // are strings.
  EXPECT_LE(uint32_t(out.length), cas__marshal_errblock_memcalc(&e));
  cas__safe_free(out.value, uint32_t(out.length));
  // A first-failure identifier far above 42 characters does not fit its estimate.
  std::string longId(60, 'f');
  cu_error_t big{3, longId.c_str(), nullptr, 0, 0, nullptr, 0, nullptr};
  EXPECT_EQ(cas__encode_errblock(&big, &out), 6);
}

TEST(CasFields, NullArgumentsAreRefused) {
  unsigned char b[8];
  uint32_t v = 1;
  // Each pointer is passed as null in turn, so both checks are exercised. The encoders answer 23,
  // the list reader below 4.
  EXPECT_EQ(cas__encode_32int(nullptr, b), 23);
  EXPECT_EQ(cas__encode_32int(&v, nullptr), 23);
  EXPECT_EQ(lastMsg(), VNHBA_M_BADARG);
  EXPECT_EQ(cas__unmarshal_hostidlist(nullptr, nullptr), 4);
  EXPECT_EQ(cas__encode_bytestream(b, 0, nullptr), 23);
}

TEST(CasFields, ByteOrderPrimitivesRoundTrip) {
  unsigned char b[8];
  uint64_t w = 0x0102030405060708ULL, r = 0;
  cas__encode_64int(&w, b);
  // The most significant byte comes first, whatever the host's own order.
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[7], 8);
  cas__unencode_64int(b, &r);
  EXPECT_EQ(r, w);
  // -2.5 and 1.5 are exact in binary, so comparing with == is right here.
  double d = -2.5, dr = 0;
  cas__encode_64flt(&d, b);
  cas__unencode_64flt(b, &dr);
  EXPECT_EQ(dr, d);
  float f = 1.5f, fr = 0;
  cas__encode_32flt(&f, b);
  // 1.5f is 0x3FC00000 in IEEE 754, so the first byte must be 0x3F.
  EXPECT_EQ(b[0], 0x3F);
  cas__unencode_32flt(b, &fr);
  EXPECT_EQ(fr, f);
}

TEST(CasFields, UnknownCodeSetFailsWith26) {
  cu_iconv_t* h = nullptr;
  EXPECT_EQ(cas__open_utf8_hdl("NO-SUCH-CODESET-9", 0, &h), 26);
  EXPECT_EQ(lastMsg(), VNHBA_M_CONVOPEN);
  EXPECT_EQ(h, nullptr);
}

TEST(CasFields, FirstConversionsInManyThreadsAtOnce) {
  // Drops handles left from earlier tests, so that the threads compete to open the first ones.
  cas__close_utf8_hdls(nullptr, nullptr);
  std::vector<std::thread> t;
  // int rather than bool: vector<bool> packs its elements into shared bytes, and threads setting
  // neighbouring ones would race. Each thread writes only its own element.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i)
    t.emplace_back([i, &ok] {
      // The two bytes C3 B6 are one non-ASCII character in UTF-8. The number makes each thread's
      // text different, so results mixed up between threads would be noticed.
      std::string text = "h\xc3\xb6st-" + std::to_string(i);
      for (int k = 0; k < 200; ++k) {
        Buf b;
        if (cas__marshal_string(0xB1A3, text.c_str(), 1, &b.cap, &b.start, &b.pos) != 0) return;
        vn::Reader r(b.start, size_t(b.pos - b.start));
        uint16_t l;
        uint32_t n;
        char* s = nullptr;
        if (cas__unmarshal_16label(&r, &l) || cas__unmarshal_string(&r, &n, &s)) return;
        bool same = text == s;
        free(s);
        if (!same) return;
      }
      // Reached only if all 200 rounds succeed. An early return leaves 0, which the main thread
      // reports after joining.
      ok[size_t(i)] = 1;
    });
  for (auto& x : t) x.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

}  // namespace
