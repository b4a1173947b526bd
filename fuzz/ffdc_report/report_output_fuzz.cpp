// failreport's readers of the report commands' output on any text. The first byte picks the
// reader: stackreport's listing, elogshow's listing (the error log), logroute's answer, or
// msgsift's lines (briefly or in detail). An identifier taken to follow is always a valid one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "failreport_parse.h"

namespace {
const std::string kFid = "7.//....cgav.../..1U.8....................";

void check_assoc(int rc, const std::string& assoc) {
  if (rc != FFDC_SUCCESS && rc != FFDC_FAILURE && rc != FFDC_INV_FID) std::abort();
  if (!assoc.empty() && !fc_eid_text_ok(assoc.c_str())) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string assoc, bad, seq, logfile;
  switch (data[0] % 5) {
    case 0:
      check_assoc(failreport::stack_assoc(text, &assoc, &bad), assoc);
      break;
    case 1:
      check_assoc(failreport::errlog_entry(text, kFid, &seq, &assoc, &bad), assoc);
      break;
    case 2:
      if (failreport::route_logfile(text, &logfile) && logfile.find('\n') != std::string::npos) std::abort();
      break;
    default: {
      size_t shown = 0;
      int rc = failreport::syslog_entry(
          failreport::lines_of(text), data[0] % 5 == 4, &assoc, &bad,
          [&](const std::string& l) { shown += l.size(); },
          [&](const std::string& stamp, const std::string& resource, const std::string& d) {
            if (stamp.size() > 15 || resource.size() > 31 || d.find('\n') != std::string::npos) std::abort();
          });
      check_assoc(rc, assoc);
      break;
    }
  }
  return 0;
}
