// drm_prop_probe: one "PropagateConfig" request of ZRQ.PeerDomain sent from a rig node to the
// kvqd at ADDR, its elements as given, the answer printed as the rig tests read it:
//   error <number> <message number> <default text, newlines as blanks>   the action's error
//   sd <type>:<value> ...                                                each output structure
//   failed <error number> <message number>                              the request itself failed
//
//   drm_prop_probe [-o REQUEST -a ANSWER] ADDR ELEMENT...      ELEMENT: u32:N | u64:N | s:TEXT
// -o and -a write the request sent and the answer received as inputs of the PropagateConfig
// fuzz targets (fuzz/domainrm/drm_prop_fuzz.cpp: a count byte, then a type byte and its value
// per element; an answer its error number byte first, then one such record per structure).
// The request goes as the asking side of a propagation sends it: local scope, IP
// authentication first, without it when the session start or the answer refuses it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/cu_types.h"
#include "vn/domainrm_core.h"
#include "vn/rmac.h"
#include "vn/rmf_errors.h"
#include "vn/vq.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: drm_prop_probe [-o REQUEST -a ANSWER] ADDR (u32:N | u64:N | s:TEXT)...\n");
  return 2;
}

// One structure in the fuzz targets' record form (other types as their null string).
void seedRecord(const vn_structured_data_t* sd, std::string& out) {
  const uint32_t n = sd ? std::min<uint32_t>(sd->element_count, 40) : 0;
  out += static_cast<char>(n);
  auto be = [&](uint64_t v, int bytes) {
    for (int b = bytes - 1; b >= 0; --b) out += static_cast<char>((v >> (8 * b)) & 0xff);
  };
  for (uint32_t e = 0; e < n; ++e) {
    const vn_structured_data_element_t& x = sd->elements[e];
    if (x.data_type == VN_UINT32) {
      out += '\0';
      be(x.value.val_uint32, 4);
    } else if (x.data_type == VN_UINT64) {
      out += '\1';
      be(x.value.val_uint64, 8);
    } else if (x.data_type == VN_CHAR_PTR && x.value.ptr_char) {
      const size_t len = std::min<size_t>(std::strlen(x.value.ptr_char), 255);
      out += '\5';
      out += static_cast<char>(len);
      out.append(x.value.ptr_char, len);
    } else {
      out += '\7';
    }
  }
}

void writeSeed(const char* path, const std::string& bytes) {
  if (!path) return;
  if (FILE* f = std::fopen(path, "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

const char* answerSeed = nullptr;

std::string oneLine(const char* s) {
  std::string o = s ? s : "";
  for (char& c : o)
    if (c == '\n' || c == '\r') c = ' ';
  return o;
}

struct Answer : RMACClassActionCallbackV1 {
  int handleCallback(RMACResponseBaseV1* rsp) override {
    auto* r = dynamic_cast<RMACClassActionResponseV1*>(rsp);
    if (!r) return 0;
    uint32_t errNum = 0, n = 0;
    const cu_error_t* err = nullptr;
    vn_structured_data_t** sds = nullptr;
    r->getClassAction(&errNum, &err, nullptr, &sds, &n, nullptr);
    this->errNum = errNum;
    std::string seed(1, static_cast<char>(errNum & 0xff));
    for (uint32_t k = 0; k < n && sds; ++k) seedRecord(sds[k], seed);
    writeSeed(answerSeed, seed);
    if (errNum)
      std::printf("error %u %d %s\n", errNum, err ? err->cu_msg_num : 0, oneLine(err ? err->cu_msg_default : "").c_str());
    for (uint32_t k = 0; k < n && sds; ++k) {
      const vn_structured_data_t* sd = sds[k];
      std::string line = "sd";
      for (uint32_t e = 0; sd && e < sd->element_count; ++e) {
        const vn_structured_data_element_t& x = sd->elements[e];
        char b[64];
        switch (x.data_type) {
          case VN_UINT32: std::snprintf(b, sizeof b, " u32:%u", x.value.val_uint32); line += b; break;
          case VN_UINT64: std::snprintf(b, sizeof b, " u64:%llu", static_cast<unsigned long long>(x.value.val_uint64)); line += b; break;
          case VN_CHAR_PTR: line += " s:" + oneLine(x.value.ptr_char); break;
          default: std::snprintf(b, sizeof b, " t%d", static_cast<int>(x.data_type)); line += b;
        }
      }
      std::printf("%s\n", line.c_str());
    }
    return 0;
  }
  uint32_t errNum = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* requestSeed = nullptr;
  for (int c; (c = getopt(argc, argv, "+o:a:")) != -1;) {
    if (c == 'o') requestSeed = optarg;
    else if (c == 'a') answerSeed = optarg;
    else return usage();
  }
  argv += optind - 1;
  argc -= optind - 1;
  if (argc < 2) return usage();
  const char* addr = argv[1];
  const int n = argc - 2;
  std::vector<std::string> texts(static_cast<size_t>(n));
  std::unique_ptr<uint8_t[]> block(new uint8_t[sizeof(vn_structured_data_t) +
                                               sizeof(vn_structured_data_element_t) * static_cast<size_t>(n)]());
  auto* sd = reinterpret_cast<vn_structured_data_t*>(block.get());
  sd->element_count = static_cast<uint32_t>(n);
  for (int i = 0; i < n; ++i) {
    const std::string a = argv[i + 2];
    vn_structured_data_element_t& e = sd->elements[i];
    if (a.rfind("u32:", 0) == 0) {
      e.data_type = VN_UINT32;
      e.value.val_uint32 = static_cast<uint32_t>(std::strtoul(a.c_str() + 4, nullptr, 0));
    } else if (a.rfind("u64:", 0) == 0) {
      e.data_type = VN_UINT64;
      e.value.val_uint64 = std::strtoull(a.c_str() + 4, nullptr, 0);
    } else if (a.rfind("s:", 0) == 0) {
      texts[static_cast<size_t>(i)] = a.substr(2);
      e.data_type = VN_CHAR_PTR;
      e.value.ptr_char = texts[static_cast<size_t>(i)].data();
    } else {
      return usage();
    }
  }
  {
    std::string seed;
    seedRecord(sd, seed);
    writeSeed(requestSeed, seed);
  }
  uint32_t options = VQ_SESSION_OPTS_LOCAL_SCOPE | VQ_SESSION_OPTS_IP_AUTHENTICATION;
  for (int round = 0; round < 3; ++round) {
    try {
      RMACSessionV1 s(RMAC_TRACE_LEVEL_FYI, addr, 0, options, domainrm::internalCfg.rmacSessStartTimeout,
                      domainrm::internalCfg.rmacSessActTimeout);
      RMACInvokeClassActionRequestV1 req("ZRQ.PeerDomain", "PropagateConfig", nullptr, 0, sd);
      Answer cb;
      s.submitRequest(&req, &cb);
      if (req.isFailed()) {
        if (req.getErrorNumber() == 0x40010 && (options & VQ_SESSION_OPTS_IP_AUTHENTICATION)) {
          options &= ~static_cast<uint32_t>(VQ_SESSION_OPTS_IP_AUTHENTICATION);
          continue;
        }
        std::printf("failed %d %d\n", req.getErrorNumber(), req.getError() ? req.getError()->cu_msg_num : 0);
        return 0;
      }
      if (cb.errNum == 0x40010 && (options & VQ_SESSION_OPTS_IP_AUTHENTICATION)) {
        options &= ~static_cast<uint32_t>(VQ_SESSION_OPTS_IP_AUTHENTICATION);
        continue;
      }
      return 0;
    } catch (const std::exception& e) {
      // The record's text with its arguments (a failed session start: its return code first).
      cu_error_t* err = vorn_rmf::RMMapExceptionToError(e);
      char* msg = nullptr;
      // A session refused its IP authentication (39, 51): again without it, as the exchange does.
      const int rc = err && err->cu_arg_cnt && err->cu_args && err->cu_args[0].cu_arg_type == CU_ERROR_ARG_INT
                         ? err->cu_args[0].cu_arg_value.cu_arg_int
                         : 0;
      if ((rc == 39 || rc == 51) && (options & VQ_SESSION_OPTS_IP_AUTHENTICATION)) {
        options &= ~static_cast<uint32_t>(VQ_SESSION_OPTS_IP_AUTHENTICATION);
        cu_rel_error_1(err);
        continue;
      }
      std::string args;
      for (uint32_t k = 0; err && k < err->cu_arg_cnt && err->cu_args; ++k) {
        const cu_error_arg_t& a = err->cu_args[k];
        if (a.cu_arg_type == CU_ERROR_ARG_INT) args += " " + std::to_string(a.cu_arg_value.cu_arg_int);
        if (a.cu_arg_type == CU_ERROR_ARG_CHAR_STR && a.cu_arg_value.cu_arg_char_str)
          args += std::string(" ") + a.cu_arg_value.cu_arg_char_str;
      }
      if (!args.empty()) {
        std::printf("failed -1 0%s\n", oneLine(args.c_str()).c_str());
      } else if (err && cu_get_errmsg_1(err, &msg) == 0 && msg) {
        std::printf("failed -1 0 %s\n", oneLine(msg).c_str());
        cu_rel_errmsg_1(msg);
      } else {
        std::printf("failed -1 0 %s\n", oneLine(e.what()).c_str());
      }
      if (err) cu_rel_error_1(err);
      return 0;
    }
  }
  return 0;
}
