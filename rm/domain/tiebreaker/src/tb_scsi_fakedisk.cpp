// A SCSI disk in a plain file, for machines without a shared LUN: the file holds the unit's
// address and the initiator that holds its reservation, read and changed under an exclusive
// lock of the file. Layout (big-endian): 16 bytes of magic, host, channel, target id, lun (32
// bits each), the count of bus resets (32 bits), the holder's length (8 bits) and its name.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/tb_scsi.h"

namespace tbscsi {

namespace {

constexpr char kMagic[16] = "vn fake scsi 1";
constexpr size_t kHolderMax = 59;
constexpr size_t kDiskSize = 16 + 5 * 4 + 1 + kHolderMax;

struct Disk {
  uint32_t host = 0, channel = 0, id = 0, lun = 0, resets = 0;
  std::string holder;
};

bool decode(const uint8_t* b, size_t n, Disk& d) {
  vn::Reader r(b, n);
  char magic[16];
  uint8_t len = 0;
  if (!r.bytes(magic, 16) || std::memcmp(magic, kMagic, 16) != 0) return false;
  if (!r.u32(d.host) || !r.u32(d.channel) || !r.u32(d.id) || !r.u32(d.lun) || !r.u32(d.resets) || !r.u8(len))
    return false;
  return len <= kHolderMax && r.str(len, d.holder);
}

void encode(const Disk& d, uint8_t* b) {
  std::memset(b, 0, kDiskSize);
  std::memcpy(b, kMagic, 16);
  uint32_t v[5] = {d.host, d.channel, d.id, d.lun, d.resets};
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) b[16 + 4 * i + k] = uint8_t(v[i] >> (24 - 8 * k));
  b[36] = uint8_t(d.holder.size());
  std::memcpy(b + 37, d.holder.data(), d.holder.size());
}

int read_disk(int fd, Disk& d) {
  uint8_t b[kDiskSize];
  ssize_t n = pread(fd, b, sizeof b, 0);
  if (n < 0) return errno;
  return decode(b, size_t(n), d) ? 0 : EINVAL;
}

int write_disk(int fd, const Disk& d) {
  uint8_t b[kDiskSize];
  encode(d, b);
  return vn::pwrite_all(fd, b, sizeof b, 0);
}

// One step on the disk under its lock; fn changes it and says whether to write it back.
template <class F>
int locked(int fd, F fn) {
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return errno;
  Disk d;
  int rc = read_disk(fd, d);
  bool write = false;
  if (rc == 0) write = fn(d);
  if (rc == 0 && write) rc = write_disk(fd, d);
  flock(fd, LOCK_UN);
  return rc;
}

void set_status(sg_io_hdr* h, int status, int key, int asc) {
  h->status = uint8_t(status);
  h->masked_status = uint8_t(status >> 1);
  h->host_status = h->driver_status = 0;
  h->sb_len_wr = 0;
  if (key && h->sbp && h->mx_sb_len >= 18) {
    std::memset(h->sbp, 0, h->mx_sb_len);
    h->sbp[0] = 0x70;  // fixed format, current error
    h->sbp[2] = uint8_t(key);
    h->sbp[7] = 10;
    h->sbp[12] = uint8_t(asc);
    h->sb_len_wr = 18;
  }
}

}  // namespace

FakeDiskDevice::FakeDiskDevice(std::string initiator) : initiator_(std::move(initiator)) {
  if (initiator_.size() > kHolderMax) initiator_.resize(kHolderMax);
}

int FakeDiskDevice::create(const std::string& path, int host, int channel, int id, int lun) {
  Disk d;
  d.host = uint32_t(host);
  d.channel = uint32_t(channel);
  d.id = uint32_t(id);
  d.lun = uint32_t(lun);
  uint8_t b[kDiskSize];
  encode(d, b);
  return vn::write_file_atomic(path, std::span<const uint8_t>(b, sizeof b));
}

int FakeDiskDevice::holder(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = locked(fd, [&](Disk& d) {
    out = d.holder;
    return false;
  });
  ::close(fd);
  return rc;
}

int FakeDiskDevice::open(const char* path, int) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENODEV;
    return -1;
  }
  return fd;
}

int FakeDiskDevice::close(int fd) { return ::close(fd); }

int FakeDiskDevice::getScsiId(int fd, sg_scsi_id* id) {
  Disk d;
  int rc = locked(fd, [&](Disk& x) {
    d = x;
    return false;
  });
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  std::memset(id, 0, sizeof *id);
  id->host_no = int(d.host);
  id->channel = int(d.channel);
  id->scsi_id = int(d.id);
  id->lun = int(d.lun);
  return 0;
}

int FakeDiskDevice::sgIo(int fd, sg_io_hdr* h) {
  if (!h || h->interface_id != 'S' || !h->cmdp || h->cmd_len < 6) {
    errno = EINVAL;
    return -1;
  }
  const uint8_t op = h->cmdp[0];
  int rc = locked(fd, [&](Disk& d) {
    if (op == kReserve10) {
      if (!d.holder.empty() && d.holder != initiator_) {
        set_status(h, 0x18, 0, 0);  // RESERVATION CONFLICT
        return false;
      }
      d.holder = initiator_;
      set_status(h, 0, 0, 0);
      return true;
    }
    if (op == kRelease10) {
      // A release from another initiator than the holder is GOOD and changes nothing.
      bool mine = d.holder == initiator_;
      if (mine) d.holder.clear();
      set_status(h, 0, 0, 0);
      return mine;
    }
    set_status(h, 0x02, 5, 0x20);  // CHECK CONDITION, ILLEGAL REQUEST: invalid operation code
    return false;
  });
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

int FakeDiskDevice::reset(int fd, int op) {
  if (op == SG_SCSI_RESET_NOTHING) return 0;
  int rc = locked(fd, [&](Disk& d) {
    d.holder.clear();
    ++d.resets;
    return true;
  });
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

}  // namespace tbscsi
