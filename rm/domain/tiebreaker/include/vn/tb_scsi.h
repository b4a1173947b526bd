// The SCSI tie breaker: a SCSI-2 reservation on a logical unit that every node reaches,
// through the SCSI generic driver ("/dev/sg%d"). The driver is reached through a seam of
// calls (open and close a node, SG_GET_SCSI_ID, SG_IO, SG_SCSI_RESET), so tests put a fake
// target or a file-backed fake disk in its place.
#ifndef VN_TB_SCSI_H
#define VN_TB_SCSI_H

#include <scsi/sg.h>

#include <string>
#include <string_view>

#include "vn/tb.h"

namespace tbscsi {

// The generic driver. Calls return >= 0, or -1 with errno set, as the system calls do.
class ScsiDevice {
 public:
  virtual ~ScsiDevice() = default;
  virtual int open(const char* path, int flags);
  virtual int close(int fd);
  virtual int getScsiId(int fd, sg_scsi_id* id);  // SG_GET_SCSI_ID
  virtual int sgIo(int fd, sg_io_hdr* hdr);       // SG_IO
  virtual int reset(int fd, int op);              // SG_SCSI_RESET with SG_SCSI_RESET_*
  // The waits between tries (a fake makes them instant).
  virtual void pause(unsigned ms);
};
// The device the back end uses (the real driver unless replaced); returns the one it replaces.
ScsiDevice& device();
ScsiDevice* setDevice(ScsiDevice* dev);

// A disk in a plain file that processes (nodes) share: its address and its reservation live in
// the file, read and changed under an exclusive lock of it, so the processes of a rig reserve
// one disk. Each instance is one initiator. A RESERVE from another initiator than the holder
// meets RESERVATION CONFLICT; a bus reset drops the reservation.
class FakeDiskDevice : public ScsiDevice {
 public:
  explicit FakeDiskDevice(std::string initiator);
  // Writes a new disk with that address and no reservation. 0 or an errno value.
  static int create(const std::string& path, int host, int channel, int id, int lun);
  // The current holder ("" for none), for tests.
  static int holder(const std::string& path, std::string& out);

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int getScsiId(int fd, sg_scsi_id* id) override;
  int sgIo(int fd, sg_io_hdr* hdr) override;
  int reset(int fd, int op) override;

 private:
  std::string initiator_;
};

constexpr int kMaxSgNodes = 128;
constexpr const char* kSgNodeFormat = "/dev/sg%d";
constexpr const char* kRdacPattern = "/proc/mpp/*/virtualLun*";
constexpr int kWordLen = 100;
constexpr size_t kWwnMax = 63;
constexpr uint8_t kReserve10 = 0x56, kRelease10 = 0x57;
constexpr int kMaskedReservationConflict = 0x0c;
constexpr int kMaskedCheckCondition = 0x01;

struct scsi_track {
  int sg_fd;
  char sg_name[4096];
  int be_reserved;
  int host_no;
  int channel;
  int scsi_id;
  int lun;
  char rdac_wwn[64];
};

void clear_scsi_track_area(scsi_track* t);
// The request of one command (the sense buffer given by the caller, 32 bytes).
void build_scsi_request(sg_io_hdr* io, uint8_t* cdb, uint8_t* sense, int cmd);
int do_scsi_reserve_release(int sg_fd, sg_io_hdr* io_hdr, int cmd);
int find_scsi_id_info(const char* sg_name, sg_scsi_id* info);
int find_scsi_sg_name(char* sg_name, int host, int chan, int target, int lun);
int obtain_scsi_id_from_rdac_wwn(const char* in_wwn, int* pHost, int* pChannel, int* pTarget, int* pLun);
// Reads one RDAC table (a file's bytes): 0 and the address when it names the WWN, else 2.
int read_rdac_table(std::string_view bytes, const char* wwn, int* pHost, int* pChannel, int* pTarget, int* pLun);
// The result of the last WWN lookup (0 when none); *wwnTooLong when a WWN would not fit.
int parse_and_obtain_scsi_device_info(const char* total_str, scsi_track* track, int find_rdac_wwn,
                                      bool* wwnTooLong = nullptr);
int open_scsi_device(scsi_track* track, int* ecode);
int close_scsi_device(scsi_track* track);
int perform_scsi_reserve(scsi_track* track, int how_to_perform);

}  // namespace tbscsi

int scsi_init(void** ppHandle, const char* deviceInfo, const char* reprobeData, const char* nodeInfo);
int scsi_term(void* handle);
int scsi_chg(void* handle, const char* deviceInfo, const char* reprobeData, const char* nodeInfo);
int scsi_reserve(void* handle);
int scsi_release(void* handle);
int scsi_reserve_hb(void* handle);
int scsi_break(void* handle);
int scsi_validate(const char* deviceInfo, const char* reprobeData, const char* nodeInfo);

#endif
