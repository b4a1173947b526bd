// kvqrenew-api: asks resource classes to refresh their configuration. Prints nothing on
// success.
#include <unistd.h>

#include <string>
#include <vector>

#include "vqcli.h"

int main(int argc, char **argv) {
  opterr = 0;
  vqcli_command_start(argc, argv);
  VqMain m;
  m.command = "kvqrenew-api";
  int c;
  while (!m.failed && (c = getopt(argc, argv, "c:D:ehI:kTV")) != -1) {
    if (c == 'c') {
      // The whole value is the class: no splitting at the separator.
      auto *d = new RsrcDesc;
      d->kind = VQCLI_KIND_CLASS;
      d->operand = d->class_name = optarg;
      m.add(d);
    } else if (!vqcli_common_option(m, c, optarg, "DehIk")) {
      vqcli_unknown_option(m, c);
    }
  }
  if (vqcli_after_options(m, argc, argv)) return vqcli_get_exitcode();
  return vqcli_run(
      m, [](vq_sess_hndl_t s, RsrcDesc *d) { return vqcli_refresh(s, d->class_name.c_str()); },
      [](vq_sess_hndl_t) {});
}
