// The -s selection of ledgerlist: date and time texts after '#' become 64-bit
// microsecond constants before the selection goes to the audit-log manager.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace ledgerlist {

// Result of the conversion: code 0 (done), 5 (invalid or blank selection) or 2 (the clock
// failed); msg the set-4 message to write (0 none: 6 bad time text, 8 bad date).
struct SelectResult {
  int code = 0;
  int msg = 0;
  std::string converted;
};

// `now` is the current time (the caller reads the clock; a failure is the caller's 2639-103).
SelectResult proc_select_string(std::string_view selection, time_t now);

}  // namespace ledgerlist
