// vnusermapcheck: how a security network identifier of a mechanism maps to a local user name
// under the node's identity map files, or which mechanisms the configuration knows.
#include <dlfcn.h>
#include <locale.h>
#include <nl_types.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/sec_idm.h"
#include "vn/sec_mal.h"
#include "vn/vnseclib_msg.h"

namespace {

nl_catd g_cat = reinterpret_cast<nl_catd>(-1);

const char *text(int row) {
  const char *def = vnsec_msg_text(row);
  return g_cat == reinterpret_cast<nl_catd>(-1) ? def : catgets(g_cat, VNSEC_MSG_SET, row, def);
}

void print(FILE *f, int row, ...) {
  va_list ap;
  va_start(ap, row);
  std::vfprintf(f, text(row), ap);
  va_end(ap);
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  if (g_cat != reinterpret_cast<nl_catd>(-1)) catclose(g_cat);
  std::exit(code);
}

void usage(FILE *f) { std::fputs(text(VNSEC_M_USERMAP_USAGE), f); }

// A failure message followed by the usage on standard error; exit 4.
[[noreturn]] void refuse(int row, bool with_usage, int ch = 0) {
  if (ch) print(stderr, row, ch);
  else print(stderr, row);
  if (with_usage) usage(stderr);
  finish(4);
}

enum Detail { kLow, kMedium, kHigh };

struct Options {
  Detail detail = kLow;
  bool list = false;
  std::string mech;
  bool has_mech = false;
  std::string id;
};

Options parse(int argc, char **argv) {
  Options o;
  if (argc < 2) refuse(VNSEC_M_6XX(678), true);
  bool has_detail = false;
  opterr = 1;
  int c;
  while ((c = getopt(argc, argv, "d:him:")) != -1) {
    switch (c) {
      case 'd':
        if (has_detail) refuse(VNSEC_M_6XX(680), true);
        has_detail = true;
        if (optarg[0] == '-') refuse(VNSEC_M_6XX(682), true);
        if (optarg[0] == 'l') o.detail = kLow;
        else if (optarg[0] == 'm') o.detail = kMedium;
        else if (optarg[0] == 'h') o.detail = kHigh;
        else refuse(VNSEC_M_6XX(679), true, optarg[0] ? optarg[0] : ' ');
        break;
      case 'h':
        usage(stdout);
        finish(0);
      case 'i': o.list = true; break;
      case 'm':
        if (o.has_mech) refuse(VNSEC_M_6XX(681), true);
        if (optarg[0] == '-') refuse(VNSEC_M_6XX(678), true);
        o.has_mech = true;
        o.mech.assign(optarg, strnlen(optarg, 31));  // a 32-byte field
        break;
      default: refuse(VNSEC_M_6XX(683), false);
    }
  }
  int operands = argc - optind;
  if (o.list) {
    if (o.has_mech) refuse(VNSEC_M_6XX(684), true);
    return o;
  }
  if (!o.has_mech) refuse(VNSEC_M_6XX(678), true);
  if (operands > 1) refuse(VNSEC_M_6XX(697), true);
  if (operands < 1) refuse(VNSEC_M_6XX(678), true);
  if (!argv[optind][0]) refuse(VNSEC_M_6XX(696), true);
  o.id = argv[optind];
  return o;
}

[[noreturn]] void internal(const char *func, int rc, const char *caller) {
  print(stderr, VNSEC_M_6XX(670), func, rc, caller);
  finish(23);
}

void unlock_state(void *) { pthread_mutex_unlock(&SEC_STATE.lock); }

// Reads the configuration and reserves the entry of the mechanism; lists with -i.
sec_mpm_entry_t setup_mal(const Options &o) {
  int rc = 0, exit_code = 0;
  sec_mpm_entry_t entry = nullptr;
  bool named = false;
  pthread_mutex_lock(&SEC_STATE.lock);
  pthread_cleanup_push(unlock_state, nullptr);
  rc = sec__read_config();
  if (rc == 21) print(stderr, VNSEC_M_6XX(668)), exit_code = 21;
  else if (rc == 6) print(stderr, VNSEC_M_6XX(669)), exit_code = 6;
  else if (rc > 1) print(stderr, VNSEC_M_6XX(670), "sec__read_config", rc, "vnusermapcheck__setup_mal"), exit_code = 23;
  if (!exit_code && o.has_mech) {
    for (sec_config_rec_t r = SEC_STATE.config.cfg_recs; r && !entry && !exit_code; r = r->next) {
      if (std::strncmp(r->name, o.mech.c_str(), 32) != 0) continue;
      named = true;
      int res = sec__reserve_mpm(r, &entry);
      if (res == 6) print(stderr, VNSEC_M_6XX(669)), exit_code = 6;
      else if (res == 21) print(stderr, VNSEC_M_6XX(668)), exit_code = 21;
      else if (res) print(stderr, VNSEC_M_6XX(670), "sec__reserve_mpm", res, "vnusermapcheck__setup_mal"), entry = nullptr;
    }
    if (!exit_code && !named) print(stderr, VNSEC_M_6XX(695), o.mech.c_str()), exit_code = 4;
    if (!exit_code && !entry) exit_code = 23;
  }
  if (!exit_code && o.list && SEC_STATE.config.count > 0) {
    std::fputs("vnusermapcheck: Security mechanisms supported by the VnSec library on this\nnode:\n", stdout);
    for (sec_config_rec_t r = SEC_STATE.config.cfg_recs; r; r = r->next) std::printf("\t %s\n", r->name);
  }
  pthread_cleanup_pop(1);
  if (exit_code) finish(exit_code);
  return entry;
}

void load_mpm(sec_mal_token_t token, sec_mpm_entry_t e, const std::string &mech) {
  sec_mech_data_t data = nullptr;
  pthread_mutex_lock(&token->lock);
  int rc = sec__check_mech_data(token, e, &data);
  pthread_mutex_unlock(&token->lock);
  if (rc == 6) print(stderr, VNSEC_M_6XX(669));
  else if (rc) print(stderr, VNSEC_M_6XX(670), "sec__check_mech_data", rc, "vnusermapcheck__load_mpm");
  int fd = -1;
  bool failed = true;
  if (sec__open_mpm_file(e->path, &fd) != 0) {
    print(stderr, VNSEC_M_6XX(685), e->path);
  } else if (!(e->object = sec__dlopen_mpm_fd(fd, e->path))) {
    const char *m = dlerror();
    print(stderr, VNSEC_M_6XX(686), m ? m : " ", e->path);
  } else {
    dlerror();
    void *sym = dlsym(e->object, "mpm_init");
    if (!sym) {
      const char *m = dlerror();
      std::string why = m ? m : " ";  // dlclose may reuse the loader's message buffer
      dlclose(e->object);
      e->object = nullptr;
      print(stderr, VNSEC_M_6XX(687), why.c_str(), e->path);
    } else {
      reinterpret_cast<void (*)(void)>(sym)();
      failed = false;
    }
  }
  if (fd >= 0) close(fd);
  e->state |= SEC_MPM_LOADED;
  if (failed) {
    print(stderr, VNSEC_M_6XX(671), mech.c_str());
    finish(22);
  }
}

void show_entry(const sec_idm_native_entry_desc &e) {
  if (e.flags & 1) std::printf("\t !%s ", e.lhmap);
  else std::printf("\t %s=%s ", e.lhmap, e.rhmap);
}

void show_result(const Options &o, const sec_idm_native_entry_desc &e, const sec_buffer_desc &m) {
  bool denied = !m.value || m.length == 0;
  const char *local = denied ? "" : static_cast<const char *>(m.value);
  if (o.detail == kLow) {
    if (denied) std::printf("vnusermapcheck: Mapping explicitly denied for %s\n", o.id.c_str());
    else std::printf("vnusermapcheck: %s maps to %s\n", o.id.c_str(), local);
    return;
  }
  show_entry(e);
  if (denied) std::printf(": denies a mapping for %s\n", o.id.c_str());
  else std::printf(": maps %s to %s\n", o.id.c_str(), local);
}

[[noreturn]] void find_idmap(const Options &o) {
  sec_idm_native_cachef_t rec = nullptr;
  int32_t count = 0;
  sec_idm_native_entry_t entries = nullptr;
  int rc = idm__native_read_mapfiles(o.mech.c_str(), &rec, &count, &entries);
  if (rc == 37) print(stderr, VNSEC_M_6XX(677)), finish(21);
  if (rc != 0) internal("idm__native_read_mapfiles", rc, "vnusermapcheck__find_idmap");
  sec_idm_native_translator tr = nullptr;
  sec_idm_native_cleanup cl = nullptr;
  rc = _sec_idm_get_translator(o.mech.c_str(), &tr, &cl);
  if (rc == 4) internal("_sec_idm_get_translator", 4, "vnusermapcheck__apply_rules");
  if (!tr || !cl) print(stderr, VNSEC_M_6XX(688)), finish(38);
  int so_far = 0;
  for (int32_t i = 0; i < count; ++i) {
    const sec_idm_native_entry_desc &e = entries[i];
    sec_idm_native_rule_desc rule{};
    sec_idm_native_id_desc id{};
    int t = tr(&entries[i], o.id.c_str(), &rule, &id);
    switch (t) {
      case 0: {
        sec_buffer_desc m{0, nullptr};
        int a = idm__native_apply_rule(&rule, &id, &m);
        cl(&rule, &id);
        if (a == 0) {
          show_result(o, e, m);
          finish(0);
        }
        if (a == 38) {
          if (o.detail == kHigh) show_entry(e), std::fputs(": did not yield a map\n", stdout);
          so_far = 38;
          continue;
        }
        if (a == 4) print(stderr, VNSEC_M_6XX(676)), finish(23);
        if (a == 6) print(stderr, VNSEC_M_6XX(669)), finish(6);
        print(stderr, VNSEC_M_6XX(674), a);
        finish(23);
      }
      case 31:
        cl(&rule, &id);
        std::printf("\t %s ", o.id.c_str());
        std::fputs(": Network identifier is incorrect.\n", stdout);
        finish(31);
      case 32:
        if (o.detail == kHigh)
          show_entry(e), std::fputs("Entry bypassed because localhost keyword cannot be resolved.\n", stdout);
        so_far = 1;
        break;
      case 38:
        if (o.detail == kHigh) show_entry(e), std::fputs(": did not yield a map\n", stdout);
        so_far = 1;
        break;
      case 39:
        if (o.detail != kLow) show_entry(e), std::fputs(": Rule is not valid.\n", stdout);
        so_far = 1;
        break;
      case 4: cl(&rule, &id); print(stderr, VNSEC_M_6XX(673)); finish(23);
      case 6: cl(&rule, &id); print(stderr, VNSEC_M_6XX(669)); finish(6);
      default: cl(&rule, &id); print(stderr, VNSEC_M_6XX(674), t); finish(23);
    }
    cl(&rule, &id);
  }
  if (so_far == 38) std::printf("vnusermapcheck: No mapping found for security network identifier %s\n", o.id.c_str());
  finish(so_far);
}

}  // namespace

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  g_cat = catopen(VNSEC_MSG_CAT, NL_CAT_LOCALE);
  if (g_cat == reinterpret_cast<nl_catd>(-1)) g_cat = catopen(VNSEC_MSG_CAT, 0);
  Options o = parse(argc, argv);
  sec__init_once();
  sec_mal_token_desc token{};
  token.magic = SEC_SVC_TOKEN_MAGIC;
  sec__simple_init(&token.lock);
  token.state = 0x1;
  sec_mpm_entry_t entry = setup_mal(o);
  if (o.list) finish(0);
  load_mpm(&token, entry, o.mech);
  find_idmap(o);
}
