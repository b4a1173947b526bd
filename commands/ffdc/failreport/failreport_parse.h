// failreport's readers of the report commands' output (stackreport, elogshow, logroute and
// msgsift), apart from running them so that they can be tried on any text. An identifier
// read from the output is followed only when it is 42 characters of the identifier alphabet.
#ifndef VN_FAILREPORT_PARSE_H
#define VN_FAILREPORT_PARSE_H

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vn/fc_eid.h"
#include "vn/fc_util.h"

namespace failreport {

// The lines of a text, each with its newline (the last one may lack it).
inline std::vector<std::string> lines_of(const std::string &t) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string::npos) nl = t.size() - 1;
    out.push_back(t.substr(pos, nl - pos + 1));
    pos = nl + 1;
  }
  return out;
}

inline std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Takes an associated identifier read from output; false when it is not a valid one.
inline bool take_assoc(const std::string &text, std::string *assoc, std::string *bad) {
  if (fc_eid_text_ok(text.c_str())) {
    *assoc = text;
    return true;
  }
  *bad = text;
  return false;
}

// The associated identifier in stackreport's detailed output: the line after "Associated
// FFDC Error Identifier:", indented by two. FFDC_SUCCESS (assoc set when there is one) or
// FFDC_INV_FID (bad set).
inline int stack_assoc(const std::string &text, std::string *assoc, std::string *bad) {
  auto lines = lines_of(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Associated FFDC Error Identifier:", 0) != 0) continue;
    // Measured without its line end: a short line ended by "\r\n" has no identifier.
    std::string next = i + 1 < lines.size() ? chomp(lines[i + 1]) : std::string();
    if (next.size() > 2) {
      std::string id = next.substr(2);
      if (id.size() == FC_EID_LEN && !take_assoc(id, assoc, bad)) return FFDC_INV_FID;
    }
    break;
  }
  return FFDC_SUCCESS;
}

// The error-log entry of `fid` in elogshow's detailed listing: its sequence number, and the
// identifier under "REFERENCE CODE" when one is given. FFDC_SUCCESS, FFDC_FAILURE when no
// entry carries the identifier, or FFDC_INV_FID (bad set).
inline int errlog_entry(const std::string &text, const std::string &fid, std::string *seq, std::string *assoc,
                        std::string *bad) {
  auto lines = lines_of(text);
  bool matched = false;
  for (size_t i = 0; i < lines.size() && !matched; ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos || lines[i].substr(0, colon) != "Sequence Number") continue;
    std::string n;
    for (char c : lines[i].substr(colon + 1))
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') n += c;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].rfind("LABEL:", 0) == 0) break;
      if (lines[j].rfind("ERROR ID", 0) != 0) continue;
      if (j + 1 < lines.size() && lines[j + 1].rfind(fid, 0) == 0) {
        matched = true;
        *seq = n;
        for (size_t k = j + 2; k < lines.size(); ++k) {
          if (lines[k].rfind("LABEL:", 0) == 0) break;
          if (lines[k].rfind("REFERENCE CODE", 0) != 0) continue;
          if (k + 1 < lines.size()) {
            std::string id = chomp(lines[k + 1]).substr(0, FC_EID_LEN);
            if (id.find_first_not_of(' ') != std::string::npos && !take_assoc(id, assoc, bad))
              return FFDC_INV_FID;
          }
          break;
        }
      }
      break;
    }
  }
  return matched ? FFDC_SUCCESS : FFDC_FAILURE;
}

// The log file logroute names for a selector: its first line holds it after a tab.
inline bool route_logfile(const std::string &text, std::string *logfile) {
  auto route = lines_of(text);
  if (route.empty()) return false;
  size_t tab = route[0].find('\t');
  if (tab == std::string::npos) return false;
  *logfile = chomp(route[0].substr(tab + 1));
  return true;
}

// msgsift's lines of one syslog entry: the identifier after "Reference ID: " when there is
// one; each line goes to `line` (detailed), or the summary of time stamp, resource and
// description to `summary`. FFDC_SUCCESS or FFDC_INV_FID (bad set).
inline int syslog_entry(const std::vector<std::string> &lines, bool detailed, std::string *assoc, std::string *bad,
                        const std::function<void(const std::string &)> &line,
                        const std::function<void(const std::string &, const std::string &, const std::string &)> &summary) {
  std::string stamp, resource;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    if (l.rfind("\tReference ID: ", 0) == 0) {
      std::string c = chomp(l);
      size_t sp = c.rfind(' ');
      if (sp != std::string::npos && sp + 1 < c.size() && !take_assoc(c.substr(sp + 1, FC_EID_LEN), assoc, bad))
        return FFDC_INV_FID;
    }
    if (detailed) {
      line(l);
      continue;
    }
    if (i == 0) {
      stamp = l.substr(0, 15);
      size_t p = 0;
      for (int k = 0; k < 4 && p != std::string::npos; ++k) {
        p = l.find(' ', p);
        if (p != std::string::npos) ++p;
      }
      size_t br = p == std::string::npos ? std::string::npos : l.find('[', p);
      if (br != std::string::npos) resource = l.substr(p, std::min<size_t>(br - p, 31));
    }
    if (i == 6) {
      std::string d = chomp(l);
      fc_truncate_description(d.data(), 32);
      d.resize(std::strlen(d.c_str()));
      summary(stamp, resource, d);
    }
  }
  return FFDC_SUCCESS;
}

}  // namespace failreport

#endif
