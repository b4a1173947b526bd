#include "vn/sxm_proto.h"

#include <algorithm>
#include <cstring>

#include "vn/bytes.h"

namespace vn::sxm {

namespace {

constexpr size_t kNameMax = SXM_NAME_LEN - 1;

void put_str(Writer& w, std::string_view s) { w.u32(static_cast<uint32_t>(s.size())).str(s); }

bool get_str(Reader& r, std::string& out, size_t max) {
  Reader sub;
  if (!r.u32_prefixed(sub) || sub.size() > max) return false;
  return sub.str(sub.size(), out);
}

// Copies s into a fixed zero-terminated field of `width` bytes, cut to width - 1.
void put_field(uint8_t* p, size_t width, std::string_view s) {
  size_t n = std::min(s.size(), width - 1);
  if (n) std::memcpy(p, s.data(), n);  // an empty view may have no data at all
  std::memset(p + n, 0, width - n);
}

std::string get_field(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

std::vector<uint8_t> encode_frame(const Frame& f) {
  Writer w(Order::big);
  w.u32(kFrameMagic).u16(kVersion).u16(static_cast<uint16_t>(f.op));
  put_str(w, f.name);
  w.i32(f.pid).i32(f.kind).i32(f.origin);
  put_str(w, f.env);
  put_str(w, f.args);
  put_str(w, f.body);
  return w.take();
}

std::optional<Frame> decode_frame(std::span<const uint8_t> b, std::string& err) {
  if (b.size() > kFrameMax) {
    err = "frame too long";
    return std::nullopt;
  }
  Reader r(b, Order::big);
  uint32_t magic;
  uint16_t ver, op;
  if (!r.u32(magic) || magic != kFrameMagic || !r.u16(ver) || ver != kVersion || !r.u16(op)) {
    err = "not a controller request";
    return std::nullopt;
  }
  if (op < static_cast<uint16_t>(Op::start) || op > static_cast<uint16_t>(Op::remove)) {
    err = "unknown request kind";
    return std::nullopt;
  }
  Frame f;
  f.op = static_cast<Op>(op);
  if (!get_str(r, f.name, kNameMax + 1) || !r.i32(f.pid) || !r.i32(f.kind) ||
      !r.i32(f.origin) || !get_str(r, f.env, 4096) || !get_str(r, f.args, 4096) ||
      !get_str(r, f.body, 8192) || !r.empty()) {
    err = "malformed request frame";
    return std::nullopt;
  }
  if (f.name.size() > kNameMax || f.name.find('\0') != std::string::npos) {
    err = "subsystem name too long";
    return std::nullopt;
  }
  return f;
}

std::vector<uint8_t> encode_answer(const Answer& a) {
  Writer w(Order::big);
  w.u32(kAnswerMagic).i32(a.result).i32(a.cont).i32(a.value);
  put_str(w, a.payload);
  return w.take();
}

std::optional<Answer> decode_answer(std::span<const uint8_t> b) {
  Reader r(b, Order::big);
  uint32_t magic;
  Answer a;
  if (!r.u32(magic) || magic != kAnswerMagic || !r.i32(a.result) || !r.i32(a.cont) ||
      !r.i32(a.value) || !get_str(r, a.payload, SXM_STAT_RECORD_MAX * 4) || !r.empty())
    return std::nullopt;
  return a;
}

bool encode_header(const Header& h, uint8_t out[SXM_HDR_LEN]) {
  if (h.reply_path.size() > kReplyPathMax || h.reply_path.empty()) return false;
  Writer w(host_order());
  w.u32(kHeaderMagic).u16(kVersion).u16(static_cast<uint16_t>(h.reply_path.size()));
  w.u32(h.request_id).u32(h.master_pid).str(h.reply_path);
  w.zeros(SXM_HDR_LEN - w.size());
  std::memcpy(out, w.data().data(), SXM_HDR_LEN);
  return true;
}

std::optional<Header> decode_header(std::span<const uint8_t> b) {
  if (b.size() < SXM_HDR_LEN) return std::nullopt;
  Reader r(b.data(), SXM_HDR_LEN, host_order());
  uint32_t magic;
  uint16_t ver, plen;
  Header h;
  if (!r.u32(magic) || magic != kHeaderMagic || !r.u16(ver) || ver != kVersion ||
      !r.u16(plen) || plen == 0 || plen > kReplyPathMax || !r.u32(h.request_id) ||
      !r.u32(h.master_pid) || !r.str(plen, h.reply_path))
    return std::nullopt;
  if (h.reply_path.find('\0') != std::string::npos || h.reply_path[0] != '/') return std::nullopt;
  return h;
}

std::vector<uint8_t> encode_reply(const ReplyDgram& d) {
  Writer w(host_order());
  w.u32(kReplyMagic).u32(d.request_id).i32(d.cont).u32(static_cast<uint32_t>(d.record.size()));
  w.str(d.record);
  return w.take();
}

std::optional<ReplyDgram> decode_reply(std::span<const uint8_t> b) {
  Reader r(b, host_order());
  uint32_t magic, len;
  ReplyDgram d;
  if (!r.u32(magic) || magic != kReplyMagic || !r.u32(d.request_id) || !r.i32(d.cont) ||
      !r.u32(len) || len > SXM_STAT_RECORD_MAX || len != r.remaining() ||
      !r.str(len, d.record))
    return std::nullopt;
  if (d.cont < SXM_END || d.cont > SXM_STATCONTINUED) return std::nullopt;
  return d;
}

std::string encode_subsys_request(const SubsysRequest& q) {
  std::string out(SXM_REQ_LEN, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  Order o = host_order();
  store_u16(p + 0, static_cast<uint16_t>(q.objtype), o);
  store_u16(p + 2, static_cast<uint16_t>(q.action), o);
  store_u16(p + 4, static_cast<uint16_t>(q.parm1), o);
  store_u16(p + 6, static_cast<uint16_t>(q.parm2), o);
  put_field(p + 8, SXM_NAME_LEN, q.name);
  if (!q.text.empty()) {
    out.append(q.text);
    out.push_back('\0');
  }
  return out;
}

std::optional<SubsysRequest> decode_subsys_request(std::span<const uint8_t> b,
                                                   std::string& err) {
  if (b.size() < SXM_REQ_LEN) {
    err = "subsystem request shorter than 38 bytes";
    return std::nullopt;
  }
  if (b.size() > SXM_REQ_LEN + SXM_REQ_TEXT_MAX) {
    err = "subsystem request text too long";
    return std::nullopt;
  }
  SubsysRequest q;
  Order o = host_order();
  q.objtype = static_cast<int16_t>(load_u16(b.data() + 0, o));
  q.action = static_cast<int16_t>(load_u16(b.data() + 2, o));
  q.parm1 = static_cast<int16_t>(load_u16(b.data() + 4, o));
  q.parm2 = static_cast<int16_t>(load_u16(b.data() + 6, o));
  q.name = get_field(b.data() + 8, SXM_NAME_LEN);
  // The text is a C string: what follows its first zero is not part of it.
  q.text = get_field(b.data() + SXM_REQ_LEN, b.size() - SXM_REQ_LEN);
  return q;
}

std::string make_reply_record(int16_t rc, int16_t objtype, std::string_view objname,
                              std::string_view msg, std::string_view objtext) {
  std::string out(SXM_REPLY_LEN, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  store_u16(p + SXM_RPY_RC, static_cast<uint16_t>(rc), host_order());
  store_u16(p + SXM_RPY_OBJTYPE, static_cast<uint16_t>(objtype), host_order());
  put_field(p + SXM_RPY_OBJTEXT, SXM_RPY_OBJNAME - SXM_RPY_OBJTEXT, objtext);
  put_field(p + SXM_RPY_OBJNAME, SXM_NAME_LEN, objname);
  put_field(p + SXM_RPY_MSG, SXM_RPY_MSG_LEN, msg);
  return out;
}

ReplyView read_reply_record(std::string_view rec) {
  ReplyView v;
  const auto* p = reinterpret_cast<const uint8_t*>(rec.data());
  size_t n = rec.size();
  if (n >= SXM_RPY_RC + 2) v.rc = static_cast<int16_t>(load_u16(p + SXM_RPY_RC, host_order()));
  if (n >= SXM_RPY_OBJTYPE + 2)
    v.objtype = static_cast<int16_t>(load_u16(p + SXM_RPY_OBJTYPE, host_order()));
  if (n > SXM_RPY_OBJTEXT)
    v.objtext = get_field(p + SXM_RPY_OBJTEXT,
                          std::min<size_t>(SXM_RPY_OBJNAME - SXM_RPY_OBJTEXT, n - SXM_RPY_OBJTEXT));
  if (n > SXM_RPY_OBJNAME)
    v.objname = get_field(p + SXM_RPY_OBJNAME, std::min<size_t>(SXM_NAME_LEN, n - SXM_RPY_OBJNAME));
  if (n > SXM_RPY_MSG)
    v.msg = get_field(p + SXM_RPY_MSG, std::min<size_t>(SXM_RPY_MSG_LEN, n - SXM_RPY_MSG));
  return v;
}

std::string reply_text(const ReplyView& v) {
  std::string out;
  for (std::string t : {v.objtext, v.msg}) {
    while (!t.empty() && t.back() == '\n') t.pop_back();
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

std::string make_status_entry(int16_t objtype, int16_t status, std::string_view text,
                              std::string_view label) {
  std::string out(SXM_STAT_ENTRY_LEN, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  store_u16(p + SXM_STE_OBJTYPE, static_cast<uint16_t>(objtype), host_order());
  store_u16(p + SXM_STE_STATUS, static_cast<uint16_t>(status), host_order());
  put_field(p + SXM_STE_TEXT, SXM_STE_TEXT_LEN, text);
  put_field(p + SXM_STE_LABEL, SXM_STE_LABEL_LEN, label);
  return out;
}

StatusEntry read_status_entry(std::span<const uint8_t> e) {
  StatusEntry s;
  if (e.size() < SXM_STAT_ENTRY_LEN) return s;
  s.objtype = static_cast<int16_t>(load_u16(e.data() + SXM_STE_OBJTYPE, host_order()));
  s.status = static_cast<int16_t>(load_u16(e.data() + SXM_STE_STATUS, host_order()));
  s.text = get_field(e.data() + SXM_STE_TEXT, SXM_STE_TEXT_LEN);
  s.label = get_field(e.data() + SXM_STE_LABEL, SXM_STE_LABEL_LEN);
  return s;
}

int32_t pid_of_status_text(std::string_view text) {
  size_t at = 0;
  auto word = [&] {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t b = at;
    while (at < text.size() && text[at] != ' ') ++at;
    return text.substr(b, at - b);
  };
  if (word().empty()) return 0;
  for (int k = 0; k < 2; ++k) {
    std::string_view w = word();
    if (w.empty()) return 0;
    if (w.size() <= 9 && w.find_first_not_of("0123456789") == std::string_view::npos) {
      int32_t v = 0;
      for (char c : w) v = v * 10 + (c - '0');
      return v;
    }
  }
  return 0;
}

std::vector<SubsysStatus> read_status_record(std::span<const uint8_t> rec) {
  std::vector<SubsysStatus> out;
  vn::Reader r(rec, host_order());
  if (!r.skip(SXM_HDR_LEN)) return out;
  std::span<const uint8_t> e;
  while (r.view(SXM_STAT_ENTRY_LEN, e)) {
    vn::Reader f(e, host_order());
    uint16_t type = 0, status = 0;
    std::span<const uint8_t> text, label;
    if (!f.u16(type) || !f.u16(status) || !f.view(SXM_STE_TEXT_LEN, text) || !f.view(SXM_STE_LABEL_LEN, label))
      break;
    // A name that fills its field has lost its end: cut to fit, it could name another subsystem.
    if (type != SXM_OBJ_SUBSYS || std::find(label.begin(), label.end(), 0) == label.end()) continue;
    auto field = [](std::span<const uint8_t> v) {
      std::string_view t(reinterpret_cast<const char*>(v.data()), v.size());
      return t.substr(0, t.find('\0'));
    };
    std::string_view name = field(label);
    const size_t b = name.find_first_not_of(' ');
    name = b == std::string_view::npos ? std::string_view() : name.substr(b);
    name = name.substr(0, name.find(' '));
    SubsysStatus s;
    s.name.assign(name);
    s.status = static_cast<int16_t>(status);
    if (s.status == SXM_ST_ACTIVE || (s.status >= 3 && s.status <= 6)) s.pid = pid_of_status_text(field(text));
    out.push_back(std::move(s));
  }
  return out;
}

const char* state_word(int st) {
  switch (st) {
    case SXM_ST_ACTIVE: return "active";
    case SXM_ST_STOPPING: return "stopping";
    case SXM_ST_STARTING: return "starting";
    case SXM_ST_FAILED: return "failed";
    default: return "inoperative";
  }
}

std::string status_text(std::string_view group, int pid, int state) {
  std::string text = group.empty() ? "-" : std::string(group);
  if (pid > 0) text.append(" ").append(std::to_string(pid));
  text += " ";
  text += state_word(state);
  return text;
}

bool split_words(std::string_view s, std::vector<std::string>& out, size_t max_items) {
  out.clear();
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) return true;
    std::string word;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      char c = s[i++];
      if (c == '\\' && i < s.size()) {
        word.push_back(s[i++]);
      } else if (c == '"') {
        quoted = !quoted;
      } else {
        word.push_back(c);
      }
    }
    if (quoted) return false;
    if (out.size() >= max_items) return false;
    out.push_back(std::move(word));
  }
}

bool peer_allowed(unsigned peer_uid, unsigned root_owner, Op op, bool own_status) {
  if (peer_uid == 0 || peer_uid == root_owner) return true;
  return op == Op::status && own_status;
}

}  // namespace vn::sxm

extern "C" const char* sxm_strerror(int rc) {
  switch (rc) {
    case SXM_OK: return "done";
    case SXM_ENOMASTER: return "the controller master sxmmstr is not running";
    case SXM_ENOMEM: return "out of memory";
    case SXM_ECOMM: return "communication with sxmmstr failed";
    case SXM_ESTOPPING: return "the subsystem is already stopping";
    case SXM_ENOTACTIVE: return "the subsystem is not active";
    case SXM_EPERM: return "permission denied: only root or the owner of the run root may ask";
    case SXM_ENOSUBSYS: return "no such subsystem";
    case SXM_EEXIST: return "a subsystem of that name is already defined";
    case SXM_EACTIVE: return "the subsystem is active";
    case SXM_EBADDEF: return "malformed subsystem definition";
    case SXM_ETIMEOUT: return "the subsystem did not answer in time";
    case SXM_ESTART: return "the subsystem could not be started";
    case SXM_EALREADY: return "the subsystem is already active";
    case SXM_EHOST: return "only the local host is served";
    case SXM_EEXITED: return "the subsystem ended while serving the request";
    case SXM_EBADMSG: return "malformed controller packet";
    case SXM_EBUSY: return "the subsystem's request channel is busy; try again";
    case SXM_EBADREQ: return "the request code or a parameter is not valid";
    case SXM_EBUFSIZE: return "the buffer is too small";
    case SXM_ENOTSUPP: return "the request is not served by this subsystem";
    default: return "unknown controller error";
  }
}
