// The four records of host-based authentication version one: writers sized in advance (one
// allocation, no growth), readers over a bounded reader that accept fields in any order,
// refuse a repeated field, skip unknown labels and stop at the end label.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "vn/bytes.h"
#include "vn/hba_rec.h"
#include "vn/vnhba_msg.h"

int32_t hba__set_error(int32_t code, int row, ...) {
  va_list ap;
  va_start(ap, row);
  cu_vset_error_1(code, nullptr, VNHBA_MSG_CAT, VNHBA_MSG_SET, row, vnhba_msg_text(row), ap);
  va_end(ap);
  return code;
}

namespace {

const char *txt(const sec_buffer_desc &b) {
  return b.value && b.length > 0 ? static_cast<const char *>(b.value) : nullptr;
}
uint32_t blen(const sec_buffer_desc &b) { return b.value && b.length > 0 ? static_cast<uint32_t>(b.length) : 0; }
const hba_hostidlist_desc *lst(const sec_buffer_desc &b) {
  return static_cast<const hba_hostidlist_desc *>(b.value);
}
// The text's length once encoded in UTF-8, with its 0 byte; 0 for an absent text.
uint32_t slen(const sec_buffer_desc &b) {
  const char *t = txt(b);
  if (!t) return 0;
  size_t n = strnlen(t, static_cast<size_t>(b.length));
  if (n == static_cast<size_t>(b.length)) return static_cast<uint32_t>(n + 1);  // writer refuses it
  // A text that cannot be converted is sized as it is; the writer then reports the failure.
  sec_buffer_desc o{0, nullptr};
  if (cas__encode_string(t, &o) != 0) return static_cast<uint32_t>(n + 1);
  uint32_t len = static_cast<uint32_t>(o.length);
  cas__safe_free(o.value, len);
  return len;
}
uint32_t lsize(const sec_buffer_desc &b) { return 2 + cas__marshal_hostidlist_memcalc(lst(b)); }

struct W {
  unsigned char *start, *pos;
  uint32_t cap;
  int rc = 0;
  void i(uint16_t l, uint32_t v) {
    if (!rc) rc = cas__marshal_32int(l, v, 0, &cap, &start, &pos);
  }
  void s(uint16_t l, const sec_buffer_desc &b) {
    if (rc) return;
    const char *t = txt(b);
    if (t && !memchr(t, 0, static_cast<size_t>(b.length)))
      rc = hba__set_error(4, HBA_M_BADDATA);
    else
      rc = cas__marshal_string(l, t, 0, &cap, &start, &pos);
  }
  void b(uint16_t l, const sec_buffer_desc &v) {
    if (!rc) rc = cas__marshal_bytestream(l, txt(v), blen(v), 0, &cap, &start, &pos);
  }
  void list(uint16_t l, const sec_buffer_desc &v) {
    if (!rc) rc = cas__marshal_hostidlist(l, lst(v), 0, &cap, &start, &pos);
  }
  void host(uint16_t l, int version, const sec_buffer_desc &v) {
    if (version == 2) list(l, v);
    else s(l, v);
  }
  void err(uint16_t l, const cu_error_t *e) {
    if (!rc) rc = cas__marshal_errblock(l, e, 0, &cap, &start, &pos);
  }
  void key(uint16_t l, const hba_skey_desc &k) {
    if (!rc && k.value) rc = cas__marshal_seckey(l, &k, 0, &cap, &start, &pos);
  }
  void end(uint16_t l) {
    if (!rc) rc = cas__marshal_16label(l, 0, &cap, &start, &pos);
  }
};

template <class F>
int write_record(const void *rec, sec_buffer_t out, const char *name, const char *calc, uint32_t size,
                 F body) {
  if (!rec) return hba__set_error(4, HBA_M_BADARG, name, 1, 0);
  if (!out) return hba__set_error(4, HBA_M_BADARG, name, 2, 0);
  if (size == 0) return hba__set_error(23, HBA_M_LIBFAIL, calc, 0, name);
  auto *buf = static_cast<unsigned char *>(std::calloc(size, 1));
  if (!buf) return hba__set_error(6, HBA_M_NOMEM, name, static_cast<int>(size));
  W w{buf, buf, size};
  body(w);
  if (w.rc) {
    cas__safe_free(w.start, size);
    return w.rc;
  }
  out->length = static_cast<int32_t>(w.pos - w.start);
  out->value = w.start;
  return 0;
}

// The reading loop shared by the four readers; `field` reads one field of the record's own
// labels (the repeat test is made here).
template <class F>
int read_record(const sec_buffer_desc *in, uint16_t first, uint16_t last, uint16_t end,
                uint32_t *seen, F field) {
  vn::Reader r(in->value, static_cast<size_t>(in->length));
  while (!r.empty()) {
    uint16_t label;
    int rc = cas__unmarshal_16label(&r, &label);
    if (rc) return rc;
    if (label < first) return hba__set_error(4, HBA_M_BADDATA);
    if (label == end) break;
    if (label <= last) {
      uint32_t bit = 1u << (label - first);
      if (*seen & bit) return hba__set_error(4, HBA_M_REPEAT);
      *seen |= bit;
      if ((rc = field(label, &r))) return rc;
    } else if ((rc = cas__unmarshal_skip(&r))) {
      return rc;
    }
  }
  return 0;
}

int rd_int(vn::Reader *r, uint32_t *v) { return cas__unmarshal_32int(r, v); }
int rd_list(vn::Reader *r, sec_buffer_desc *b, const char *who) {
  auto *l = static_cast<hba_hostidlist_desc *>(std::calloc(1, sizeof(hba_hostidlist_desc)));
  if (!l) return hba__set_error(6, HBA_M_NOMEM, who, static_cast<int>(sizeof(hba_hostidlist_desc)));
  int rc = cas__unmarshal_hostidlist(r, l);
  if (rc) {
    std::free(l);
    return rc;
  }
  b->value = l;
  b->length = static_cast<int32_t>(l->count * 12);
  return 0;
}
int rd_host(vn::Reader *r, int32_t version, uint32_t seen, uint16_t vlabel, uint16_t first,
            sec_buffer_desc *b, const char *who) {
  if (!(seen & (1u << (vlabel - first))) || (version != 1 && version != 2))
    return hba__set_error(4, HBA_M_BADDATA);
  return version == 1 ? cas__unmarshal_string_buffer(r, b) : rd_list(r, b, who);
}

bool bad_input(const sec_buffer_desc *in) { return !in || in->length <= 0 || !in->value; }

void free_host(sec_buffer_desc *b, int version) {
  if (version == 2) hba__free_idlist_buffer(b);
  else hba__free_buffer(b);
}

}  // namespace

int hba__marshal_endlabel(uint16_t label, unsigned char **pos) {
  if (!pos || !*pos) return hba__set_error(23, HBA_M_BADARG, "hba__marshal_endlabel", 2, 0);
  int rc = cas__encode_16int(&label, *pos);
  if (rc == 0) *pos += 2;
  return rc;
}

// ---- sizes --------------------------------------------------------------------------------
uint32_t hba_marshal_request_memcalc(const hba_request_desc *r) {
  if (!r) return 0;
  return 50 + slen(r->target_name) + slen(r->target_host) + blen(r->creds);
}
uint32_t hba_marshal_reply_memcalc(const hba_reply_desc *r) {
  if (!r) return 0;
  uint32_t n = 60 + cas__marshal_errblock_memcalc(r->error) + blen(r->creds) + slen(r->client_id);
  if (r->skey.value) n += 22 + static_cast<uint32_t>(r->skey.length > 0 ? r->skey.length : 0);
  return n;
}
uint32_t hba_marshal_creds_memcalc(const hba_creds_desc *r) {
  if (!r) return 0;
  if (r->version == 1) return 44 + slen(r->client_host) + blen(r->encdata);
  if (r->version == 2) return 38 + lsize(r->client_host) + blen(r->encdata);
  return 0;
}
uint32_t hba_marshal_encdata_memcalc(const hba_encdata_desc *r) {
  if (!r) return 0;
  uint32_t spares = blen(r->spare_a) + blen(r->skey_value) + blen(r->spare_b);
  if (r->version == 1) return 78 + slen(r->client_host) + slen(r->client_user) + slen(r->target) + spares;
  if (r->version == 2) return 66 + lsize(r->client_host) + lsize(r->target) + slen(r->client_user) + spares;
  return 0;
}

// ---- writers ------------------------------------------------------------------------------
int hba_marshal_request(const hba_request_desc *r, sec_buffer_t out) {
  return write_record(r, out, "hba_marshal_request", "hba_marshal_request_memcalc", hba_marshal_request_memcalc(r),
                      [&](W &w) {
                        w.i(HBA_L_REQ_MAGIC, r->magic);
                        w.i(HBA_L_REQ_VERSION, static_cast<uint32_t>(r->version));
                        w.i(HBA_L_REQ_FLAGS, r->flags);
                        w.s(HBA_L_REQ_TNAME, r->target_name);
                        w.s(HBA_L_REQ_THOST, r->target_host);
                        w.b(HBA_L_REQ_CREDS, r->creds);
                        w.end(HBA_L_REQ_END);
                      });
}
int hba_marshal_reply(const hba_reply_desc *r, sec_buffer_t out) {
  return write_record(r, out, "hba_marshal_reply", "hba_marshal_reply_memcalc", hba_marshal_reply_memcalc(r),
                      [&](W &w) {
                        w.i(HBA_L_REP_MAGIC, r->magic);
                        w.i(HBA_L_REP_VERSION, static_cast<uint32_t>(r->version));
                        w.i(HBA_L_REP_FLAGS, r->flags);
                        w.i(HBA_L_REP_STATUS, static_cast<uint32_t>(r->status));
                        w.err(HBA_L_REP_ERROR, r->error);
                        w.key(HBA_L_REP_SKEY, r->skey);
                        w.b(HBA_L_REP_CREDS, r->creds);
                        w.s(HBA_L_REP_CLIENTID, r->client_id);
                        w.end(HBA_L_REP_END);
                      });
}
int hba_marshal_creds(const hba_creds_desc *r, sec_buffer_t out) {
  return write_record(r, out, "hba_marshal_creds", "hba_marshal_creds_memcalc", hba_marshal_creds_memcalc(r),
                      [&](W &w) {
                        w.i(HBA_L_CRD_MAGIC, r->magic);
                        w.i(HBA_L_CRD_VERSION, static_cast<uint32_t>(r->version));
                        w.i(HBA_L_CRD_TIDTYPE, static_cast<uint32_t>(r->target_id_type));
                        w.host(HBA_L_CRD_CHOST, r->version, r->client_host);
                        w.b(HBA_L_CRD_ENCDATA, r->encdata);
                        w.end(HBA_L_CRD_END);
                      });
}
int hba_marshal_encdata(const hba_encdata_desc *r, sec_buffer_t out) {
  return write_record(r, out, "hba_marshal_encdata", "hba_marshal_encdata_memcalc",
                      hba_marshal_encdata_memcalc(r), [&](W &w) {
                        w.i(HBA_L_ENC_MAGIC, r->magic);
                        w.i(HBA_L_ENC_VERSION, static_cast<uint32_t>(r->version));
                        w.i(HBA_L_ENC_TSTAMP, static_cast<uint32_t>(r->timestamp));
                        w.host(HBA_L_ENC_CHOST, r->version, r->client_host);
                        w.s(HBA_L_ENC_CUSER, r->client_user);
                        // The target is the sixth field although its label is the record's highest.
                        w.host(HBA_L_ENC_TARGET, r->version, r->target);
                        w.b(HBA_L_ENC_SPARE_A, r->spare_a);
                        w.i(HBA_L_ENC_SKTYPE, r->skey_type);
                        w.b(HBA_L_ENC_SKVALUE, r->skey_value);
                        w.b(HBA_L_ENC_SPARE_B, r->spare_b);
                        w.end(HBA_L_ENC_END);
                      });
}

// ---- readers ------------------------------------------------------------------------------
int hba_unmarshal_request(const sec_buffer_desc *in, hba_request_desc *r) {
  if (bad_input(in))
    return hba__set_error(4, HBA_M_BADARG, "hba_unmarshal_request", 1, static_cast<unsigned>(reinterpret_cast<uintptr_t>(in)));
  if (!r) return hba__set_error(4, HBA_M_BADARG, "hba_unmarshal_request", 2, 0);
  std::memset(r, 0, sizeof *r);
  uint32_t seen = 0;
  int rc = read_record(in, HBA_L_REQ_MAGIC, HBA_L_REQ_CREDS, HBA_L_REQ_END, &seen, [&](uint16_t l, vn::Reader *p) {
    uint32_t v = 0;
    int c;
    switch (l) {
      case HBA_L_REQ_MAGIC: c = rd_int(p, &r->magic); break;
      case HBA_L_REQ_VERSION: c = rd_int(p, &v); r->version = static_cast<int32_t>(v); break;
      case HBA_L_REQ_FLAGS: c = rd_int(p, &r->flags); break;
      case HBA_L_REQ_TNAME: c = cas__unmarshal_string_buffer(p, &r->target_name); break;
      case HBA_L_REQ_THOST: c = cas__unmarshal_string_buffer(p, &r->target_host); break;
      default: c = cas__unmarshal_bytestream_buffer(p, &r->creds); break;
    }
    return c;
  });
  if (rc) hba_release_request(r);
  return rc;
}

int hba_unmarshal_reply(const sec_buffer_desc *in, hba_reply_desc *r) {
  if (bad_input(in))
    return hba__set_error(4, HBA_M_BADARG, "hba_unmarshal_reply", 1, static_cast<unsigned>(reinterpret_cast<uintptr_t>(in)));
  if (!r) return hba__set_error(4, HBA_M_BADARG, "hba_unmarshal_reply", 2, 0);
  std::memset(r, 0, sizeof *r);
  uint32_t seen = 0;
  int rc = read_record(in, HBA_L_REP_MAGIC, HBA_L_REP_CLIENTID, HBA_L_REP_END, &seen, [&](uint16_t l, vn::Reader *p) {
    uint32_t v = 0, len = 0;
    int c;
    switch (l) {
      case HBA_L_REP_MAGIC: c = rd_int(p, &r->magic); break;
      case HBA_L_REP_VERSION: c = rd_int(p, &v); r->version = static_cast<int32_t>(v); break;
      case HBA_L_REP_FLAGS: c = rd_int(p, &r->flags); break;
      case HBA_L_REP_STATUS: c = rd_int(p, &v); r->status = static_cast<int32_t>(v); break;
      case HBA_L_REP_ERROR: c = cas__unmarshal_errblock(p, &len, &r->error); break;
      case HBA_L_REP_SKEY: c = cas__unmarshal_seckey(p, &len, &r->skey); break;
      case HBA_L_REP_CREDS: c = cas__unmarshal_bytestream_buffer(p, &r->creds); break;
      default: c = cas__unmarshal_string_buffer(p, &r->client_id); break;
    }
    return c;
  });
  if (rc) hba_release_reply(r);
  return rc;
}

int hba_unmarshal_creds(const sec_buffer_desc *in, hba_creds_desc *r) {
  if (bad_input(in))
    return hba__set_error(4, HBA_M_BADARG, "hba_unmarshal_creds", 1, static_cast<unsigned>(reinterpret_cast<uintptr_t>(in)));
  if (!r) return hba__set_error(4, HBA_M_BADARG, "hba_unmarshal_creds", 2, 0);
  std::memset(r, 0, sizeof *r);
  uint32_t seen = 0;
  int rc = read_record(in, HBA_L_CRD_MAGIC, HBA_L_CRD_ENCDATA, HBA_L_CRD_END, &seen, [&](uint16_t l, vn::Reader *p) {
    uint32_t v = 0;
    int c;
    switch (l) {
      case HBA_L_CRD_MAGIC: c = rd_int(p, &r->magic); break;
      case HBA_L_CRD_VERSION: c = rd_int(p, &v); r->version = static_cast<int32_t>(v); break;
      case HBA_L_CRD_TIDTYPE: c = rd_int(p, &v); r->target_id_type = static_cast<int32_t>(v); break;
      case HBA_L_CRD_CHOST:
        c = rd_host(p, r->version, seen, HBA_L_CRD_VERSION, HBA_L_CRD_MAGIC, &r->client_host, "hba_unmarshal_creds");
        break;
      default: c = cas__unmarshal_bytestream_buffer(p, &r->encdata); break;
    }
    return c;
  });
  if (rc == 0 && seen != 0x1fu) rc = hba__set_error(4, HBA_M_MISSING);
  if (rc) hba_release_creds(r);
  return rc;
}

int hba_unmarshal_encdata(const sec_buffer_desc *in, hba_encdata_desc *r) {
  if (bad_input(in))
    return hba__set_error(4, HBA_M_BADARG, "hba_unmarshal_encdata", 1, static_cast<unsigned>(reinterpret_cast<uintptr_t>(in)));
  if (!r) return hba__set_error(4, HBA_M_BADARG, "hba_unmarshal_encdata", 2, 0);
  uint32_t seen = 0;
  int rc = read_record(in, HBA_L_ENC_MAGIC, HBA_L_ENC_TARGET, HBA_L_ENC_END, &seen, [&](uint16_t l, vn::Reader *p) {
    uint32_t v = 0;
    int c;
    switch (l) {
      case HBA_L_ENC_MAGIC: c = rd_int(p, &r->magic); break;
      case HBA_L_ENC_VERSION: c = rd_int(p, &v); r->version = static_cast<int32_t>(v); break;
      case HBA_L_ENC_TSTAMP: c = rd_int(p, &v); r->timestamp = static_cast<int32_t>(v); break;
      case HBA_L_ENC_CHOST:
        c = rd_host(p, r->version, seen, HBA_L_ENC_VERSION, HBA_L_ENC_MAGIC, &r->client_host, "hba_unmarshal_encdata(1)");
        break;
      case HBA_L_ENC_CUSER: c = cas__unmarshal_string_buffer(p, &r->client_user); break;
      case HBA_L_ENC_TARGET:
        c = rd_host(p, r->version, seen, HBA_L_ENC_VERSION, HBA_L_ENC_MAGIC, &r->target, "hba_unmarshal_encdata(2)");
        break;
      case HBA_L_ENC_SPARE_A: c = cas__unmarshal_bytestream_buffer(p, &r->spare_a); break;
      case HBA_L_ENC_SKTYPE: c = rd_int(p, &r->skey_type); break;
      case HBA_L_ENC_SKVALUE: c = cas__unmarshal_bytestream_buffer(p, &r->skey_value); break;
      default: c = cas__unmarshal_bytestream_buffer(p, &r->spare_b); break;
    }
    return c;
  });
  if (rc == 0 && seen != 0x3ffu) rc = hba__set_error(4, HBA_M_MISSING);
  if (rc) hba_release_encdata(r);
  return rc;
}

// ---- release ------------------------------------------------------------------------------
void hba__free_buffer(sec_buffer_t b) {
  if (!b) return;
  if (b->value) cas__safe_free(b->value, static_cast<uint32_t>(b->length > 0 ? b->length : 0));
  b->value = nullptr;
  b->length = 0;
}

void hba__free_idlist_buffer(sec_buffer_t b) {
  if (!b) return;
  if (b->value) cas__release_hostidlist(static_cast<hba_hostidlist_desc *>(b->value), 1);
  b->value = nullptr;
  b->length = 0;
}

int hba_release_request(hba_request_desc *r) {
  if (!r) return 0;
  hba__free_buffer(&r->target_name);
  hba__free_buffer(&r->target_host);
  hba__free_buffer(&r->creds);
  std::memset(r, 0, sizeof *r);
  return 0;
}

int hba_release_reply(hba_reply_desc *r) {
  if (!r) return 0;
  if (r->error) cu_rel_error_1(r->error);
  if (r->skey.value) cas__safe_free(r->skey.value, static_cast<uint32_t>(r->skey.length > 0 ? r->skey.length : 0));
  hba__free_buffer(&r->creds);
  hba__free_buffer(&r->client_id);
  std::memset(r, 0, sizeof *r);
  return 0;
}

int hba_release_creds(hba_creds_desc *r) {
  if (!r) return 0;
  free_host(&r->client_host, r->version);
  hba__free_buffer(&r->encdata);
  std::memset(r, 0, sizeof *r);
  return 0;
}

int hba_release_encdata(hba_encdata_desc *r) {
  if (!r) return 0;
  free_host(&r->client_host, r->version);
  free_host(&r->target, r->version);
  hba__free_buffer(&r->client_user);
  hba__free_buffer(&r->spare_a);
  hba__free_buffer(&r->skey_value);
  hba__free_buffer(&r->spare_b);
  std::memset(r, 0, sizeof *r);
  return 0;
}

// ---- constructors and destructors -----------------------------------------------------------
hba_request_t hba__request_new(void) {
  auto *r = static_cast<hba_request_t>(std::calloc(1, sizeof(hba_request_desc)));
  if (r) {
    r->magic = HBA_C_REQUEST_MAGIC;
    r->version = 1;
  }
  return r;
}
int hba__request_delete(hba_request_t r) {
  if (!r) return 0;
  hba__free_buffer(&r->target_name);
  hba__free_buffer(&r->target_host);
  hba__free_buffer(&r->creds);
  return 0;
}
void hba__reply_init(hba_reply_desc *r) {
  std::memset(r, 0, sizeof *r);
  r->magic = HBA_C_REPLY_MAGIC;
  r->version = 1;
}
hba_reply_t hba__reply_new(void) {
  auto *r = static_cast<hba_reply_t>(std::malloc(sizeof(hba_reply_desc)));
  if (!r) {
    hba__set_error(6, HBA_M_NOMEM_SRC, "src/hba_records.cpp", __LINE__);
    return nullptr;
  }
  hba__reply_init(r);
  return r;
}
int hba__reply_delete(hba_reply_t r, int keep) {
  if (!r) return 0;
  if (r->error) cu_rel_error_1(r->error);
  r->error = nullptr;
  if (!keep) {
    hba__free_buffer(&r->creds);
    if (r->skey.value) cas__safe_free(r->skey.value, static_cast<uint32_t>(r->skey.length > 0 ? r->skey.length : 0));
    hba__free_buffer(&r->client_id);
  }
  std::memset(r, 0, sizeof *r);
  return 0;
}
int hba__reply_add_key(hba_reply_t r, const hba_skey_desc *key) {
  if (!r || !key) return hba__set_error(23, HBA_M_DBADARG, "hba__reply_add_key", r ? 2 : 1, 0);
  unsigned char *copy = nullptr;
  if (key->value && key->length > 0) {
    copy = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(key->length)));
    if (!copy) return hba__set_error(6, HBA_M_NOMEM_SRC, "src/hba_records.cpp", __LINE__);
    std::memcpy(copy, key->value, static_cast<size_t>(key->length));
  }
  r->skey.type = key->type;
  r->skey.length = copy ? key->length : 0;
  r->skey.value = copy;
  return 0;
}
hba_creds_t hba__creds_new(void) {
  auto *c = static_cast<hba_creds_t>(std::calloc(1, sizeof(hba_creds_desc)));
  if (c) {
    c->magic = HBA_C_CREDS_MAGIC;
    c->version = HBA_C_CREDS_V1;
  }
  return c;
}
void hba__creds_delete(hba_creds_t c, int keep) {
  if (!c) return;
  hba__free_buffer(&c->encdata);
  if (!keep) free_host(&c->client_host, c->version);
  std::memset(c, 0, sizeof *c);
}
void hba__creds_release(hba_creds_t c) {
  if (!c) return;
  hba__creds_delete(c, 0);
  cas__safe_free(c, sizeof *c);
}
hba_encdata_t hba__encdata_new(void) {
  auto *e = static_cast<hba_encdata_t>(std::calloc(1, sizeof(hba_encdata_desc)));
  if (e) {
    e->magic = HBA_C_ENCDATA_MAGIC;
    e->version = 1;
  }
  return e;
}
void hba__encdata_delete(hba_encdata_t e, int keep) {
  if (!e) return;
  hba__free_buffer(&e->spare_a);
  hba__free_buffer(&e->skey_value);
  hba__free_buffer(&e->spare_b);
  free_host(&e->target, e->version);
  if (!keep) {
    free_host(&e->client_host, e->version);
    hba__free_buffer(&e->client_user);
  }
  std::memset(e, 0, sizeof *e);
}
void hba__encdata_release(hba_encdata_t e) {
  if (!e) return;
  hba__encdata_delete(e, 0);
  cas__safe_free(e, sizeof *e);
}
hba_skey_t hba__skey_new(void) { return static_cast<hba_skey_t>(std::calloc(1, sizeof(hba_skey_desc))); }
void hba__skey_delete(hba_skey_t k) {
  if (!k) return;
  if (k->value) cas__safe_free(k->value, static_cast<uint32_t>(k->length > 0 ? k->length : 0));
  std::memset(k, 0, sizeof *k);
  std::free(k);
}
