// Per-manager class files "/var/vn/cfg/vq.%s.cdb": the classes each local resource manager
// serves, with the checksum and class-section length of the definition each came from.
// Written to a temporary file, flushed and renamed, so readers never see half a file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "cdef_internal.h"
#include "vn/root.h"

using namespace vn::cdef;

namespace {

// Rebuilds the on-disk list of classes for one manager or for all of them. mk_rm_cdbs picks the
// managers, and write_rm_cdb turns a manager's ring of classes into a header, one fixed-size entry
// per class and a name area. The checksum is taken over the three parts joined and patched into
// the header before they go out in one writev. Classes must already be linked to their owners,
// since the ring and the owner pointer are the input. Errors are logged and not returned.
constexpr uint32_t kRmCdbFormat = 0x464D5431;  // "FMT1"
constexpr size_t kRmHdrSize = 48;
constexpr size_t kRmClassSize = 32;

// A manager name becomes part of a path: it must stay one file name.
bool safe_file_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

void write_rm_cdb(rsrc_mgr_ctrl* m) {
  rsrc_class_ctrl* head = m->rm_class_list;
  // A manager without classes writes nothing, so a file from an earlier call stays as it is.
  if (!head) return;
  const std::string& name = m->rm_strings[0];
  std::string final_path = vn::root_path("/var/vn/cfg/vq." + name + ".cdb");
  if (!safe_file_name(name)) {
    log_fileop("open", final_path.c_str(), EINVAL, __FILE__, __LINE__);
    return;
  }
  std::vector<rsrc_class_ctrl*> classes;
  rsrc_class_ctrl* c = head;
  // The ring ends where it began, so the head is taken before the first test. The null test also
  // ends a chain that is not closed.
  do {
    classes.push_back(c);
    c = c->next;
  } while (c && c != head);

  vn::Writer ents(vn::host_order());
  std::string strings;
  uint16_t max_id = 0;
  // Each entry must add up to kRmClassSize: 8 + 8 + 8 + 8 bytes. The name offset is the string
  // size before the append, so "AB" and "CDE" get offsets 0 and 3.
  for (rsrc_class_ctrl* cc : classes) {
    size_t nl = strlen(cc->rc.u_rc_name) + 1;
    ents.u16(cc->rc.rc_class_id).u16(0).u16(static_cast<uint16_t>(nl)).u16(0);
    ents.u32(cc->cdef_checksum).u32(cc->dsect_size);
    ents.u16((cc->flags & RCC_LOCAL_DIR) ? 1 : 0).zeros(6);
    ents.u32(static_cast<uint32_t>(strings.size())).u32(0);
    strings.append(cc->rc.u_rc_name, nl);
    if (cc->rc.rc_class_id > max_id) max_id = cc->rc.rc_class_id;
  }
  // Pads to whole words: 7 bytes gain one, 8 gain none.
  strings.append((4 - strings.size() % 4) % 4, '\0');

  uint32_t count = static_cast<uint32_t>(classes.size());
  uint32_t str_off = static_cast<uint32_t>(kRmHdrSize + kRmClassSize * count);
  // The length leaves out its own word. One class with 8 name bytes gives str_off 80, length 84
  // and a file of 88 bytes.
  uint32_t length = static_cast<uint32_t>(str_off + strings.size() - 4);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  vn::Writer h(vn::host_order());
  h.u32(length).u32(0).u32(kRmCdbFormat).u32(0);
  h.u32(static_cast<uint32_t>(tv.tv_sec)).u32(static_cast<uint32_t>(tv.tv_usec));
  h.u32(count).u16(max_id).u16(0);
  h.u32(str_off).u32(0);
  h.u16(m->rm.rm_classkey).u16(kRmClassSize).u32(0);

  // Checksum over every word but the checksum word itself.
  std::vector<uint8_t> all = h.data();
  all.insert(all.end(), ents.data().begin(), ents.data().end());
  all.insert(all.end(), strings.begin(), strings.end());
  uint32_t sum = checksum(all, vn::host_order());
  std::vector<uint8_t> hb = h.take();
  vn::store_u32(hb.data() + 4, sum, vn::host_order());

  std::string tmp = final_path + "." + std::to_string(getpid());
  const char* call = "open";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    struct iovec iov[3] = {{hb.data(), hb.size()},
                           {const_cast<uint8_t*>(ents.data().data()), ents.size()},
                           {strings.data(), strings.size()}};
    ssize_t want = static_cast<ssize_t>(hb.size() + ents.size() + strings.size());
    ssize_t got = writev(fd, iov, 3);
    // A short write sets no errno, so it is reported as EIO.
    if (got != want) {
      call = "write";
      err = got < 0 ? errno : EIO;
    } else if (fdatasync(fd) != 0) {
      call = "fdatasync";
      err = errno;
    } else if (rename(tmp.c_str(), final_path.c_str()) != 0) {
      call = "rename";
      err = errno;
    }
  }
  if (err) {
    log_fileop(call, tmp.c_str(), err, __FILE__, __LINE__);
    if (fd >= 0) unlink(tmp.c_str());
  }
  if (fd >= 0) close(fd);
}

}  // namespace

void mk_rm_cdbs(kvq_resource_class_id_t id) {
  if (id == KVQ_NO_CLASS_ID) {
    // 0xFFFF marks that no manager has been loaded.
    if (CDB_max_rm_id == 0xFFFF) return;
    for (uint32_t i = 0; i <= CDB_max_rm_id && i < num_rsrc_mgr_ctrl_ptrs; i++)
      if (rsrc_mgr_ctrl_ptrs[i]) write_rm_cdb(rsrc_mgr_ctrl_ptrs[i]);
    return;
  }
  rsrc_class_ctrl* cc = id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[id] : nullptr;
  CDEF_ASSERT(cc != nullptr, id, 0, 0);
  // A class that no local manager serves appears in no file.
  if (cc->owner) write_rm_cdb(cc->owner);
}
