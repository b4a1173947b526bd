// Command groups of libvn_vq: commands added one by one (each with what handles its records:
// the caller's callback, or a slot for the first response), then sent as one message and
// either waited for on the sender's thread or answered through the dispatch queue.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vn/vq_cmds.h"
#include "vn/vq_session.h"
#include "vn/vq_view.h"
#include "vn/vq_wire.h"
#include "vq_run.h"

namespace vq {

int run_wait(vq_sess_hndl_t s, std::vector<Command> cmds, uint16_t hdr_flags,
             const std::vector<RecordFn> &handlers, const std::vector<MakeFn> &makers) {
  auto sink = std::make_shared<WaitSink>();
  // Every handler reads its record through Record::data(): it may stay in the reply's buffer.
  sink->share();
  if (std::any_of(makers.begin(), makers.end(), [](const MakeFn &m) { return bool(m); })) {
    // A small record is decoded faster than it is handed over between threads; and a reader
    // still behind the input reads on rather than decode.
    sink->prepare_with(
        [makers](const RecordView *v, const size_t *index, Record *out, size_t n) {
          size_t made = 0;
          for (size_t i = 0; i < n; ++i) {
            if (v[i].size < kMakeFrom || index[i] >= makers.size() || !makers[index[i]] || !handed_out(v[i])) continue;
            if ((out[i].made = makers[index[i]](v[i]))) ++made;
          }
          return made;
        },
        kMadeAhead, true, true);
  }
  int rc = send_wait(s, cmds, hdr_flags, sink);
  if (rc) return rc;
  bool nomem = false;
  WaitSink::Item it;
  while (sink->next(it, rc)) {
    if (!handed_out(it.rec) || it.index >= handlers.size()) continue;
    if (!handlers[it.index](s, it.rec)) nomem = true;
    // A callback that ended the session: no further callback runs.
    int now = check_session(s);
    if (now == VQ_EBADSESS || now == VQ_ESESSENDING) return VQ_ESESSEND;
  }
  return rc ? rc : nomem ? VQ_ENOMEM : 0;
}

}  // namespace vq

namespace {

using vq::Dec;
using vq::wire::Bytes;
using vq::wire::Enc;
using vq::wire::Names;

struct Group {
  vq_sess_hndl_t s = 0;
  uint32_t options = 0;
  std::mutex mu;
  bool open = true;  // not yet sent or cancelled
  std::vector<vq::Command> cmds;
  std::vector<vq::RecordFn> handlers;
  std::vector<vq::MakeFn> makers;  // for a group waited for
};

vq::HandleTable<Group> &groups() {
  static auto *t = new vq::HandleTable<Group>;
  return *t;
}

// Takes an open group out of the table for sending or cancelling; its commands and handlers
// move to the caller.
std::shared_ptr<Group> take(vq_cmdgrp_hndl_t g) {
  auto grp = groups().find(g, true);
  if (!grp) return nullptr;
  std::lock_guard<std::mutex> l(grp->mu);
  if (!grp->open) return nullptr;
  grp->open = false;
  return grp;
}

template <class F>
int add(const char *name, vq_cmdgrp_hndl_t g, F encode, vq::RecordFn handler, vq::MakeFn maker) {
  auto grp = groups().find(g);
  if (!grp) return vq::set_error(VQ_EBADGRP, name, "not a command group");
  std::string why;
  vq::Command c;
  // Inputs stay the caller's: they are encoded now.
  if (!encode(c.bytes, Enc{vn::host_order(), &why})) return vq::set_error(VQ_EINVAL, name, why.c_str());
  std::lock_guard<std::mutex> l(grp->mu);
  if (!grp->open) return vq::set_error(VQ_EBADGRP, name, "the group was sent or cancelled");
  // The broker closes the session, without a reply, on a command that may not join an
  // ordered group; such a command is never added.
  if ((grp->options & VQ_CMDGRP_OPTS_ORDERED) && !(vn::load_u32(c.bytes.data() + 4, vn::host_order()) & vq::wire::kOrderedOk))
    return vq::set_error(VQ_ENOTSUPP, name, "the command cannot be part of an ordered group");
  grp->cmds.push_back(std::move(c));
  grp->handlers.push_back(std::move(handler));
  grp->makers.push_back(std::move(maker));
  return vq::set_error(0, name, nullptr);
}

template <class T, class F>
int add_cb(const char *name, vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, Dec<T> dec, F encode) {
  if (!cb) return vq::set_error(VQ_EINVAL, name, "no callback");
  return add(name, g, encode, vq::to_callback<T>(cb, arg, dec), vq::block_maker<T>(dec));
}

// The slot gets the first response; it stays null when none came.
template <class T, class F>
int add_slot(const char *name, vq_cmdgrp_hndl_t g, T **slot, Dec<T> dec, F encode) {
  if (!slot) return vq::set_error(VQ_EINVAL, name, "no slot");
  *slot = nullptr;
  return add(
      name, g, encode,
      [slot, dec](vq_sess_hndl_t, const vq::Record &r) {
        if (*slot) return true;  // later records of a one-response command are dropped
        void *p = vq::block_of<T>(r, dec);
        *slot = static_cast<T *>(p);
        return p != nullptr;
      },
      vq::block_maker<T>(dec));
}

uint16_t header_flags(const Group &g) { return (g.options & VQ_CMDGRP_OPTS_ORDERED) ? 1 : 0; }

// The records of a group sent without waiting, as callbacks for the dispatcher; the
// completion callback follows the last of them.
class AsyncSink : public vq::Sink {
 public:
  AsyncSink(vq_sess_hndl_t s, std::vector<vq::RecordFn> handlers, vq_cmdgrp_cb_t *cb, void *arg)
      : st_(std::make_shared<State>(State{s, std::move(handlers), cb, arg, false})) {}
  std::function<void()> record(size_t index, vq::Record rec, bool) override {
    if (!vq::handed_out(rec) || index >= st_->handlers.size()) return nullptr;
    return [st = st_, index, rec = std::move(rec)] {
      if (!st->handlers[index](st->s, rec)) st->nomem = true;
    };
  }
  std::function<void()> finish(int rc) override {
    if (rc == VQ_ESESSEND) return nullptr;
    return [st = st_, rc] { st->cb(st->s, rc ? rc : st->nomem ? VQ_ENOMEM : 0, st->arg); };
  }

 private:
  struct State {
    vq_sess_hndl_t s;
    std::vector<vq::RecordFn> handlers;
    vq_cmdgrp_cb_t *cb;
    void *arg;
    bool nomem;  // only the dispatcher's thread touches it
  };
  std::shared_ptr<State> st_;
};

Names names(vq_names_t v, uint32_t n) { return Names{v, n}; }

}  // namespace

extern "C" {

int vq_start_cmd_grp_1(vq_sess_hndl_t s, uint32_t options, vq_cmdgrp_hndl_t *g) {
  const char *name = "vq_start_cmd_grp_1";
  if (!g) return vq::set_error(VQ_EINVAL, name, "no place for the group");
  *g = 0;
  if (options & ~VQ_CMDGRP_OPTS_ORDERED) return vq::set_error(VQ_EINVAL, name, "unknown option");
  if (int rc = vq::check_session(s)) return vq::set_error(rc, name, "the session is not usable");
  auto grp = std::make_shared<Group>();
  grp->s = s;
  grp->options = options;
  *g = groups().add(std::move(grp));
  if (!*g) return vq::set_error(VQ_ENOMEM, name, "too many command groups");
  return vq::set_error(0, name, nullptr);
}

int vq_send_cmd_grp_wait_1(vq_cmdgrp_hndl_t g) {
  const char *name = "vq_send_cmd_grp_wait_1";
  auto grp = take(g);
  if (!grp) return vq::set_error(VQ_EBADGRP, name, "not an open command group");
  if (grp->cmds.empty()) return vq::set_error(0, name, nullptr);
  int rc = vq::run_wait(grp->s, std::move(grp->cmds), header_flags(*grp), grp->handlers, grp->makers);
  return vq::set_error(rc, name, vq::wait_detail(rc, "the group was not completed"));
}

int vq_send_cmd_grp_1(vq_cmdgrp_hndl_t g, vq_cmdgrp_cb_t *cb, uint32_t options, void *arg) {
  const char *name = "vq_send_cmd_grp_1";
  auto grp = take(g);  // consumed whatever follows
  if (!grp) return vq::set_error(VQ_EBADGRP, name, "not an open command group");
  if (!cb || options != 0) return vq::set_error(VQ_EINVAL, name, !cb ? "no callback" : "unknown option");
  if (grp->cmds.empty()) {
    // Nothing to send: the completion still comes through the dispatcher.
    vq_sess_hndl_t s = grp->s;
    int rc = vq::check_session(s);
    if (rc == 0 && !vq::queue_dispatch(s, [cb, s, arg] { cb(s, 0, arg); })) rc = VQ_ECOMM;
    return vq::set_error(rc, name, "the session is not usable");
  }
  auto sink = std::make_shared<AsyncSink>(grp->s, std::move(grp->handlers), cb, arg);
  int rc = vq::send(grp->s, std::move(grp->cmds), header_flags(*grp), sink);
  return vq::set_error(rc, name, "the group was not sent");
}

int vq_cancel_cmd_grp_1(vq_cmdgrp_hndl_t g) {
  if (!take(g)) return vq::set_error(VQ_EBADGRP, "vq_cancel_cmd_grp_1", "not an open command group");
  return vq::set_error(0, "vq_cancel_cmd_grp_1", nullptr);
}

int vq_define_resource_ac_1(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, const char *cls,
                            vq_attribute_t *attrs, uint32_t count, vn_structured_data_t *args,
                            uint32_t options) {
  const char *name = "vq_define_resource_ac_1";
  if (options != 0) return vq::set_error(VQ_EINVAL, name, "reserved options must be 0");
  return add_cb<vq_define_rsrc_rsp_t>(name, g, cb, arg, vq::wire::decode_define, [&](Bytes &c, Enc e) {
    return vq::wire::define(c, cls, attrs, count, args, e);
  });
}

int vq_undefine_resource_ap_1(vq_cmdgrp_hndl_t g, vq_rsrc_hndl_rsp_t **slot, vn_resource_handle_t h,
                              vn_structured_data_t *args) {
  return add_slot<vq_rsrc_hndl_rsp_t>("vq_undefine_resource_ap_1", g, slot, vq::wire::decode_rsrc_hndl,
                                      [&](Bytes &c, Enc e) { return vq::wire::undefine(c, h, args, e); });
}

int vq_set_handle_ac_1(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, vn_resource_handle_t h,
                       vq_attribute_t *attrs, uint32_t count) {
  return add_cb<vq_set_rsp_t>("vq_set_handle_ac_1", g, cb, arg, vq::wire::decode_set,
                              [&](Bytes &c, Enc e) { return vq::wire::set_handle(c, h, attrs, count, e); });
}

int vq_set_select_ac_1(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, const char *cls, const char *select,
                       vq_attribute_t *attrs, uint32_t count) {
  return add_cb<vq_set_rsp_t>("vq_set_select_ac_1", g, cb, arg, vq::wire::decode_set, [&](Bytes &c, Enc e) {
    return vq::wire::set_select(c, cls, select, attrs, count, e);
  });
}

int vq_invoke_action_ac_1(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, vn_resource_handle_t h,
                          const char *action, vn_structured_data_t *input) {
  return add_cb<vq_action_rsp_t>("vq_invoke_action_ac_1", g, cb, arg, vq::wire::decode_action,
                                 [&](Bytes &c, Enc e) { return vq::wire::invoke_action(c, h, action, input, e); });
}

}  // extern "C"

int vq::invoke_action_view_ac(vq_cmdgrp_hndl_t g, const ActionView &view, vn_resource_handle_t h,
                              const char *action, vn_structured_data_t *input) {
  const char *name = "vq_invoke_action_ac_1";
  if (!view.cb || !view.value || !view.done) return vq::set_error(VQ_EINVAL, name, "no callback");
  // No maker: the record is read where it came, on the thread that handles it.
  vq::RecordFn fallback = vq::to_callback<vq_action_rsp_t>(view.cb, view.arg, vq::wire::decode_action);
  return add(
      name, g, [&](Bytes &c, Enc e) { return vq::wire::invoke_action(c, h, action, input, e); },
      [view, fallback](vq_sess_hndl_t s, const vq::Record &r) {
        const bool read = !r.made && vq::wire::view_action(r.data(), r.size(), r.order, view.value, view.arg);
        view.done(view.arg, read);
        return read || fallback(s, r);
      },
      nullptr);
}

extern "C" {

int vq_get_acl_select_ac_4(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, const char *cls, const char *select) {
  return add_cb<vq_get_acl_rsp_t>("vq_get_acl_select_ac_4", g, cb, arg, vq::wire::decode_get_acl,
                                  [&](Bytes &c, Enc e) { return vq::wire::get_acl_select(c, cls, select, e); });
}

int vq_class_get_acl_ac_4(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, const char *cls, vq_names_t nm,
                          uint32_t count, uint32_t pd_flag, vq_acl_type_t type) {
  return add_cb<vq_class_get_acl_rsp_t>("vq_class_get_acl_ac_4", g, cb, arg, vq::wire::decode_class_get_acl,
                                        [&](Bytes &c, Enc e) {
                                          return vq::wire::class_get_acl(c, cls, names(nm, count), pd_flag ? 1 : 0,
                                                                         uint32_t(type), e);
                                        });
}

int vq_set_acl_handle_ac_4(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, vn_resource_handle_t h, vq_acl_t acl) {
  return add_cb<vq_rsrc_hndl_rsp_t>("vq_set_acl_handle_ac_4", g, cb, arg, vq::wire::decode_rsrc_hndl,
                                    [&](Bytes &c, Enc e) { return vq::wire::set_acl_handle(c, h, acl, e); });
}

int vq_class_set_acl_ac_4(vq_cmdgrp_hndl_t g, vq_rsp_cb_t *cb, void *arg, const char *cls, vq_names_t nm,
                          uint32_t count, uint32_t pd_flag, vq_acl_t acl) {
  return add_cb<vq_class_set_acl_rsp_t>("vq_class_set_acl_ac_4", g, cb, arg, vq::wire::decode_class_set_acl,
                                        [&](Bytes &c, Enc e) {
                                          return vq::wire::class_set_acl(c, cls, names(nm, count), pd_flag ? 1 : 0,
                                                                         acl, e);
                                        });
}

}  // extern "C"
