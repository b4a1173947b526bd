// What the SR and the DD/MN halves of the library share: the one descriptor the caller polls
// (an epoll of CPG's descriptor, the DD/MN sockets and an eventfd readable while
// arrivals or reports wait), the error number and the trace.
#ifndef VN_PRM_CORE_H
#define VN_PRM_CORE_H

#include <chrono>
#include <cstdint>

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
