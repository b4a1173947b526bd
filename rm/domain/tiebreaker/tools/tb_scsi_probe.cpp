// Checks the SCSI tie breaker on a real logical unit by hand (a shared LUN, or scsi_debug):
//   tb_scsi_probe "HOST=h CHAN=c ID=t LUN=l"   (or "WWN=...")
// initialises, reserves, renews, releases, reserves again, breaks with a bus reset and ends,
// printing each result. Exits 77 when the machine has no "/dev/sg*" node.
#include <glob.h>

#include <cstdio>

#include "vn/cu_error.h"
#include "vn/root.h"
#include "vn/tb_scsi.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DEVICEINFO\n", argv[0]);
    return 2;
  }
  glob_t g{};
  int found = glob(vn::root_path("/dev/sg*").c_str(), 0, nullptr, &g);
  globfree(&g);
  if (found != 0) {
    std::fprintf(stderr, "no /dev/sg* node: skipped\n");
    return 77;
  }
  void* h = nullptr;
  int rc = scsi_init(&h, argv[1], nullptr, nullptr);
  std::printf("init %d %s\n", rc, rc ? cu_current_errmsg().c_str() : "");
  if (rc) return 1;
  auto* t = static_cast<tbscsi::scsi_track*>(h);
  std::printf("device %s\n", t->sg_name);
  std::printf("reserve %d (0 reserved, 1 denied, 2 undetermined)\n", scsi_reserve(h));
  std::printf("heartbeat %d\n", scsi_reserve_hb(h));
  std::printf("release %d\n", scsi_release(h));
  std::printf("reserve %d\n", scsi_reserve(h));
  std::printf("break %d\n", scsi_break(h));
  std::printf("term %d\n", scsi_term(h));
  return 0;
}
