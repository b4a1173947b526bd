// What the SR and the DD/MN halves of the library share: the one descriptor the caller polls
// (an epoll of CPG's descriptor, the DD/MN sockets and an eventfd readable while
// arrivals or reports wait), the error number and the trace.
#ifndef VN_PRM_CORE_H
#define VN_PRM_CORE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "vn/prm.h"

namespace vn::prm::core {

using Clock = std::chrono::steady_clock;

// The shared epoll, made on first use; -1 when it cannot be made.
int poll_fd();
bool watch(int fd);
void wake();
void unwake();
int fail(int e);
void tracef(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
PrmStats& stats();
void set_trace(int level);
void set_sink(int sink);

// The bytes of a send's pieces; 0 when a piece has a length but no address, or the whole is
// empty or longer than a packet. append_pieces adds them to `to`.
size_t pieces_length(const PrmPiece* pieces, int count);
void append_pieces(std::vector<uint8_t>& to, const PrmPiece* pieces, int count);

// A packet waiting for the caller, or a bad one's source. Both halves queue them and count the
// queued bytes beside the queue.
struct Arrival {
  bool bad = false;
  uint32_t src = 0;
  std::vector<uint8_t> packet;
};
// Hands the front of `rx` to the caller: 0 with the packet in buf/len, -3 for a bad one (its
// source in *token), or -1 (PRM_EINVAL) with the packet left queued when `buf` is too short.
int take_arrival(std::deque<Arrival>& rx, size_t& rx_bytes, uint32_t* token, void* buf, uint32_t* len);

}  // namespace vn::prm::core

// The DD and MN half (prm_dd.cpp), called by the entry points of prm.cpp.
namespace vn::prm::ddx {

bool up();
int send(uint32_t token, const PrmPiece* pieces, int count, void* tag);
// 0 with a packet, -2 none, -3 a bad frame or greeting (token 0 when unknown).
int recv(uint32_t* token, void* buf, uint32_t* len);
int try_again(uint32_t token, void* tag);
int give_up(uint32_t token, void* tag);
// The earliest retry due, if any.
bool next_retry(vn::prm::core::Clock::time_point& at);
void retry();
uint64_t unsettled_bytes();
// Arrivals or reports waiting (the caller's descriptor must stay readable for them).
bool pending();

}  // namespace vn::prm::ddx

#endif
