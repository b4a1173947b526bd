// kvqcreate-api on hostile operand lines, input files and define replies. Byte 0: the kind
// (low 2 bits: operand line, input file, define reply), -N given (0x4), separator ";" (0x8),
// reply byte order (0x10), -e and -m (0x20).
#include <sys/mman.h>
#include <unistd.h>

#include "out.h"
#include "vn/vq_wire.h"

#define main kvqcreate_main
#include "kvqcreate-api.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (!vqcli_fuzz::quiet()) return 0;
  vqcli_fuzz::fresh(1);
  uint8_t sel = data[0];
  g = Opts{};
  g.n_given = sel & 0x4;
  g.node_count = 2;
  g.node_list = "a,b";
  g.sep = (sel & 0x8) ? ";" : "::";
  g.e = g.m = sel & 0x20;
  const char *p = reinterpret_cast<const char *>(data + 1);
  size_t n = size - 1;
  VqMain m;
  switch (sel & 3) {
    case 0: {
      std::string line(p, n);
      line.resize(strlen(line.c_str()));  // an argument ends at its NUL
      RsrcDesc *d = nullptr;
      if (parse_operand(line.c_str(), &d) == 0) m.add(d);
      break;
    }
    case 1: {
      int fd = memfd_create("ops", 0);
      if (fd < 0) return 0;
      if (write(fd, p, n) != ssize_t(n)) {
        close(fd);
        return 0;
      }
      std::string path = "/proc/self/fd/" + std::to_string(fd);
      parse_fn(path.c_str(), false, m);
      close(fd);
      break;
    }
    default: {
      vn::Order o = (sel & 0x10) ? vn::Order::big : vn::Order::little;
      vq::wire::RspBlock b(sizeof(vq_define_rsrc_rsp_t), 1);
      auto &r = *static_cast<vq_define_rsrc_rsp_t *>(b.entry(0));
      vq::wire::decode_define(reinterpret_cast<const uint8_t *>(p), n, o, b, r);
      auto *d = new RsrcDesc;
      d->operand = d->class_name = "ZRQ.Fuzz";
      // The callback owns the response and the context; the undefine it may send fails
      // without a session.
      processDefineResponse(0, b.release(), new DefCtx{g.e, g.m, nullptr, 0, nullptr, d});
      freeRsrcDesc(d);
      break;
    }
  }
  for (RsrcDesc *d = m.head; d; d = d->next)
    if (d->name_count % 2 || d->arg_count % 2) __builtin_trap();  // pairs come in twos
  freeRsrcDesc(m.head);
  fflush(stdout);
  return 0;
}
