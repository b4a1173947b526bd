// kvqrenew-api: asks resource classes to refresh their configuration. Prints nothing on
// success.
#include <unistd.h>

#include <string>
#include <vector>

#include "vqcli.h"

int main(int argc, char **argv) {
  VqMain m(argc, argv, "kvqrenew-api");
  vqcli_parse_options(m, argc, argv, "c:D:ehI:kTV", "DehIk", [](int c, const char *, RsrcDesc **d) {
    if (c != 'c') return 1;
    // The whole value is the class: no splitting at the separator.
    *d = new RsrcDesc;
    (*d)->kind = VQCLI_KIND_CLASS;
    (*d)->operand = (*d)->class_name = optarg;
    return 0;
  });
  if (vqcli_after_options(m, argc, argv)) return vqcli_get_exitcode();
  return vqcli_run(
      m, [](vq_sess_hndl_t s, RsrcDesc *d) { return vqcli_refresh(s, d->class_name.c_str()); },
      [](vq_sess_hndl_t) {});
}
