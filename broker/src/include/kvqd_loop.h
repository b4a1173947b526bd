/* kvqd_loop: the daemon's start-up sequence, its start options and the select loop over the
 * handler tables of kvqd.h. */
#ifndef KVQD_LOOP_H
#define KVQD_LOOP_H

#include <stdint.h>

/* Parses the start options (the option table of the daemon); errors are logged and
 * skipped. Resets getopt so it may run more than once (tests). */
void kvqd_parse_options(int argc, char **argv);

void init_locale_info(void);
void open_comm_interfaces(void);
void sa_responsiveness_cb(uintptr_t arg);

/* The start-up sequence; never returns. */
[[noreturn]] void kvqd_start(int argc, char **argv);

/* One turn of the loop; returns only when the daemon goes on (the stop steps end it). */
void ctrl_loop_turn(void);
[[noreturn]] void ctrl_loop(void);

#endif
