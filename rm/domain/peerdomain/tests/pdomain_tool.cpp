// What the peer-domain class's broker test needs beside the resource commands, in the run root
// of VN_ROOT:
//   pdomain_tool rows NAME:WORD[:QUORUMTYPE]...   stores domain rows in the node-local tree
//   pdomain_tool stored                           the class table's stored OnlineDomain
//   pdomain_tool get ATTR...                      a class query through kvqd, the names as given
//                                                 (repeats too): "value ATTR ..." / "error ATTR 0x..."
//   pdomain_tool list [SELECT]                    the class's resources through kvqd: one
//                                                 "domain ID" line each (the handle's identifier)
//   pdomain_tool set ATTR=s:TEXT|u:NUMBER...      a class set through kvqd with the types given:
//                                                 "error ATTR 0x..." per refused one, then "done"
//   pdomain_tool watch EXPR...                    a monitoring client: one registration on the
//                                                 class per expression ("registered I 0x..."),
//                                                 then "event I ATTR VALUE" per event; reads
//                                                 "unreg I" lines ("unregistered I 0x...") until
//                                                 the end of its input
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vn/cu_rsrc.h"
#include "vn/pdomain_class.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn_test_reg.h"

using namespace domainrm;

namespace {

// Exercises the ZRQ.PeerDomain class from the command line and prints what comes back as text
// lines on stdout. The verbs rows and stored open the node-local registry tree directly and need
// no broker, while the others share the one session that main opens. Each verb's return value
// becomes the exit code: 0 when it ran, 1 when a broker call failed, 2 for arguments it can't use.
// Errors the class reports inside a response are printed and leave the code at 0. Only watch runs
// a second thread, so it ends the session itself.
int rows(int argc, char** argv) {
  vorn_rmf::RMTree tree("/var/vn/IW/registry/local_tree");
  tree.mountTree();
  vorn_rmf::RMCreateResourceTable t(&tree, kPdResourceTable, kPdPersResAttrs, 10, "ResourceHandle", nullptr, 1);
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    std::vector<std::string> f;
    // Splits at each colon. "A:7" gives "A" at b=0, "7" at b=2, and b=4 ends the loop. Because b
    // may equal the size, a trailing colon yields one more, empty field.
    for (size_t b = 0, e; b <= a.size(); b = e + 1) {
      e = a.find(':', b);
      if (e == std::string::npos) e = a.size();
      f.push_back(a.substr(b, e - b));
    }
    if (f.size() < 2) return 2;
    // Base 0 takes decimal, 0x hexadecimal or octal with a leading 0.
    const uint32_t word = uint32_t(std::strtoul(f[1].c_str(), nullptr, 0));
    vn_resource_handle_t h{};
    h.header = 5;
    h.id[0] = 0x1a2b3c4d;
    // The word goes into two parts of the id, so different words give different handles: 5 gives
    // id[2] 0x80000005 and id[3] 5, with id[1] still 0.
    h.id[2] = 0x80000000u | word;
    h.id[3] = word;
    // Three parallel arrays: the same index in each describes one column. The values point into f
    // and h, which therefore have to live until addRow has returned.
    std::vector<const char*> cols = {"Name", "ResourceHandle", "VORNActiveVersion"};
    std::vector<vn_data_type_t> types = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_CHAR_PTR};
    std::vector<vn_value_t> vals(3);
    vals[0].ptr_char = f[0].data();
    vals[1].ptr_rsrc_handle = &h;
    vals[2].ptr_char = const_cast<char*>("2.5.0.0");
    // Without a third field the QuorumType column isn't passed at all, which is different from
    // passing 0.
    if (f.size() > 2) {
      vn_value_t q;
      // Clears the whole union before the narrower member is written, so no indeterminate bytes go
      // along.
      q.val_uint64 = 0;
      q.val_uint32 = uint32_t(std::strtoul(f[2].c_str(), nullptr, 0));
      cols.push_back("QuorumType");
      types.push_back(VN_UINT32);
      vals.push_back(q);
    }
    t.addRow(cols.data(), vals.data(), types.data(), uint32_t(cols.size()));
  }
  tree.unmountTree();
  return 0;
}

int stored() {
  vorn_rmf::RMTree tree("/var/vn/IW/registry/local_tree");
  tree.mountTree();
  vorn_rmf::RMCreateClassTable t(&tree, kPdClassTable, kPdPersClassAttrs, 3, "Variety");
  const char* col = "OnlineDomain";
  // Starting from VN_UNKNOWN and a zeroed value makes a column that isn't filled in print as
  // "(none)".
  vn_data_type_t type = VN_UNKNOWN;
  vn_value_t v{};
  t.getValues(0, &col, 1, &type, &v);
  std::printf("stored OnlineDomain %s\n", type == VN_CHAR_PTR && v.ptr_char ? v.ptr_char : "(none)");
  // The string read from the table is this caller's to free, and it is freed only after it has
  // been printed.
  if (type == VN_CHAR_PTR) std::free(v.ptr_char);
  tree.unmountTree();
  return 0;
}

// The layout follows the type that came back, not the attribute's name, so a wrong type shows up
// in the output.
void printValue(const vq_attribute_t& a) {
  switch (a.vq_at_dtype) {
    case VN_UINT32: std::printf("value %s %" PRIu32 "\n", a.vq_at_name, a.vq_at_value.val_uint32); break;
    case VN_CHAR_PTR: std::printf("value %s \"%s\"\n", a.vq_at_name, a.vq_at_value.ptr_char ? a.vq_at_value.ptr_char : ""); break;
    case VN_SD_PTR_ARRAY: {
      const vn_array_t* arr = a.vq_at_value.ptr_array;
      std::printf("value %s", a.vq_at_name);
      // A null array prints the name alone. Otherwise each two-field structure adds a pair, as in
      // "value X a=1 b=2", and structures of another size are left out.
      for (uint32_t i = 0; arr && i < arr->element_count; ++i) {
        const vn_structured_data_t* sd = arr->elements[i].ptr_sd;
        if (sd && sd->element_count == 2)
          std::printf(" %s=%" PRIu32, sd->elements[0].value.ptr_char, sd->elements[1].value.val_uint32);
      }
      std::printf("\n");
      break;
    }
    default: std::printf("value %s type %d\n", a.vq_at_name, int(a.vq_at_dtype)); break;
  }
}

int query(vq_sess_hndl_t s, int argc, char** argv) {
  vq_class_query_rsp_3_t* r = nullptr;
  uint32_t n = 0;
  int rc = vq_class_query_p_bp_3(s, &r, &n, "ZRQ.PeerDomain", nullptr, 0, argv, uint32_t(argc));
  if (rc) {
    std::printf("query rc %d\n", rc);
    return 1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (r[i].vq_error.vq_errnum)
      std::printf("error 0x%x %s\n", r[i].vq_error.vq_errnum, r[i].vq_error.vq_error_msg ? r[i].vq_error.vq_error_msg : "");
    // Runs even when the response has an error, so the values that did arrive are still shown.
    for (uint32_t k = 0; k < r[i].vq_attr_count; ++k) printValue(r[i].vq_attrs[k]);
  }
  vq_free_response_1(r);
  return 0;
}

int set(vq_sess_hndl_t s, int argc, char** argv) {
  std::vector<vq_attribute_t> attrs;
  std::vector<std::string> keep;
  // The attributes keep raw pointers into these strings. Growing the vector would move them, and a
  // short string's characters move with it, so room for the two strings an argument can need is
  // reserved up front.
  keep.reserve(size_t(argc) * 2);
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    // Needs one type letter and a colon after the equals sign: "X=u" is refused, "X=u:" passes
    // with an empty text, which is read as 0.
    if (eq == std::string::npos || eq + 2 >= a.size() || a[eq + 2] != ':') return 2;
    keep.push_back(a.substr(0, eq));
    vq_attribute_t v{};
    v.vq_at_name = keep.back().data();
    // Only "s" is tested; another letter sends a uint32. The attribute's declared type isn't
    // consulted, so a mismatched type can be sent on purpose.
    if (a[eq + 1] == 's') {
      keep.push_back(a.substr(eq + 3));
      v.vq_at_dtype = VN_CHAR_PTR;
      v.vq_at_value.ptr_char = keep.back().data();
    } else {
      v.vq_at_dtype = VN_UINT32;
      v.vq_at_value.val_uint64 = 0;
      v.vq_at_value.val_uint32 = uint32_t(std::strtoul(a.c_str() + eq + 3, nullptr, 0));
    }
    attrs.push_back(v);
  }
  vq_class_set_rsp_3_t* r = nullptr;
  uint32_t n = 0;
  int rc = vq_class_set_bp_3(s, &r, &n, "ZRQ.PeerDomain", nullptr, 0, attrs.data(), uint32_t(attrs.size()));
  if (rc) {
    std::printf("set rc %d\n", rc);
    return 1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // A refusal can concern the whole response or single attributes; the first kind prints without
    // a name.
    if (r[i].vq_error.vq_errnum) std::printf("error 0x%x\n", r[i].vq_error.vq_errnum);
    for (uint32_t k = 0; k < r[i].vq_error_attr_count; ++k)
      std::printf("error %s 0x%x\n", r[i].vq_error_attrs[k].vq_at_name, r[i].vq_error_attrs[k].vq_error.vq_errnum);
  }
  std::printf("done\n");
  vq_free_response_1(r);
  return 0;
}

int list(vq_sess_hndl_t s, const char* select) {
  vq_enumerate_rsp_t* r = nullptr;
  uint32_t n = 0;
  int rc = vq_enumerate_resources_bp_1(s, &r, &n, "ZRQ.PeerDomain", select);
  if (rc) {
    std::printf("enumerate rc %d\n", rc);
    return 1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (r[i].vq_error.vq_errnum) std::printf("error 0x%x\n", r[i].vq_error.vq_errnum);
    for (uint32_t k = 0; k < r[i].vq_rsrc_handle_count; ++k) {
      // Zeroed, so the line still ends cleanly if the conversion writes nothing.
      char id[64] = {};
      cu_rsrc_id_to_string_1(&r[i].vq_rsrc_handles[k], id, sizeof id);
      std::printf("domain %s\n", id);
    }
  }
  vq_free_response_1(r);
  return 0;
}

// The registrations share the session's dispatcher, which prints their events as they come.
int watch(vq_sess_hndl_t s, int argc, char** argv) {
  // Events are printed from the dispatcher thread while this one prints its replies. The lock
  // keeps lines whole, and the flush lets a reader on a pipe see each one at once.
  std::mutex mu;
  auto say = [&mu](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  // Dispatching needs its own thread because this one goes on to send registrations and then
  // blocks on stdin.
  std::thread dispatcher([s] { vq_dispatch_1(s, 1); });
  std::vector<uint32_t> ids;
  for (int i = 0; i < argc; ++i) {
    uint32_t id = 0;
    const std::string index = std::to_string(i);
    // The handler is registered locally first: this yields the id that the command carries, and an
    // event arriving right after the command already finds its handler.
    int rc = vq::add_registration(
        s,
        [say, index](vq::Record rec) {
          vq_event_2_t* e = vn_test::decode_event(rec);
          if (!e) return say("event " + index + " undecodable");
          std::string line = "event " + index;
          if (e->vq_error.vq_errnum) line += " error " + std::to_string(e->vq_error.vq_errnum);
          for (uint32_t k = 0; k < e->vq_attr_count; ++k) {
            const vq_attribute_t& a = e->vq_attrs[k];
            line += std::string(" ") + (a.vq_at_name ? a.vq_at_name : "?");
            line += a.vq_at_dtype == VN_CHAR_PTR ? std::string(" \"") + (a.vq_at_value.ptr_char ? a.vq_at_value.ptr_char : "") + "\""
                    : a.vq_at_dtype == VN_UINT32 ? " " + std::to_string(a.vq_at_value.val_uint32)
                    : a.vq_at_dtype == VN_INT32  ? " " + std::to_string(a.vq_at_value.val_int32)
                    : a.vq_at_dtype == VN_NONE   ? " none " + std::to_string(a.vq_at_value.val_uint32)
                                                 : " type " + std::to_string(int(a.vq_at_dtype));
          }
          // The decoded event belongs to this handler; line holds copies by now, so it can go.
          vq_free_response_1(e);
          say(line);
        },
        id);
    vq::wire::Bytes b;
    std::vector<vq::Record> out;
    if (rc == 0 && !vn_test::reg_cmd(b, vn_test::kRegClassCode, id, 0, "ZRQ.PeerDomain", nullptr, argv[i], nullptr))
      rc = -1;
    if (rc == 0) rc = vq::call(s, {{b}}, 0, out);
    char buf[64];
    // 0xffffffff stands for a call that failed or brought no record; otherwise the word comes from
    // the first record.
    std::snprintf(buf, sizeof buf, "registered %d 0x%x", i, rc ? ~0u : out.empty() ? ~0u : out[0].u32(32));
    say(buf);
    // Stored even after a failure, so that position i keeps matching expression i for "unreg I".
    ids.push_back(id);
  }
  for (std::string line; std::getline(std::cin, line);) {
    unsigned i = 0;
    // Lines of another form, or with an index beyond the registrations, are skipped without a
    // reply.
    if (std::sscanf(line.c_str(), "unreg %u", &i) != 1 || i >= ids.size()) continue;
    vq_reg_event_rsp_t* r = nullptr;
    int rc = vq_unreg_event_bp_1(s, &r, ids[i]);
    char buf[64];
    std::snprintf(buf, sizeof buf, "unregistered %u 0x%x", i, rc ? ~0u : r ? r->vq_error.vq_errnum : ~0u);
    vq_free_response_1(r);
    say(buf);
  }
  // The session ends first so that the dispatcher can return. The join must precede the return,
  // since the handlers refer to mu on this stack frame.
  vq_end_session_1(s);
  dispatcher.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string verb = argv[1];
  if (verb == "rows") return rows(argc - 2, argv + 2);
  if (verb == "stored") return stored();
  vq_sess_hndl_t s = 0;
  if (int rc = vq_start_session_1(nullptr, 0, 0, &s)) {
    std::printf("no session: %d\n", rc);
    return 1;
  }
  if (verb == "watch") return watch(s, argc - 2, argv + 2);  // ends the session itself
  // An unknown verb is noticed only here, after the session was opened: it exits with 2, but
  // without a broker the same call has already ended with 1.
  int rc = verb == "get"    ? query(s, argc - 2, argv + 2)
           : verb == "set"  ? set(s, argc - 2, argv + 2)
           : verb == "list" ? list(s, argc > 2 ? argv[2] : nullptr)
                            : 2;
  vq_end_session_1(s);
  return rc;
}
