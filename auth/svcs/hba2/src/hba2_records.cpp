// The four records of version two over the tagged fields.
#include <cstdlib>
#include <cstring>

#include "vn/bytes.h"
#include "vn/hba2_rec.h"
#include "vn/vnhba_msg.h"

void (*hba2__trace_hook)(uint32_t id, int rc, int32_t length);

namespace {

const char *txt(const sec_buffer_desc &b) {
  return b.value && b.length > 0 ? static_cast<const char *>(b.value) : nullptr;
}
uint32_t blen(const sec_buffer_desc &b) {
  return b.value && b.length > 0 ? static_cast<uint32_t>(b.length) : 0;
}
// A text's stored length (its 0 byte counted); the writer refuses a UTF-8 form that is longer.
uint32_t slen(const sec_buffer_desc &b) { return txt(b) ? static_cast<uint32_t>(b.length) : 0; }
uint32_t idsize(const hba_hostid_desc &id) {
  hba_hostidlist_desc one{1, const_cast<hba_hostid_desc *>(&id)};
  return 2 + cas__marshal_hostidlist_memcalc(&one);
}
bool has_node_id(uint32_t flags) {
  return (flags & HBA2_C_CRED_CLIENT) && (flags & HBA2_C_CRED_NODEID);
}

struct W {
  unsigned char *start, *pos;
  uint32_t cap;
  int rc = 0;
  void i(uint16_t l, uint32_t v) {
    if (!rc) rc = cas__marshal_32int(l, v, 0, &cap, &start, &pos);
  }
  void q(uint16_t l, uint64_t v) {
    if (!rc) rc = cas__marshal_64int(l, v, 0, &cap, &start, &pos);
  }
  void s(uint16_t l, const sec_buffer_desc &b) {
    if (rc) return;
    const char *t = txt(b);
    if (t && !memchr(t, 0, static_cast<size_t>(b.length)))
      rc = hba2__set_error(4, VNHBA_M_BADDATA);
    else
      rc = cas__marshal_string(l, t, 0, &cap, &start, &pos);
  }
  void b(uint16_t l, const sec_buffer_desc &v) {
    if (!rc) rc = cas__marshal_bytestream(l, txt(v), blen(v), 0, &cap, &start, &pos);
  }
  void list(uint16_t l, const hba_hostidlist_desc *v) {
    if (!rc) rc = cas__marshal_hostidlist(l, v, 0, &cap, &start, &pos);
  }
  void id(uint16_t l, const hba_hostid_desc &v) {
    hba_hostidlist_desc one{1, const_cast<hba_hostid_desc *>(&v)};
    list(l, &one);
  }
  void err(uint16_t l, const cu_error_t *e) {
    if (!rc) rc = cas__marshal_errblock(l, e, 0, &cap, &start, &pos);
  }
  void end(uint16_t l) {
    if (!rc) rc = cas__marshal_16label(l, 0, &cap, &start, &pos);
  }
};

void trace(uint32_t id, int rc, int32_t length) {
  if (hba2__trace_hook) hba2__trace_hook(id, rc, length);
}

template <class F>
int write_record(const void *rec, sec_buffer_t out, const char *name, const char *sizer,
                 uint32_t base, uint32_t size, F body) {
  trace(base, 0, 0);
  int rc = 0;
  int32_t written = 0;
  if (!rec) {
    rc = hba2__set_error(4, VNHBA_M_BADARG, name, 1, 0);
  } else if (!out) {
    rc = hba2__set_error(4, VNHBA_M_BADARG, name, 2, 0);
  } else if (size == 0) {
    rc = hba2__set_error(23, VNHBA_M_LIBFAIL, sizer, 0, name);
  } else if (auto *buf = static_cast<unsigned char *>(std::calloc(size, 1)); !buf) {
    rc = hba2__set_error(6, VNHBA_M_NOMEM, std::strcmp(name, "hba2_marshal_request") ? name
                                                   : "hba2_marshal_request[2]", static_cast<int>(size));
  } else {
    W w{buf, buf, size};
    body(w);
    if ((rc = w.rc)) {
      cas__safe_free(w.start, size);
    } else {
      written = static_cast<int32_t>(w.pos - w.start);
      out->length = written;
      out->value = w.start;
    }
  }
  // Lengths only: the bytes hold session keys and signatures.
  trace(rc ? base + 4 : base + 5, rc, written);
  return rc;
}

// The reading loop of the four readers; `field` reads one of the record's own labels.
template <class F>
int read_loop(const sec_buffer_desc *in, uint16_t first, uint16_t last, uint16_t end,
              const char *name, F field) {
  vn::Reader r(in->value, static_cast<size_t>(in->length));
  uint32_t seen = 0;
  while (!r.empty()) {
    uint16_t label;
    int rc = cas__unmarshal_16label(&r, &label);
    if (rc) return rc;
    if (label < first) return hba2__set_error(4, VNHBA_M_BADDATA);
    if (label == end) break;
    if (label <= last) {
      uint32_t bit = 1u << (label - first);
      if (seen & bit) return hba2__set_error(4, HBA2_M_REPEAT, name, HBA2_SRC, __LINE__);
      seen |= bit;
      if ((rc = field(label, &r))) return rc;
    } else if ((rc = cas__unmarshal_skip(&r))) {
      return rc;
    }
  }
  return 0;
}

template <class R, class F, class Rel>
int read_record(const sec_buffer_desc *in, R *rec, const char *name, uint32_t base, uint16_t first,
                uint16_t last, uint16_t end, F field, Rel release) {
  trace(base, 0, 0);
  int rc;
  if (!in || in->length <= 0 || !in->value) {
    rc = hba2__set_error(4, VNHBA_M_BADARG, name, 1, static_cast<int>(reinterpret_cast<uintptr_t>(in)));
  } else if (!rec) {
    rc = hba2__set_error(4, VNHBA_M_BADARG, name, 2, 0);
  } else {
    std::memset(rec, 0, sizeof *rec);
    rc = read_loop(in, first, last, end, name, [&](uint16_t l, vn::Reader *r) { return field(l, r); });
    if (rc) release(rec);
  }
  trace(rc ? base + 4 : base + 3, rc, 0);
  return rc;
}

int rd_int(vn::Reader *r, uint32_t *v) { return cas__unmarshal_32int(r, v); }
// A host identity carried as a list that must hold exactly one entry.
int rd_id(vn::Reader *r, hba_hostid_desc *id) {
  hba_hostidlist_desc l{0, nullptr};
  int rc = cas__unmarshal_hostidlist(r, &l);
  if (rc) return rc;
  if (l.count != 1) {
    cas__release_hostidlist(&l, 0);
    return hba2__set_error(13, HBA2_M_REPEAT, "hba2_unmarshal_cred", HBA2_SRC, __LINE__);
  }
  *id = l.ids[0];
  std::free(l.ids);
  return 0;
}
void rel(sec_buffer_desc *b) {
  if (b->value) cas__safe_free(b->value, blen(*b));
  b->value = nullptr;
  b->length = 0;
}
void rel_id(hba_hostid_desc *id) {
  if (id->text) cas__safe_free(id->text, static_cast<uint32_t>(std::strlen(id->text) + 1));
  *id = {};
}

}  // namespace

// ---- sizes ---------------------------------------------------------------------------------
uint32_t hba2__sizeof_request(const hba2_request_desc *r) {
  if (!r) return 0;
  return 50 + slen(r->target_name) + slen(r->target_host) + blen(r->ccdb);
}
uint32_t hba2__sizeof_reply(const hba2_reply_desc *r) {
  if (!r) return 0;
  return 82 + cas__marshal_errblock_memcalc(r->error) + slen(r->name) + slen(r->host) + blen(r->skey) +
         blen(r->ccdb);
}
uint32_t hba2__sizeof_ccdb(const hba2_ccdb_desc *r) {
  if (!r) return 0;
  return 44 + blen(r->cred) + blen(r->signature);
}
uint32_t hba2__sizeof_cred(const hba2_cred_desc *r) {
  if (!r) return 0;
  uint32_t n = 88 + slen(r->owner) + slen(r->target_name) + blen(r->skey) + idsize(r->target_host) + 2 +
               cas__marshal_hostidlist_memcalc(&r->hosts);
  if (has_node_id(r->flags)) n += idsize(r->node_id);
  return n;
}

// ---- writers -------------------------------------------------------------------------------
int hba2_marshal_request(const hba2_request_desc *r, sec_buffer_t out) {
  return write_record(r, out, "hba2_marshal_request", "hba2__sizeof_request", 436, hba2__sizeof_request(r),
                      [&](W &w) {
                        w.i(0xB1A0, r->magic);
                        w.i(0xB1A1, r->version);
                        w.i(0xB1A2, r->flags);
                        w.s(0xB1A3, r->target_name);
                        w.s(0xB1A4, r->target_host);
                        w.b(0xB1A5, r->ccdb);
                        w.end(0xB1AF);
                      });
}
int hba2_marshal_reply(const hba2_reply_desc *r, sec_buffer_t out) {
  return write_record(r, out, "hba2_marshal_reply", "hba2__sizeof_reply", 448, hba2__sizeof_reply(r), [&](W &w) {
    w.i(0xB1B0, r->magic);
    w.i(0xB1B1, r->version);
    w.i(0xB1B2, r->flags);
    w.i(0xB1B3, r->status);
    w.err(0xB1B4, r->error);
    w.i(0xB1B5, static_cast<uint32_t>(r->ctx_lifetime));
    w.s(0xB1B6, r->name);
    w.s(0xB1B7, r->host);
    w.b(0xB1B8, r->skey);
    w.b(0xB1B9, r->ccdb);
    w.end(0xB1BF);
  });
}
int hba2_marshal_ccdb(const hba2_ccdb_desc *r, sec_buffer_t out) {
  return write_record(r, out, "hba2_marshal_ccdb", "hba2__sizeof_ccdb", 460, hba2__sizeof_ccdb(r), [&](W &w) {
    w.i(0xB1C0, r->magic);
    w.i(0xB1C1, r->version);
    w.i(0xB1C2, r->reserved);
    w.b(0xB1C3, r->cred);
    w.b(0xB1C4, r->signature);
    w.end(0xB1CF);
  });
}
int hba2_marshal_cred(const hba2_cred_desc *r, sec_buffer_t out) {
  return write_record(r, out, "hba2_marshal_cred", "hba2__sizeof_cred", 472, hba2__sizeof_cred(r), [&](W &w) {
    w.i(0xB1D0, r->magic);
    w.i(0xB1D1, r->version);
    w.i(0xB1D2, r->flags);
    w.i(0xB1D3, r->resolution);
    w.q(0xB1D4, static_cast<uint64_t>(r->time));
    w.q(0xB1D5, r->nonce);
    w.s(0xB1D6, r->owner);
    if (has_node_id(r->flags)) w.id(0xB1D7, r->node_id);
    w.list(0xB1D8, &r->hosts);
    w.s(0xB1D9, r->target_name);
    w.id(0xB1DA, r->target_host);
    w.b(0xB1DB, r->skey);
    w.end(0xB1DF);
  });
}

// ---- readers -------------------------------------------------------------------------------
int hba2_unmarshal_request(const sec_buffer_desc *in, hba2_request_desc *r) {
  return read_record(in, r, "hba2_unmarshal_request", 442, 0xB1A0, 0xB1A5, 0xB1AF,
                     [&](uint16_t l, vn::Reader *p) {
                       switch (l) {
                         case 0xB1A0: return rd_int(p, &r->magic);
                         case 0xB1A1: return rd_int(p, &r->version);
                         case 0xB1A2: return rd_int(p, &r->flags);
                         case 0xB1A3: return cas__unmarshal_string_buffer(p, &r->target_name);
                         case 0xB1A4: return cas__unmarshal_string_buffer(p, &r->target_host);
                         default: return cas__unmarshal_bytestream_buffer(p, &r->ccdb);
                       }
                     },
                     hba2_release_request);
}
int hba2_unmarshal_reply(const sec_buffer_desc *in, hba2_reply_desc *r) {
  return read_record(in, r, "hba2_unmarshal_reply", 454, 0xB1B0, 0xB1B9, 0xB1BF,
                     [&](uint16_t l, vn::Reader *p) {
                       uint32_t len = 0;
                       switch (l) {
                         case 0xB1B0: return rd_int(p, &r->magic);
                         case 0xB1B1: return rd_int(p, &r->version);
                         case 0xB1B2: return rd_int(p, &r->flags);
                         case 0xB1B3: return rd_int(p, &r->status);
                         case 0xB1B4: return cas__unmarshal_errblock(p, &len, &r->error);
                         case 0xB1B5: return rd_int(p, reinterpret_cast<uint32_t *>(&r->ctx_lifetime));
                         case 0xB1B6: return cas__unmarshal_string_buffer(p, &r->name);
                         case 0xB1B7: return cas__unmarshal_string_buffer(p, &r->host);
                         case 0xB1B8: return cas__unmarshal_bytestream_buffer(p, &r->skey);
                         default: return cas__unmarshal_bytestream_buffer(p, &r->ccdb);
                       }
                     },
                     hba2_release_reply);
}
int hba2_unmarshal_ccdb(const sec_buffer_desc *in, hba2_ccdb_desc *r) {
  return read_record(in, r, "hba2_unmarshal_ccdb", 466, 0xB1C0, 0xB1C4, 0xB1CF,
                     [&](uint16_t l, vn::Reader *p) {
                       switch (l) {
                         case 0xB1C0: return rd_int(p, &r->magic);
                         case 0xB1C1: return rd_int(p, &r->version);
                         case 0xB1C2: return rd_int(p, &r->reserved);
                         case 0xB1C3: return cas__unmarshal_bytestream_buffer(p, &r->cred);
                         default: return cas__unmarshal_bytestream_buffer(p, &r->signature);
                       }
                     },
                     hba2_release_ccdb);
}
int hba2_unmarshal_cred(const sec_buffer_desc *in, hba2_cred_desc *r) {
  return read_record(in, r, "hba2_unmarshal_cred", 478, 0xB1D0, 0xB1DB, 0xB1DF,
                     [&](uint16_t l, vn::Reader *p) {
                       uint64_t v = 0;
                       int rc;
                       switch (l) {
                         case 0xB1D0: return rd_int(p, &r->magic);
                         case 0xB1D1: return rd_int(p, &r->version);
                         case 0xB1D2: return rd_int(p, &r->flags);
                         case 0xB1D3: return rd_int(p, &r->resolution);
                         case 0xB1D4:
                           if (!(rc = cas__unmarshal_64int(p, &v))) r->time = static_cast<int64_t>(v);
                           return rc;
                         case 0xB1D5: return cas__unmarshal_64int(p, &r->nonce);
                         case 0xB1D6: return cas__unmarshal_string_buffer(p, &r->owner);
                         case 0xB1D7: return rd_id(p, &r->node_id);
                         case 0xB1D8: return cas__unmarshal_hostidlist(p, &r->hosts);
                         case 0xB1D9: return cas__unmarshal_string_buffer(p, &r->target_name);
                         case 0xB1DA: return rd_id(p, &r->target_host);
                         default: return cas__unmarshal_bytestream_buffer(p, &r->skey);
                       }
                     },
                     hba2_release_cred);
}

// ---- release -------------------------------------------------------------------------------
void hba2_release_request(hba2_request_desc *r) {
  if (!r) return;
  rel(&r->target_name);
  rel(&r->target_host);
  rel(&r->ccdb);
}
void hba2_release_reply(hba2_reply_desc *r) {
  if (!r) return;
  if (r->error) cu_rel_error_1(r->error);
  r->error = nullptr;
  rel(&r->name);
  rel(&r->host);
  rel(&r->skey);
  rel(&r->ccdb);
}
void hba2_release_ccdb(hba2_ccdb_desc *r) {
  if (!r) return;
  rel(&r->cred);
  rel(&r->signature);
}
void hba2_release_cred(hba2_cred_desc *r) {
  if (!r) return;
  rel(&r->owner);
  rel_id(&r->node_id);
  cas__release_hostidlist(&r->hosts, 0);
  rel(&r->target_name);
  rel_id(&r->target_host);
  rel(&r->skey);
}
