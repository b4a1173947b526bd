// The records against the byte fixtures that records_encoder.py makes independently: every
// reader's result, and for canonical fixtures the writer's bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vn/hba_rec.h"

namespace {

// One line of the fixture file. result is "ok" (reads, and the writer gives the same bytes back),
// "read" (reads only, as the input is not canonical), or "code:row" for a refusal.
struct Fixture {
  std::string name, kind, result;
  std::vector<uint8_t> bytes;
};

// A file that cannot be opened gives an empty list rather than an error; ByteFixtures asserts that
// the list is not empty so that this cannot pass unnoticed.
std::vector<Fixture> load() {
  std::vector<Fixture> out;
  std::ifstream in(HBA_FIXTURES);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Fixture f;
    std::string hex;
    s >> f.name >> f.kind >> f.result >> hex;
    // Two digits make one byte: "0aff" gives 0x0a, 0xff. A line without a fourth word leaves hex
    // empty and so tests a reader on zero bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) f.bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(f);
  }
  return out;
}

// The message row of the thread's current error, or -1 when there is none.
int error_row() {
  cu_error_t *e = nullptr;
  int row = -1;
  if (cu_get_error_1(&e) == 0 && e) row = e->cu_msg_num;
  cu_rel_error_1(e);
  return row;
}

// Reads with the kind's reader, writes back on success; the result and the bytes written.
int read_write(const Fixture &f, std::vector<uint8_t> *written) {
  sec_buffer_desc in{static_cast<int32_t>(f.bytes.size()), const_cast<uint8_t *>(f.bytes.data())};
  sec_buffer_desc out{0, nullptr};
  int rc = -1;
  if (f.kind == "request") {
    // Left uninitialised on purpose: after a failed read, the null check below holds only if the
    // reader itself cleared the record.
    hba_request_desc r;
    if ((rc = hba_unmarshal_request(&in, &r)) == 0) {
      EXPECT_EQ(hba_marshal_request(&r, &out), 0) << f.name;
      hba_release_request(&r);
    } else {
      EXPECT_EQ(r.target_name.value, nullptr) << f.name;  // a failed reader leaves a cleared record
    }
  } else if (f.kind == "reply") {
    hba_reply_desc r;
    if ((rc = hba_unmarshal_reply(&in, &r)) == 0) {
      EXPECT_EQ(hba_marshal_reply(&r, &out), 0) << f.name;
      hba_release_reply(&r);
    }
  } else if (f.kind == "creds") {
    hba_creds_desc r;
    if ((rc = hba_unmarshal_creds(&in, &r)) == 0) {
      EXPECT_EQ(hba_marshal_creds(&r, &out), 0) << f.name;
      hba_release_creds(&r);
    } else {
      EXPECT_EQ(r.client_host.value, nullptr) << f.name;
    }
  } else if (f.kind == "encdata") {
    hba_encdata_desc r{};
    if ((rc = hba_unmarshal_encdata(&in, &r)) == 0) {
      EXPECT_EQ(hba_marshal_encdata(&r, &out), 0) << f.name;
      hba_release_encdata(&r);
    }
  }
  if (out.value) {
    auto *p = static_cast<uint8_t *>(out.value);
    written->assign(p, p + out.length);
    hba__free_buffer(&out);
  }
  return rc;
}

TEST(HbaRecords, ByteFixtures) {
  std::vector<Fixture> all = load();
  ASSERT_FALSE(all.empty());
  for (const Fixture &f : all) {
    // Drops the error of the fixture before, which error_row() would otherwise report for this
    // one.
    cu_set_no_error_1();
    std::vector<uint8_t> written;
    int rc = read_write(f, &written);
    if (f.result == "ok" || f.result == "read") {
      EXPECT_EQ(rc, 0) << f.name;
      if (f.result == "ok") {
        EXPECT_EQ(written, f.bytes) << f.name;
      }
    } else {
      // stoi stops at the colon, so "12:34" gives code 12 and row 34.
      int code = std::stoi(f.result), row = std::stoi(f.result.substr(f.result.find(':') + 1));
      EXPECT_EQ(rc, code) << f.name;
      EXPECT_EQ(error_row(), row) << f.name;
    }
  }
}

TEST(HbaRecords, WritersRefuseWhatTheyCannotSize) {
  // Version 3 has no size: memcalc answers 0, and the writer must then fail before it allocates
  // anything.
  hba_creds_desc c{HBA_C_CREDS_MAGIC, 3, 0, {0, nullptr}, {0, nullptr}};
  sec_buffer_desc out{0, nullptr};
  EXPECT_EQ(hba_marshal_creds_memcalc(&c), 0u);
  EXPECT_EQ(hba_marshal_creds(&c, &out), 23);
  EXPECT_EQ(error_row(), HBA_M_LIBFAIL);
  EXPECT_EQ(out.value, nullptr);
  EXPECT_EQ(hba_marshal_request(nullptr, &out), 4);
  EXPECT_EQ(error_row(), HBA_M_BADARG);
  // A version-2 credential without a host list is written with an empty one (count 0).
  c.version = 2;
  ASSERT_EQ(hba_marshal_creds(&c, &out), 0);
  // Reading the bytes back shows that the list is present with no entries, not missing.
  hba_creds_desc back;
  ASSERT_EQ(hba_unmarshal_creds(&out, &back), 0);
  ASSERT_NE(back.client_host.value, nullptr);
  EXPECT_EQ(static_cast<hba_hostidlist_desc *>(back.client_host.value)->count, 0u);
  hba_release_creds(&back);
  hba__free_buffer(&out);
}

}  // namespace
