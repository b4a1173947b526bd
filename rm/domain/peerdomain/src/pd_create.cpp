// Creating a peer domain: the define request of ZRQ.PeerDomain. The frame of the call (its
// locks, its one answer) and the checks of the request; what passes is handed to the settling
// of the members. Nothing is written anywhere before the commit.
#include "vn/pd_create.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "domainrm.h"
#include "drm_parallel.h"
#include "vn/pd_settle.h"
#include "vn/pdomain_class.h"

namespace domainrm {

namespace {

using vorn_rmf::rm_attribute_value;

constexpr const char* kSource = "PeerDomain";
constexpr const char* kFn = "PeerDomainRccp::defineResource";

enum : int32_t {
  kName = 0,
  kResourceHandle = 1,
  kTSPort = 5,
  kGSPort = 6,
  kKVQPort = 7,
  kQuorumType = 9,
  kLastAttr = 9,
};
// Bit lists over the attribute ids: refused at creation (1, 2, 3, 4, 8) and required (0).
constexpr uint8_t PeerDomainInvAttrList[2] = {0x1E, 0x01};
constexpr uint8_t PeerDomainReqdAttrList[2] = {0x01, 0x00};
bool inList(const uint8_t* list, int32_t id) { return (list[id / 8] >> (id % 8)) & 1; }

// Options elements.
enum : uint32_t {
  kOptNames = 0,
  kOptNumbers = 1,
  kOptContinue = 2,
  kOptQuorumGroup = 3,
  kOptFanout = 4,
  kOptCSSKType = 5,
  kOptCSSKInterval = 6,
  kOptQuorumFlags = 7,
  kOptPreferredFlags = 8,
};

constexpr const char* zavNameGoodChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";

const char* attrName(int32_t id) { return kPdPersResAttrs[id].pName; }

cu_error_t* common(uint32_t code, int32_t id) {
  cu_error_t* e = nullptr;
  if (code == vorn_rmf::RM_EBADATTRID)
    vorn_rmf::RMPkgCommonError(code, kFn, &e, id);
  else
    vorn_rmf::RMPkgCommonError(code, kFn, &e, attrName(id));
  return e;
}

cu_error_t* err(uint32_t code, int msg) { return pkg_error(code, msg, kFn, __LINE__, kSource, nullptr); }

// The name rules, in their order: null, empty, a reserved word or a character outside the set
// (128); too long (008); already a domain here (006).
cu_error_t* checkName(const char* s, const std::function<bool(const char*)>& exists) {
  if (!s || !*s || std::strcmp(s, "IW") == 0 || std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0 ||
      s[std::strspn(s, zavNameGoodChars)] != '\0')
    return err(2, 128);
  if (std::strlen(s) > kDomainNameMax) return pkg_error(3, 8, kFn, __LINE__, kSource, nullptr, s);
  if (exists && exists(s)) return pkg_error(1, 6, kFn, __LINE__, kSource, nullptr, s);
  return nullptr;
}

// The element when the count reaches it, else null.
const vn_structured_data_element_t* element(const vn_structured_data_t* opts, uint32_t i) {
  return opts && i < opts->element_count ? &opts->elements[i] : nullptr;
}

}  // namespace

bool validQuorumGroupName(const char* s) {
  if (!s) return false;
  size_t n = 0;
  for (; s[n]; ++n)
    if (static_cast<unsigned char>(s[n]) <= 0x20 || static_cast<unsigned char>(s[n]) >= 0x7f) return false;
  return n >= 1 && n <= kQuorumGroupNameMax;
}

cu_error_t* checkCreateAttributes(const rm_attribute_value* v, uint32_t n,
                                  const std::function<bool(const char*)>& exists, CreateRequest* out) {
  uint16_t seen = 0;
  out->columns.assign(1, CreateColumn{attrName(kResourceHandle), VN_RSRC_HANDLE_PTR, {}});
  for (uint32_t i = 0; v && i < n; ++i) {
    const int32_t id = v[i].rm_attribute_id;
    if (id < 0 || id > kLastAttr) return common(vorn_rmf::RM_EBADATTRID, id);
    if (seen & (1u << id)) return pkg_error(0x18004, 2, kFn, __LINE__, kSource, nullptr, attrName(id));
    if (v[i].rm_data_type != kPdPersResAttrs[id].dataType) return common(vorn_rmf::RM_EBADTYPE, id);
    if (inList(PeerDomainInvAttrList, id)) return pkg_error(0x10006, 1, kFn, __LINE__, kSource, nullptr, attrName(id));
    const vn_value_t& x = v[i].rm_value;
    cu_error_t* e = nullptr;
    switch (id) {
      case kName:
        e = checkName(x.ptr_char, exists);
        if (!e) out->name = x.ptr_char;
        break;
      case kTSPort:
        PeerDomainRccp::validatePort(&out->tsPort, x.val_uint32, attrName(id), &e);
        break;
      case kGSPort:
        PeerDomainRccp::validatePort(&out->gsPort, x.val_uint32, attrName(id), &e);
        break;
      case kKVQPort:
        PeerDomainRccp::validatePort(&out->kvqPort, x.val_uint32, attrName(id), &e);
        break;
      case kQuorumType:
        if (PeerDomainRccp::IsQuorumTypeAvailable(x.val_uint32))
          out->quorumType = x.val_uint32;
        else
          e = err(44, 116);
        break;
      default:
        break;
    }
    if (e) return e;
    seen = uint16_t(seen | (1u << id));
    out->columns.push_back(CreateColumn{attrName(id), v[i].rm_data_type, x});
  }
  for (int32_t id = 0; id <= kLastAttr; ++id)
    if (inList(PeerDomainReqdAttrList, id) && !(seen & (1u << id)))
      return pkg_error(0x18006, 5, kFn, __LINE__, kSource, nullptr, attrName(id));
  return nullptr;
}

cu_error_t* checkCreateOptions(const vn_structured_data_t* opts, CreateRequest* out) {
  // Node names: at least one, none missing (every name is a node to reach).
  const vn_structured_data_element_t* e0 = element(opts, kOptNames);
  if (!e0 || e0->data_type != VN_CHAR_PTR_ARRAY || !e0->value.ptr_array || e0->value.ptr_array->element_count == 0)
    return err(2, 41);
  for (uint32_t i = 0; i < e0->value.ptr_array->element_count; ++i) {
    const char* s = e0->value.ptr_array->elements[i].ptr_char;
    if (!s || !*s) return err(2, 41);
  }
  out->names = e0->value.ptr_array;

  // The flag arrays, preferred leaders first.
  const struct {
    uint32_t elem;
    const vn_array_t** to;
    int missing;
  } flags[] = {{kOptPreferredFlags, &out->preferredFlags, 152}, {kOptQuorumFlags, &out->quorumFlags, 151}};
  for (const auto& f : flags) {
    if (!element(opts, f.elem)) continue;
    if (cu_error_t* e = PeerNodeRccp::establishArrayPointerToNodeOptionsElements(opts, f.elem, f.to)) return e;
    if (*f.to && PeerNodeRccp::missingAtLeastOneEnabledNode(*f.to)) return err(30, f.missing);
  }

  bool intervalGiven = false;
  int32_t interval = 0;
  if (const auto* e = element(opts, kOptCSSKInterval)) {
    if (e->data_type != VN_INT32) return err(30, 133);
    intervalGiven = true;
    interval = e->value.val_int32;
  }

  bool typeGiven = false;
  if (const auto* e = element(opts, kOptCSSKType)) {
    if (e->data_type != VN_CHAR_PTR) return err(30, 134);
    const char* s = e->value.ptr_char;
    if (s && *s) {
      if (!VORNParametersRccp::isValidCSSKTypeStr(s, &out->csskType)) return err(30, 134);
      out->csskTypeName = s;
      typeGiven = true;
    }
  }

  if (const auto* e = element(opts, kOptFanout)) {
    const uint32_t f = e->data_type == VN_UINT32 ? e->value.val_uint32 : kCreateFanoutMax + 1;
    if (f != 0 && (f < kCreateFanoutMin || f > kCreateFanoutMax))
      return pkg_error(30, 123, kFn, __LINE__, kSource, nullptr, int(kCreateFanoutMin), int(kCreateFanoutMax));
    out->fanout = f;
  }

  // The quorum group name goes to gsd's command line: an empty one is the default.
  if (const auto* e = element(opts, kOptQuorumGroup)) {
    const char* s = e->data_type == VN_CHAR_PTR ? e->value.ptr_char : nullptr;
    if (!s || (*s && !validQuorumGroupName(s))) return err(30, 64);
    out->quorumGroupName = s;
  }

  if (const auto* e = element(opts, kOptContinue)) {
    if (e->data_type != VN_UINT32 || e->value.val_uint32 > 1) return err(30, 64);
    out->continueOnError = e->value.val_uint32;
  }

  // Node numbers become the nodes' corosync node ids, of which 0 is none.
  if (const auto* e = element(opts, kOptNumbers)) {
    if (e->data_type != VN_UINT32_ARRAY) return err(30, 65);
    const vn_array_t* a = e->value.ptr_array;
    if (a && a->element_count) {
      if (a->element_count != out->names->element_count) return err(30, 65);
      std::set<uint32_t> taken;
      for (uint32_t i = 0; i < a->element_count; ++i) {
        const uint32_t k = a->elements[i].val_uint32;
        if (k == 0 || k > kCreateMaxNodeNumber || !taken.insert(k).second) return err(30, 66);
      }
      out->numbers = a;
    }
  }

  // The shared key: no type means no key and no refresh, whatever the interval said.
  if (!typeGiven) {
    out->csskTypeName = "CSSKTYPE_None";
    out->csskType = 0;
    out->csskRefreshInterval = 0;
  } else if (out->csskType == 0) {
    if (intervalGiven && interval != 0) return err(30, 135);
    out->csskRefreshInterval = 0;
  } else if (!intervalGiven) {
    out->csskRefreshInterval = kCSSKRefreshDef;
  } else {
    if (interval != 0 && (interval < kCSSKRefreshMin || interval > kCSSKRefreshMax)) return err(30, 133);
    out->csskRefreshInterval = interval;
  }
  return nullptr;
}

cu_error_t* checkCreateRequest(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts,
                               const std::function<bool(const char*)>& exists, CreateRequest* out) {
  if (cu_error_t* e = checkCreateAttributes(v, n, exists, out)) return e;
  if (cu_error_t* e = checkCreateOptions(opts, out)) return e;
  if (out->fanout == 0) out->fanout = kCreateFanoutDef;
  return nullptr;
}

std::string describeCreateRequest(const CreateRequest& r) {
  auto list = [](const vn_array_t* a) {
    if (!a) return std::string("-");
    std::string s;
    for (uint32_t i = 0; i < a->element_count; ++i) s += (i ? "," : "") + std::to_string(a->elements[i].val_uint32);
    return s;
  };
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "Name=%s TSPort=%u GSPort=%u KVQPort=%u QuorumType=%u QuorumGroupName=%s Fanout=%u "
                "ContinueOnError=%u Nodes=%u NodeNumbers=%s QuorumNodes=%s PreferredNodes=%s CSSKType=%s "
                "CSSKRefreshInterval=%d",
                r.name.c_str(), r.tsPort, r.gsPort, r.kvqPort, r.quorumType,
                r.quorumGroupName.empty() ? "-" : r.quorumGroupName.c_str(), r.fanout, r.continueOnError,
                r.numNames(), list(r.numbers).c_str(), list(r.quorumFlags).c_str(), list(r.preferredFlags).c_str(),
                r.csskTypeName.c_str(), r.csskRefreshInterval);
  return buf;
}

// ---- The frame -------------------------------------------------------------------------------

namespace {

// A line of the creation for the trace's info category (the debug texts get it too).
void traceLine(const std::string& s) {
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 178, "%s", s.c_str());
  debugf(0, "%s", s.c_str());
}

// Stages 2 and 3 with the checked request; the answer is given here or the failure thrown.
// Without the commit a creation that could not finish reaches no node at all (harvesting
// would already put their keys into the trusted host list).
void createStages(PeerDomainRccp* self, const CreateRequest& req, vorn_rmf3v::RMDefineResourceResponse* rsp) {
  if (!createEndsAfterSettling) notBuilt("the commit of a new domain");
  SettledMembers settled;
  settleMembers(self, req, settled);
  for (const std::string& line : settledTable(settled)) traceLine(line);
  // Nothing is written: the handle goes back with the problems continue-on-error let pass.
  cu_error_t* warning = nullptr;
  if (settled.targets.getNumErrors()) {
    cu_error_t* header = pkg_error(512, 59, kFn, __LINE__, kSource, nullptr);
    warning = settled.targets.getCompositeError(header, 512, 0, req.locale.c_str());
    cu_rel_error_1(header);
    settled.targets.emptyList();
  }
  rsp->respond(&settled.rh, warning);
  if (warning) cu_rel_error_1(warning);
}

}  // namespace

void PeerDomainRccp::defineResource(vorn_rmf3v::RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                                    const rm_attribute_value* v, uint32_t n) {
  vorn_rmf3v::lockRccp classLock(this);
  AutoMutexLock defineLock(&itsMutexForDefineResource);
  if (pTrace) pTrace->recordId(DRD_INFO, 1, 176);
  CreateRequest req;
  cu_error_t* e = checkCreateRequest(v, n, opts, [this](const char* s) { return findRcpByName(s) != nullptr; }, &req);
  if (!e) {
    const char* locale = nullptr;
    rsp->getClientLocale(0, 5, &locale);
    if (locale) req.locale = locale;
    traceLine(std::string(kFn) + ": " + describeCreateRequest(req));
    try {
      createStages(this, req, rsp);
    } catch (const std::exception& ex) {
      e = vorn_rmf::RMMapExceptionToError(ex);
    } catch (...) {
      vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EINTERNAL, kFn, &e, "unknown exception", 0);
    }
  }
  if (e) {
    rsp->respond(nullptr, e);
    cu_rel_error_1(e);
  }
  if (pTrace) pTrace->recordId(DRD_INFO, 1, 177);
}

}  // namespace domainrm
