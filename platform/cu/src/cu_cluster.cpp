// Cluster information from the domain files the configuration daemon writes. They come from
// another program: each is read bounded, and an identifier joins a path only when it is a
// plain name. Anything unreadable leaves the node in no domain ("IW").
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cu_types_err.h"
#include "vn/cu_sys.h"
#include "vn/files.h"
#include "vn/root.h"

namespace {

const char kRoutine[] = "cu_get_cluster_info_1";

// The first blank-separated word of a text.
std::string_view first_word(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_first_of(" \t\r\n", b);
  return s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

bool plain_word(std::string_view w) { return vn::cluster_word_ok(w); }

void put(char (&out)[64], std::string_view w) {
  size_t n = w.size() < sizeof out - 1 ? w.size() : sizeof out - 1;
  std::memcpy(out, w.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" int cu_get_cluster_info_1(cu_cluster_info_t *info) {
  if (!info) {
    vn::cusys::fail_arg(kRoutine);
    return -1;
  }
  std::memset(info, 0, sizeof *info);
  put(info->cluster_name, "IW");

  std::string list;
  if (vn::read_file(vn::root_path(CU_CLUSTERS_FILE), list, 1 << 20) != 0) list.clear();
  // One "<id> <name>" per line; the first line of a name or an identifier counts.
  auto lookup = [&](bool by_name, std::string_view key, std::string_view &other) {
    std::string_view rest = list;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      std::string_view id = first_word(line);
      if (id.empty()) continue;
      std::string_view name = first_word(line.substr(static_cast<size_t>(id.data() - line.data()) + id.size()));
      if (name.empty()) continue;
      if ((by_name ? name : id) == key) {
        other = by_name ? id : name;
        return true;
      }
    }
    return false;
  };
  std::string_view iw_id;
  if (lookup(true, "IW", iw_id) && plain_word(iw_id)) put(info->cluster_id, iw_id);

  std::string cur;
  if (vn::read_file(vn::root_path(CU_CURRENT_CLUSTER_FILE), cur, 255) != 0) return 0;
  std::string_view id = first_word(cur);
  if (!plain_word(id) || id == "IW" || id == iw_id) return 0;
  std::string_view name;
  if (!lookup(false, id, name) || !plain_word(name) || name == "IW") return 0;

  std::string def;
  int number = 0;
  if (vn::read_file(vn::root_path("/var/vn/" + std::string(id) + "/cfg/nodedef.cfg"), def, 4096) != 0 ||
      std::sscanf(def.c_str(), "%d", &number) != 1 || number < 1 || number > 65535)
    return 0;
  put(info->cluster_id, id);
  put(info->cluster_name, name);
  info->node_number = number;
  return 0;
}

bool vn::cluster_word_ok(std::string_view w) {
  if (w.empty() || w.size() > 63 || w == "." || w == "..") return false;
  for (unsigned char c : w)
    if (c <= ' ' || c == '/' || c >= 0x7f) return false;
  return true;
}
