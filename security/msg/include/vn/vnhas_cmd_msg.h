/* Message printing of the host-authentication commands: texts of "vnseclib.cat" (set 1) or
 * their built-in defaults, in the normal, brief or probe style, errors filtered by number.
 * The settings are written by a command's option parsing before anything is printed. */
#ifndef VN_VNHAS_CMD_MSG_H
#define VN_VNHAS_CMD_MSG_H

#include <nl_types.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int probeout;         /* probe style */
extern int outlevel;         /* probe output level, 1 to 4 */
extern int summaryout;       /* brief report */
extern const char *filtlist; /* comma-separated numbers of error messages not shown */

/* Kinds of report message. */
#define VNHAS_MSG_REPORT 0
#define VNHAS_MSG_DETAIL 1
#define VNHAS_MSG_HEADING 2
#define VNHAS_MSG_ATTENTION 3
#define VNHAS_MSG_INTERNAL 4
#define VNHAS_MSG_SUMMARY 5

#define VNHAS_MSG_BUF 8192

void vnhas_cmd_open_msgcat(nl_catd *cat);
int vnhas_cmd_print_msg(nl_catd cat, const char *cmd, int kind, int num, ...);
int vnhas_cmd_print_error(nl_catd cat, const char *cmd, int num, ...);
/* `output` holds VNHAS_MSG_BUF bytes. */
void vnhas_cmd_msg_probe_format(const char *text, const char *prefix, char *output);
int vnhas_cmd_parse_filtered_msgs(nl_catd cat, const char *cmd, const char *list);

#ifdef __cplusplus
}
#endif

#endif
