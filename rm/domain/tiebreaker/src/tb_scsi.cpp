// The SCSI tie breaker: RESERVE(10) and RELEASE(10) through SG_IO on the generic node whose
// address matches the configured one (or the one the RDAC tables give for a WWN), and a bus
// reset to break another node's reservation.
#include <fcntl.h>
#include <glob.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "vn/bytes.h"
#include "vn/domainrm_core.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/tb_scsi.h"

using domainrm::debugf;

namespace tbscsi {

namespace {

// A "%d" reading of a value: optional sign and digits at its start, the rest ignored; false
// when it does not begin with a number or the number does not fit.
bool leading_int(const char* s, int& out) {
  // The value is built in a long long so the range can be tested before it is narrowed. On false,
  // out keeps its old value, which parse_and_obtain_scsi_device_info relies on.
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  long long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    // One past INT_MAX is let through here because "-2147483648" needs it; the test after the sign
    // is applied then refuses "+2147483648". Stopping at this point also keeps a long run of
    // digits from overflowing v.
    if (v > (long long)INT_MAX + 1) return false;
  }
  v = neg ? -v : v;
  if (v > INT_MAX || v < INT_MIN) return false;
  out = int(v);
  return true;
}

// The sscanf reading of one line against a format of literals, white space (any run of white
// space, also none), "%d" and "%s" (a word of at most wordMax characters).
bool scan_line(std::string_view in, const char* fmt, int* ints, std::string* word, size_t wordMax) {
  // The match is anchored at the start of the line, and text left over after the format ends is
  // ignored. Numbers are stored as they are met, so after a false return ints may be partly filled
  // and must not be used.
  size_t p = 0;
  auto skip_ws = [&] {
    while (p < in.size() && std::isspace(static_cast<unsigned char>(in[p]))) ++p;
  };
  for (const char* f = fmt; *f; ++f) {
    if (std::isspace(static_cast<unsigned char>(*f))) {
      skip_ws();
    } else if (f[0] == '%' && f[1] == 'd') {
      // Steps onto the conversion letter; the loop's own increment then passes it.
      ++f;
      skip_ws();
      std::string num;
      if (p < in.size() && (in[p] == '+' || in[p] == '-')) num += in[p++];
      while (p < in.size() && std::isdigit(static_cast<unsigned char>(in[p])) && num.size() < 16) num += in[p++];
      int v = 0;
      // The second test refuses a number longer than the 16 characters collected, which would
      // otherwise be split and its tail matched against the next literal.
      if (!leading_int(num.c_str(), v) || (p < in.size() && std::isdigit(static_cast<unsigned char>(in[p]))))
        return false;
      *ints++ = v;
    } else if (f[0] == '%' && f[1] == 's') {
      ++f;
      skip_ws();
      size_t start = p;
      while (p < in.size() && !std::isspace(static_cast<unsigned char>(in[p])) && p - start < wordMax) ++p;
      if (p == start) return false;
      word->assign(in.substr(start, p - start));
    } else {
      if (p >= in.size() || in[p] != *f) return false;
      ++p;
    }
  }
  return true;
}

// The errno values that mean the node or its device no longer exists; open_for_end turns them into
// success.
bool gone(int e) { return e == ENOENT || e == ENXIO || e == ENODEV; }

const char* dev_text(const char* s) { return s ? s : ""; }

}  // namespace

// ---- The real driver -----------------------------------------------------------------------------

int ScsiDevice::open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int ScsiDevice::close(int fd) { return ::close(fd); }
int ScsiDevice::getScsiId(int fd, sg_scsi_id* id) { return ioctl(fd, SG_GET_SCSI_ID, id); }
int ScsiDevice::sgIo(int fd, sg_io_hdr* hdr) { return ioctl(fd, SG_IO, hdr); }
int ScsiDevice::reset(int fd, int op) { return ioctl(fd, SG_SCSI_RESET, &op); }
void ScsiDevice::pause(unsigned ms) {
  // 800 ms becomes 0 s and 800000000 ns. When a signal interrupts the sleep, nanosleep writes the
  // remaining time back into ts, so the loop sleeps only the rest.
  struct timespec ts {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {
ScsiDevice realDevice;
ScsiDevice* current = &realDevice;
}  // namespace

ScsiDevice& device() { return *current; }
// Swaps the driver behind every device() call and returns the previous one, so a caller can put it
// back. Null selects the real driver. No ownership passes in either direction.
ScsiDevice* setDevice(ScsiDevice* dev) {
  ScsiDevice* old = current;
  current = dev ? dev : &realDevice;
  return old;
}

// ---- Helpers ----------------------------------------------------------------------------------

void clear_scsi_track_area(scsi_track* t) {
  // Zeroing leaves the node name and the WWN empty and be_reserved at 0. The descriptor and the
  // four address parts become -1 instead, since 0 is a valid value for each of them and
  // address_complete must tell "absent" from "zero".
  std::memset(t, 0, sizeof *t);
  t->sg_fd = t->host_no = t->channel = t->scsi_id = t->lun = -1;
}

void build_scsi_request(sg_io_hdr* io, uint8_t* cdb, uint8_t* sense, int cmd) {
  // The caller's buffers must hold at least 10 bytes of command and 32 of sense data. io keeps
  // pointers to both, so they have to outlive the ioctl.
  std::memset(io, 0, sizeof *io);
  std::memset(cdb, 0, 10);
  std::memset(sense, 0, 32);
  cdb[0] = uint8_t(cmd);
  io->interface_id = 'S';
  io->dxfer_direction = SG_DXFER_NONE;
  io->cmd_len = 10;
  io->cmdp = cdb;
  io->mx_sb_len = 32;
  io->sbp = sense;
  // SG_IO counts the timeout in milliseconds, so this is one minute.
  io->timeout = 60000;
}

// Returns a positive errno when the ioctl fails, -1 when the command did not get through the host
// or driver, and 0 when the device answered. An answer may still be a refusal such as a
// reservation conflict, so a caller that cares must read io_hdr->masked_status after a 0.
int do_scsi_reserve_release(int sg_fd, sg_io_hdr* io_hdr, int cmd) {
  uint8_t cdb[10], sense[32];
  // A unit attention for a reset or power-on is the target telling of an event, not an answer
  // to this command: send it again.
  for (int tries = 0; tries < 20; ++tries) {
    // Rebuilt on each try, because the previous one left its status in the header and its sense
    // bytes in the buffer, and stale sense would be judged again below.
    build_scsi_request(io_hdr, cdb, sense, cmd);
    if (device().sgIo(sg_fd, io_hdr) < 0) {
      // A failed call that left errno at 0 is reported as EIO, since returning 0 would read as an
      // answer from the device.
      int e = errno ? errno : EIO;
      io_hdr->cmdp = io_hdr->sbp = nullptr;
      debugf(5, "SG_IO(cmd=0x%x) ioctl failed errno=%d\n", cmd, e);
      return e;
    }
    // In fixed-format sense data the key is the low half of byte 2 and the additional code is byte
    // 12. Key 6 with code 0x29 is the reset or power-on attention; any other outcome ends the
    // loop. If all 20 tries meet it, the check condition stays in masked_status for the caller.
    int key = sense[2] & 0x0f, asc = sense[12];
    if (!(io_hdr->masked_status == kMaskedCheckCondition && key == 6 && asc == 0x29)) break;
  }
  io_hdr->cmdp = io_hdr->sbp = nullptr;  // they pointed here
  if (io_hdr->masked_status == 0 && io_hdr->host_status == 0 && io_hdr->driver_status == 0) {
    debugf(5, "SG_IO(cmd=0x%x) is successful\n", cmd);
    return 0;
  }
  if (io_hdr->masked_status == 0) {
    debugf(5, "SG_IO(cmd=0x%x) is failed host=%x driver=%x\n", cmd, io_hdr->host_status, io_hdr->driver_status);
    // The device status reads as good although the command failed on its way, so it is overwritten
    // to keep a caller that looks only at masked_status from taking it for success.
    io_hdr->masked_status = 0xff;
    return -1;
  }
  if (io_hdr->host_status || io_hdr->driver_status)
    debugf(5, "SG_IO(cmd=0x%x) is successful...but host/driver status are not empty\n", cmd);
  return 0;
}

int find_scsi_id_info(const char* sg_name, sg_scsi_id* info) {
  int fd = device().open(sg_name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return errno ? errno : EIO;
  std::memset(info, 0, sizeof *info);
  // The error is taken before close, which may change errno.
  int rc = device().getScsiId(fd, info) < 0 ? (errno ? errno : EIO) : 0;
  device().close(fd);
  return rc;
}

// Returns 0 with the matching node's path in sg_name, or 2 when no node has this address. The
// buffer must hold 4096 bytes. Each candidate is written into it, so after a 2 it holds the last
// path tried, not an empty string.
int find_scsi_sg_name(char* sg_name, int host, int chan, int target, int lun) {
  for (int n = 0; n < kMaxSgNodes; ++n) {
    char fixed[32];
    std::snprintf(fixed, sizeof fixed, kSgNodeFormat, n);
    std::snprintf(sg_name, 4096, "%s", vn::root_path(fixed).c_str());
    sg_scsi_id id;
    // A node that cannot be opened or asked does not end the search; a later number may still
    // match.
    if (find_scsi_id_info(sg_name, &id) != 0) continue;
    if (id.host_no == host && id.channel == chan && id.scsi_id == target && id.lun == lun) return 0;
  }
  return 2;
}

// An address line counts only while the latest WWN line named the wanted unit. With "Lun WWN:A"
// followed by "Virtual Scsi Address: host_no:1 channel:0 target:2 Lun:3", asking for A gives 1, 0,
// 2, 3. The outputs are written only on a match.
int read_rdac_table(std::string_view bytes, const char* wwn, int* pHost, int* pChannel, int* pTarget, int* pLun) {
  vn::Reader r(bytes.data(), bytes.size());
  bool found = false;
  while (!r.empty()) {
    // Lines as a 512-byte line buffer reads them: a longer one comes in pieces.
    std::string line;
    uint8_t c = 0;
    while (line.size() < 511 && r.u8(c)) {
      line += char(c);
      if (c == '\n') break;
    }
    std::string word;
    int a[4];
    if (scan_line(line, "Lun WWN:%s", a, &word, 49)) {
      // Assigned rather than only set, so the next unit's WWN line turns the match off again and
      // its address is not taken for ours.
      found = word == wwn;
    } else if (found && scan_line(line, "Virtual Scsi Address: host_no:%d channel:%d target:%d Lun:%d", a, &word, 0)) {
      *pHost = a[0];
      *pChannel = a[1];
      *pTarget = a[2];
      *pLun = a[3];
      return 0;
    }
  }
  return 2;
}

// Returns 0 when found, 1 when no file matches the RDAC pattern and 2 when the files do not list
// the WWN. The search stops at the first file that has it; a file that cannot be read is skipped.
int obtain_scsi_id_from_rdac_wwn(const char* in_wwn, int* pHost, int* pChannel, int* pTarget, int* pLun) {
  glob_t g{};
  if (glob(vn::root_path(kRdacPattern).c_str(), 0, nullptr, &g) != 0 || g.gl_pathc == 0) {
    globfree(&g);
    debugf(5, "RDAC driver is not installed\n");
    return 1;
  }
  int rc = 2;
  for (size_t i = 0; i < g.gl_pathc && rc != 0; ++i) {
    std::string bytes;
    if (vn::read_file(g.gl_pathv[i], bytes, size_t(1) << 20) != 0) continue;
    rc = read_rdac_table(bytes, in_wwn, pHost, pChannel, pTarget, pLun);
  }
  globfree(&g);
  if (rc == 0)
    debugf(5, "Found: WWN=%s HOST=%u CHAN=%u ID=%u LUN=%u\n", in_wwn, unsigned(*pHost), unsigned(*pChannel),
           unsigned(*pTarget), unsigned(*pLun));
  else
    debugf(5, " WWN=%s is NOT found from RDAC\n", in_wwn);
  return rc;
}

// Fills only the fields whose keys appear, so the caller's starting values decide what an absent
// key means: -1 from clear_scsi_track_area, 0 in scsi_chg. The result is that of the WWN lookup.
// With find_rdac_wwn at 0 the WWN is only stored and no table is read.
int parse_and_obtain_scsi_device_info(const char* total_str, scsi_track* t, int find_rdac_wwn, bool* wwnTooLong) {
  int rc = 0;
  if (wwnTooLong) *wwnTooLong = false;
  tb_for_each_item(total_str, kWordLen, [&](const char* key, const char* value) {
    int* field = nullptr;
    if (!strcasecmp(key, "HOST") || !strcasecmp(key, "ADAPTER"))
      field = &t->host_no;
    else if (!strncasecmp(key, "CHAN", 4) || !strcasecmp(key, "BUS"))
      field = &t->channel;
    else if (!strcasecmp(key, "ID"))
      field = &t->scsi_id;
    else if (!strcasecmp(key, "LUN"))
      field = &t->lun;
    if (field) {
      // A value that is not a number leaves the field as it was, so after clear_scsi_track_area it
      // still counts as missing.
      leading_int(value, *field);
    } else if (!strcasecmp(key, "WWN")) {
      // A WWN cut to fit could name another unit: refused instead.
      if (std::strlen(value) > kWwnMax) {
        if (wwnTooLong) *wwnTooLong = true;
        // Leaves only this item's callback; the caller learns of the refusal through the flag.
        return;
      }
      std::snprintf(t->rdac_wwn, sizeof t->rdac_wwn, "%s", value);
      if (find_rdac_wwn)
        rc = obtain_scsi_id_from_rdac_wwn(t->rdac_wwn, &t->host_no, &t->channel, &t->scsi_id, &t->lun);
    }
  });
  return rc;
}

int open_scsi_device(scsi_track* t, int* ecode) {
  // An open descriptor is reused whatever sg_name says now, so a track must be closed before its
  // name is changed.
  if (t->sg_fd >= 0) return t->sg_fd;
  int fd = device().open(t->sg_name, O_RDWR);
  if (fd < 0) {
    *ecode = errno ? errno : EIO;
    return -1;
  }
  t->sg_fd = fd;
  return fd;
}

int close_scsi_device(scsi_track* t) {
  if (t->sg_fd < 0) return 0;
  // The descriptor is gone even when close fails: keeping its number would reuse another file.
  int rc = device().close(t->sg_fd);
  t->sg_fd = -1;
  return rc != 0 ? -1 : 0;
}

// Returns 0 for granted, 1 for denied and 2 for undetermined. A how_to_perform of 0 reports a
// command that could not be carried out as undetermined, any other value as denied. The descriptor
// stays open afterwards, for the next heartbeat or the release. A result of 2 leaves be_reserved
// as it was.
int perform_scsi_reserve(scsi_track* t, int how_to_perform) {
  if (!t->sg_name[0] && find_scsi_sg_name(t->sg_name, t->host_no, t->channel, t->scsi_id, t->lun) != 0) {
    // The failed search left its last candidate here; blanking it makes the next call search again
    // instead of opening an unrelated node.
    t->sg_name[0] = '\0';
    t->be_reserved = 0;
    return 1;
  }
  int ecode = 0;
  if (open_scsi_device(t, &ecode) < 0) {
    debugf(5, "scsi_reserve(%s) is denied because open() failed. errno=%d\n", t->sg_name, ecode);
    t->be_reserved = 0;
    return 1;
  }
  sg_io_hdr io;
  int rc = do_scsi_reserve_release(t->sg_fd, &io, kReserve10);
  if (rc != 0) {
    if (how_to_perform == 0) {
      debugf(5, "scsi_reserve(%s) is undetermined...ecode=%d\n", t->sg_name, rc);
      return 2;
    }
    debugf(5, "scsi_reserve(%s) is denied (it must be lost)...ecode=%d\n", t->sg_name, rc);
    return 1;
  }
  // The masked status is the SCSI status shifted right by one, so RESERVATION CONFLICT, 0x18,
  // arrives as 0x0c.
  if (io.masked_status == kMaskedReservationConflict) {
    debugf(5, "scsi_reserve(%s): the other already reserved it\n", t->sg_name);
    t->be_reserved = 0;
    return 1;
  }
  if (io.masked_status == 0) {
    debugf(5, "scsi_reserve(%s) is granted, status=%x\n", t->sg_name, io.status);
    t->be_reserved = 1;
    return 0;
  }
  debugf(5, "scsi.cmd is successful, but masked_status=0x%x... Consder it undermined\n", io.masked_status);
  return 2;
}

}  // namespace tbscsi

using namespace tbscsi;

namespace {

int bad_info(const char* deviceInfo, const char* nodeInfo) {
  return tb_set_error(-1, TB_MSG_BAD_DEVICE_INFO, dev_text(deviceInfo), dev_text(nodeInfo));
}

bool address_complete(const scsi_track& t) { return t.host_no >= 0 && t.channel >= 0 && t.scsi_id >= 0 && t.lun >= 0; }

// Release and break treat a node that has gone away as done.
int open_for_end(scsi_track* t, const char* what, int* rc) {
  // Returns 0 with the descriptor open, or -1 with the caller's final result in *rc: 0 for a
  // vanished node, otherwise the errno of the open. be_reserved is cleared in both failing cases.
  int ecode = 0;
  if (open_scsi_device(t, &ecode) >= 0) return 0;
  t->be_reserved = 0;
  *rc = gone(ecode) ? 0 : ecode;
  if (*rc == 0)
    debugf(5, "%s(%s) is granted (because it is not found or rc=%d)\n", what, t->sg_name, ecode);
  else
    debugf(5, "%s(%s) is failed, status=%x\n", what, t->sg_name, ecode);
  return -1;
}

}  // namespace

int scsi_init(void** ppHandle, const char* deviceInfo, const char* /*reprobeData*/, const char* nodeInfo) {
  // Either string alone is enough; both are joined before parsing.
  if ((!deviceInfo && !nodeInfo) || !ppHandle) return tb_set_error(-1, TB_MSG_BAD_DEVICE_INFO, "", "");
  scsi_track* t = new (std::nothrow) scsi_track;
  if (!t) return tb_set_error(-2, TB_MSG_NO_MEMORY);
  clear_scsi_track_area(t);
  bool tooLong = false;
  try {
    parse_and_obtain_scsi_device_info(tb_join_device_info(deviceInfo, nodeInfo).c_str(), t, 1, &tooLong);
  } catch (const std::bad_alloc&) {
    delete t;
    return tb_set_error(-2, TB_MSG_NO_MEMORY);
  }
  // A WWN that was not found shows up here as an incomplete address, which is why the parser's
  // result is not looked at.
  if (tooLong || !address_complete(*t)) {
    delete t;
    return bad_info(deviceInfo, nodeInfo);
  }
  int rc = find_scsi_sg_name(t->sg_name, t->host_no, t->channel, t->scsi_id, t->lun);
  if (rc != 0) {
    debugf(5, "No scsi sg device(%s) is found, rc=%d\n", t->sg_name, rc);
    // The text is copied out before the track that holds sg_name is freed. 4200 bytes cover a
    // 4095-character path and the wrapping.
    char text[4200];
    std::snprintf(text, sizeof text, "scsi_sg(%s)", t->sg_name);
    delete t;
    return tb_set_error(-1, TB_MSG_DEVICE_NOT_FOUND, text, rc);
  }
  debugf(5, "scsi_init sgdev=%s initializing\n", t->sg_name);
  // A reservation this node may still hold from an earlier run is dropped.
  int ecode = 0;
  if (open_scsi_device(t, &ecode) >= 0) {
    sg_io_hdr io;
    // The outcome is ignored: init succeeds even when the node cannot be opened or the release
    // fails. The node is closed again and the first reserve reopens it.
    do_scsi_reserve_release(t->sg_fd, &io, kRelease10);
    close_scsi_device(t);
  }
  *ppHandle = t;
  return 0;
}

int scsi_term(void* handle) {
  auto* t = static_cast<scsi_track*>(handle);
  if (!t) return 0;
  // An open descriptor alone is reason enough to release, since an undetermined reserve may have
  // reached the device without setting be_reserved.
  if (t->sg_fd >= 0 || t->be_reserved) scsi_release(t);
  int rc = close_scsi_device(t);
  delete t;
  return rc;
}

int scsi_chg(void* handle, const char* deviceInfo, const char* /*reprobeData*/, const char* nodeInfo) {
  auto* t = static_cast<scsi_track*>(handle);
  if (!deviceInfo && !nodeInfo) return tb_set_error(-1, TB_MSG_BAD_DEVICE_INFO, "", "");
  if (!t) return -1;
  // The new settings are worked out in a scratch track, so each refusal below leaves the old
  // address and reservation untouched.
  scsi_track n;
  std::memset(&n, 0, sizeof n);  // here an absent address key counts as 0
  n.sg_fd = -1;
  bool tooLong = false;
  try {
    parse_and_obtain_scsi_device_info(tb_join_device_info(deviceInfo, nodeInfo).c_str(), &n, 1, &tooLong);
  } catch (const std::bad_alloc&) {
    return tb_set_error(-2, TB_MSG_NO_MEMORY);
  }
  if (tooLong) return bad_info(deviceInfo, nodeInfo);
  // The same address, however it was written, returns without touching the device.
  if (n.host_no == t->host_no && n.channel == t->channel && n.scsi_id == t->scsi_id && n.lun == t->lun) return 0;
  if (!address_complete(n)) return bad_info(deviceInfo, nodeInfo);
  int rc = find_scsi_sg_name(n.sg_name, n.host_no, n.channel, n.scsi_id, n.lun);
  if (rc != 0) return tb_set_error(-1, TB_MSG_DEVICE_NOT_FOUND, "sg", rc);
  // Remembered first because scsi_release clears the flag. Release and close must both come before
  // the new name is copied in, as they act on the old node.
  int reserved = t->be_reserved;
  if (t->sg_fd >= 0) {
    if (t->be_reserved) scsi_release(t);
    close_scsi_device(t);
  }
  std::memcpy(t->sg_name, n.sg_name, sizeof t->sg_name);
  t->host_no = n.host_no;
  t->channel = n.channel;
  t->scsi_id = n.scsi_id;
  t->lun = n.lun;
  std::memcpy(t->rdac_wwn, n.rdac_wwn, sizeof t->rdac_wwn);
  t->be_reserved = reserved;
  // The result is not returned; be_reserved carries it. A conflict sets it to 0, while an
  // undetermined answer leaves the value put back just above.
  if (reserved) perform_scsi_reserve(t, 0);
  return 0;
}

int scsi_reserve(void* handle) {
  auto* t = static_cast<scsi_track*>(handle);
  if (!t) return 1;
  return perform_scsi_reserve(t, 0);
}

int scsi_reserve_hb(void* handle) {
  auto* t = static_cast<scsi_track*>(handle);
  if (!t) return -1;
  int rc = perform_scsi_reserve(t, 1);
  // Only an undetermined answer is repeated, at most five times with 50 ms between, so the pauses
  // add up to 250 ms. Everything but a grant then becomes -1.
  for (int i = 0; rc == 2 && i < 5; ++i) {
    device().pause(50);
    rc = perform_scsi_reserve(t, 1);
  }
  return rc == 0 ? 0 : -1;
}

int scsi_release(void* handle) {
  auto* t = static_cast<scsi_track*>(handle);
  if (!t) return 0;
  int rc = 0;
  if (open_for_end(t, "scsi_release", &rc) != 0) return rc;
  sg_io_hdr io;
  rc = do_scsi_reserve_release(t->sg_fd, &io, kRelease10);
  // Closed whether or not the release worked; the next operation opens the node again. rc was
  // taken before and is not affected.
  close_scsi_device(t);
  if (rc == 0) {
    t->be_reserved = 0;
    return 0;
  }
  debugf(5, "scsi_release(%s) is failed, status=%x\n", t->sg_name, rc);
  return -1;
}

int scsi_break(void* handle) {
  auto* t = static_cast<scsi_track*>(handle);
  if (!t) return 0;
  int rc = 0;
  if (open_for_end(t, "scsi_break", &rc) != 0) return rc;
  // A bus reset drops the reservation whoever holds it, so be_reserved is cleared on success even
  // if it was this node's own. The descriptor stays open for a reserve that follows.
  int r = device().reset(t->sg_fd, SG_SCSI_RESET_BUS);
  // While the driver is busy with a reset, ask again (a "nothing" reset succeeds once it is done).
  for (int i = 0; r < 0 && errno == EBUSY && i < 3; ++i) {
    device().pause(800);
    r = device().reset(t->sg_fd, SG_SCSI_RESET_NOTHING);
  }
  if (r == 0) {
    t->be_reserved = 0;
    return 0;
  }
  debugf(5, "scsi_break(%s) is failed, status=%x\n", t->sg_name, errno);
  return -1;
}

int scsi_validate(const char* deviceInfo, const char* /*reprobeData*/, const char* nodeInfo) {
  if (!deviceInfo && !nodeInfo) return tb_set_error(-1, TB_MSG_BAD_DEVICE_INFO, "", "");
  scsi_track t;
  clear_scsi_track_area(&t);
  bool tooLong = false;
  try {
    // The 0 keeps validation away from the RDAC tables, and no device is opened either. A WWN is
    // therefore accepted by its presence and length alone.
    parse_and_obtain_scsi_device_info(tb_join_device_info(deviceInfo, nodeInfo).c_str(), &t, 0, &tooLong);
  } catch (const std::bad_alloc&) {
    return tb_set_error(-2, TB_MSG_NO_MEMORY);
  }
  if (!tooLong && (address_complete(t) || t.rdac_wwn[0])) return 0;
  return bad_info(deviceInfo, nodeInfo);
}

// The entries are positional and must follow the member order of tb_func_table. The leading size
// is the recordLen that loadTieBreakerModule checks in a module's table.
const tb_func_table tb_scsi = {sizeof(tb_func_table), scsi_init,    scsi_term,       scsi_chg,  scsi_reserve,
                               scsi_release,          scsi_reserve_hb, scsi_break, scsi_validate};
