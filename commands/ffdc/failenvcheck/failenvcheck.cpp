// failenvcheck: checks whether conditions on this node could keep first-failure recording
// from working: the dump and stack directories, their free space, and FFDCSDISABLE.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "vn/fc_util.h"
#include "vn/root.h"

namespace {
// Probes the dump directory and the stack directory, looks at one environment variable, and turns
// the findings into messages and an exit code. main first fills the shared debug settings, which
// the test functions read, and then opens the message catalog with this table as its built-in
// texts. It next runs the directory probes in a loop, maps their return codes to a message number
// and a status, and finishes with the environment check and a closing message. Message numbers in
// the calls match positions in this table, so an entry inserted in the middle would shift the
// texts after it.
const char *const fc_mesgtbl_failenvcheck_cmd[] = {
    "Reserved: DO NOT USE!",
    /* 1 */
    "failenvcheck: Usage Information:\n\t\t failenvcheck [-q] [-h]\n"
    "\t Description of options:\n\t\t -h \t Displays help information for this command\n"
    "\t\t -q \t Disables diagnostic output messages from\n"
    "\t\t    \t this command - the command sets an exit\n"
    "\t\t    \t status code to indicate the results of the\n\t\t    \t test\n",
    /* 2 */
    "failenvcheck performs basic checks on the First Failure Data Capture\n"
    "\t (FFDC) utilities.  These checks include tests on the directories\n"
    "\t used by the FFDC utilities to store FFDC Error Stacks and dump\n"
    "\t files to see if conditions exist that might prevent the creation\n"
    "\t of Error Stacks or dump files by FFDC.  When the '-q' option is\n"
    "\t not specified, 'failenvcheck' indicates the results of its test to the\n"
    "\t standard output device, and sets an exit status code to reflect\n"
    "\t the most severe condition it detected if any such conditions were\n"
    "\t detected.  When the '-q' option is used, 'failenvcheck' does not display\n"
    "\t diagnostic output, but does set an exit status code to reflect the\n"
    "\t most severe condition it detected.  Please notice that 'failenvcheck'\n"
    "\t only tests the local system's environment for conditions that might\n"
    "\t interfere with the operation of the FFDC utilities.  This command\n"
    "\t does not run diagnostic procedures on the FFDC utilities\n"
    "\t themselves.  If 'failenvcheck' does not indicate any problems with the\n"
    "\t local system's operational environment but the FFDC utilities\n"
    "\t fail, consult the FFDC problem determination documentation for\n"
    "\t assistance on performing further problem determination for the FFDC\n\t utilities.\n",
    /* 3 */
    "failenvcheck Status: Creation and use of FFDC Error Stacks has been\n"
    "\t expressly disabled in the current execution environment.  Any\n"
    "\t processes created in the current execution environment cannot\n"
    "\t create their own FFDC Error Stacks, or inherit use of existing\n\t FFDC Error Stacks.\n",
    /* 4 */
    "failenvcheck Status: The directory where the the FFDC utilities would\n"
    "\t store FFDC Error Stack data on this system cannot be accessed:\n\t\t %1$s\n"
    "\t The permissions on one or more directories in this directory\n"
    "\t path name may have been changed to prohibit normal users from\n"
    "\t accessing the contents of these directories.  Report this\n"
    "\t problem to the system administrator for resolution.  System\n"
    "\t Administrators should ensure that the directory permissions in\n"
    "\t this path name are set as follows:\n"
    "\t /var                 owner: bin   group: bin    permissions: 0755\n"
    "\t /var/adm             owner: bin   group: bin    permissions: 0755\n"
    "\t /var/adm/ffdc        owner: root  group: system permissions: 0777\n"
    "\t /var/adm/ffdc/stacks owner: root  group: system permissions: 1777\n",
    /* 5 */
    "failenvcheck Status: One or more directories in this following path\n"
    "\t name do not exit on the local system:\n\t\t %1$s\n"
    "\t The file system that contains this directory may have been\n"
    "\t unmounted, or one of the directories may have been removed.\n"
    "\t Contact the system administrator to report this problem.\n"
    "\t System administrators should ensure that the file\n"
    "\t systems containing these directories have been mounted, and that\n"
    "\t all directories \t in this path name exist with the following\n\t permissions:\n"
    "\t /var                 owner: bin   group: bin    permissions: 0755\n"
    "\t /var/adm             owner: bin   group: bin    permissions: 0755\n"
    "\t /var/adm/ffdc        owner: root  group: system permissions: 0777\n"
    "\t /var/adm/ffdc/stacks owner: root  group: system permissions: 1777\n",
    /* 6 */
    "failenvcheck Status: There is not enough space available in the file\n"
    "\t system containing the following directory:\n\t\t %1$s\n"
    "\t to create FFDC Error Stacks.  The FFDC utilities attempt to create\n"
    "\t FFDC Error Stacks in this directory while ensuring that at least\n"
    "\t 5 percent of the file system space remains available after the\n"
    "\t Error Stack file has been created.  Not enough space exists in\n"
    "\t the file system containing this directory to permit the FFDC\n"
    "\t utilities to create an FFDC Error Stack of %2$d bytes and still\n"
    "\t retain the 5 percent available space margin.  Notify the system\n"
    "\t administrator of this problem.  System administrators should use\n"
    "\t the 'stackclear' command to remove old or unneeded FFDC Error Stacks\n"
    "\t and dump files, and should also examine this file system for any\n"
    "\t old or large files that can be safely removed.\n",
    /* 7 */
    "failenvcheck Status: The directory where the FFDC utilities would store\n"
    "\t dump files on the local system:\n\t\t %1$s\n"
    "\t cannot be accessed.  The permissions on one or more directories in\n"
    "\t this directory path name may have been changed to prohibit normal\n"
    "\t users from accessing the contents of these directories.  Report\n"
    "\t this problem to the system administrator for resolution.  System\n"
    "\t Administrators should ensure that the directory permissions in\n"
    "\t this path name are set as follows:\n"
    "\t /var                 owner: bin   group: bin    permissions: 0755\n"
    "\t /var/adm             owner: bin   group: bin    permissions: 0755\n"
    "\t /var/adm/ffdc        owner: root  group: system permissions: 0777\n"
    "\t /var/adm/ffdc/dumps  owner: root  group: system permissions: 1777\n",
    /* 8 */
    "failenvcheck Status: One or more directories in this following path\n\t name:\n\t\t %1$s\n"
    "\t does not exist on the local system.  The file system containing\n"
    "\t this directory path name may have been unmounted, or one of the\n"
    "\t directories may have been removed from the system.  Contact the\n"
    "\t system administrator to report this problem.  System\n"
    "\t administrators should ensure that the file systems containing\n"
    "\t these directories have been mounted, and that all directories\n"
    "\t in this path name exist with the following permissions:\n"
    "\t /var                 owner: bin   group: bin    permissions: 0755\n"
    "\t /var/adm             owner: bin   group: bin    permissions: 0755\n"
    "\t /var/adm/ffdc        owner: root  group: system permissions: 0777\n"
    "\t /var/adm/ffdc/dumps  owner: root  group: system permissions: 1777\n",
    /* 9 */
    "failenvcheck Status: There is not enough space available in the file\n"
    "\t system containing the following directory:\n\t\t %1$s\n"
    "\t to create detail data files.  The FFDC utilities attempt to create\n"
    "\t dump files in this directory while ensuring that at least\n"
    "\t 5 percent of the file system space remains available after the\n"
    "\t dump file has been created.  Not enough space exists in\n"
    "\t the file system containing this directory to permit the FFDC\n"
    "\t utilities to create a dump file and still retain the 5 percent\n"
    "\t available space margin.  Notify the system administrator of this\n"
    "\t problem.  System administrators should use the 'stackclear' command\n"
    "\t to remove old or unneeded FFDC Error Stacks and dump files, and\n"
    "\t should also examine this file system for any old or large files\n"
    "\t that can be safely removed.\n",
    /* 10 */
    "failenvcheck Status: All checks completed.  Examine the previous status\n"
    "\t output for possible FFDC problem conditions, and take the recommened\n"
    "\t actions listed in these messages.\n",
    /* 11 */
    "failenvcheck Status: All tests completed.\n",
    /* 12 */
    "2615-901 failenvcheck Error: Unknown command option '%1$c'\n",
    /* 13 */
    "2615-902 failenvcheck Error: An unexpected internal failure was detected\n"
    "\t within the 'failenvcheck' command while it was executing its tests.\n"
    "\t This failure must be reported to the ZRQ Customer Support Center\n"
    "\t for resolution.  Please make a note of the conditions present on\n"
    "\t the local system at the time this failure occurred, make a\n"
    "\t permanent record of the output generated by this command, and\n"
    "\t contact the system administrator to have the problem reported to\n"
    "\t the ZRQ Customer Support Center.  System administrator should\n"
    "\t consult the FFDC problem determination documentation for assistance\n"
    "\t on reporting this problem to the ZRQ Customer Support Center.\n"
    "\t\t Name of internal routine: %1$s\n\t\t Return code from internal routine: %2$d\n",
    /* 14 */
    "2615-903 failenvcheck Error: This command is not able to query the\n"
    "\t operating system for information about the file system containing\n"
    "\t the following directory:\n\t\t %1$s\n"
    "\t This information should be available for a local file system\n"
    "\t sthrough the operating system.  If this directory resides on a\n"
    "\t local file system, this may indicate a problem with the operating\n"
    "\t system.  Contact the system administrator and report this problem.\n",
};


// Set once by main from fc_debug_setup, before the first test runs. The environment check writes
// its trace only when this is exactly 1.
int debug_active = 0;
// The extra byte leaves room for the terminating null after a path of FC_PATH_MAX characters.
char debug_file[FC_PATH_MAX + 1];

// Asks fc_determine_max_fsize about a file named failenvcheck inside the dump directory and hands
// its return code straight back, so main's switch has to know that routine's codes. The size it
// reports is dropped, because only the return code matters here.
int fc_test_dump_directory(const std::string &dir) {
  long size = 0;
  return fc_determine_max_fsize(debug_active, debug_file, (dir + "/failenvcheck").c_str(), 1024,
                                1024, &size);
}

// Works like the dump probe but with larger figures, 16384 and 8192 instead of 1024 and 1024.
// Message 6 quotes the 8192 to the user, so a change here has to be carried over to the call in
// main.
int fc_test_stack_directory(const std::string &dir) {
  long size = 0;
  return fc_determine_max_fsize(debug_active, debug_file, (dir + "/failenvcheck").c_str(), 16384,
                                8192, &size);
}

// Returns FFDC_FAILURE when stacks are disabled and FFDC_SUCCESS when they are not. The failure
// code is an answer here, not a sign that the check itself broke.
int fc_test_stacks_enabled() {
  const char *v = getenv("FFDCSDISABLE");
  // Presence alone decides, and the value is used only in the trace. FFDCSDISABLE=0 or an empty
  // setting therefore counts as disabled, just like FFDCSDISABLE=1.
  if (v) {
    if (debug_active == 1)
      fc_debug(debug_file, "fc_test_stacks_enabled", "%s is set (value \"%s\") - Return %s(%d)",
               "FFDCSDISABLE", v, "FFDC_FAILURE", -1);
    return FFDC_FAILURE;
  }
  if (debug_active == 1)
    fc_debug(debug_file, "fc_test_stacks_enabled", "%s is not set - Return %s(%d)\n",
             "FFDCSDISABLE", "FFDC_SUCCESS", 0);
  return FFDC_SUCCESS;
}

}  // namespace

// Exit codes are 0 when nothing was found, 2 after help, 12 for an unknown option, 19 or 20 for a
// missing or inaccessible stack directory, 32 or 24 for the same conditions on the dump directory,
// 40 for lack of space, 41 when the file system query fails, 42 when stacks are disabled and 99
// for an internal failure.
int main(int argc, char **argv) {
  // Has to come before the tests, since they pass debug_active and debug_file on to the library.
  debug_active = fc_debug_setup(debug_file);
  fc_cat_t cat;
  // The division gives the number of table entries, 15 at present including the reserved entry 0,
  // so the count follows the table when a message is added at the end.
  fc_cat_open(&cat, 10, fc_mesgtbl_failenvcheck_cmd,
              sizeof fc_mesgtbl_failenvcheck_cmd / sizeof fc_mesgtbl_failenvcheck_cmd[0]);
  // Closes the catalog and passes the code through, so that a return can do both in one
  // expression. A new exit path should also go through it, and no message can be printed
  // afterwards.
  auto out = [&](int code) {
    fc_cat_close(&cat);
    return code;
  };
  bool quiet = false;
  // Stops getopt from writing its own complaint, so the user sees only message 12 for a bad
  // option.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "hq")) != -1) {
    // Help ends the run at once. With "-q -h" the text is still printed, and options after -h are
    // not looked at.
    if (c == 'h') {
      fc_cat_print(stdout, &cat, 1);
      fc_cat_print(stdout, &cat, 2);
      return out(2);
    }
    if (c == 'q') {
      quiet = true;
      continue;
    }
    // For an unknown letter getopt returns '?' and leaves the letter itself in optopt. With "-x"
    // the message therefore names 'x' rather than '?'; c is used only if optopt is zero. The
    // message goes to stderr even after -q.
    fc_cat_print(stderr, &cat, 12, optopt ? optopt : c);
    return out(12);
  }
  // Stays 0 unless a condition is found, and the closing message is chosen by that.
  int status = 0;
  // Records the status before looking at quiet, because with -q the exit code is the only result
  // the caller gets. The extra argument fills the second item of message 6; the other directory
  // messages have only the path and are given 0.
  auto status_msg = [&](int code, int msg, const std::string &dir, int extra) {
    status = code;
    if (!quiet) fc_cat_print(stdout, &cat, msg, dir.c_str(), extra);
  };
  // These strings must live as long as the tests array, which refers to them without copying.
  std::string ddir = vn::root_path(FC_DUMP_DIR), sdir = vn::root_path(FC_STACK_DIR);
  // Pairs a directory with a flag that picks both the probe and the wording, so one loop body
  // serves both directories. The dump directory is tested first.
  struct Test {
    const std::string &dir;
    bool dump;
  } tests[] = {{ddir, true}, {sdir, false}};
  for (const auto &t : tests) {
    int rc = t.dump ? fc_test_dump_directory(t.dir) : fc_test_stack_directory(t.dir);
    // Conditions the user can act on are recorded and the loop goes on to the next directory.
    // Codes that mean the test itself could not be carried out leave main at once, skipping the
    // remaining checks and the closing message.
    switch (rc) {
      case FFDC_SUCCESS: break;
      case FFDC_NO_SPACE:
        // Both directories share status 40, but only the stack text states a size: it reads "an
        // FFDC Error Stack of 8192 bytes".
        if (t.dump)
          status_msg(40, 9, t.dir, 0);
        else
          status_msg(40, 6, t.dir, 8192);
        break;
      case FFDC_DIR_MISSING:
      // Two return codes lead to the same report. A missing dump directory gives status 32 with
      // message 8, a missing stack directory status 19 with message 5.
      case FFDC_STALE_FILE: status_msg(t.dump ? 32 : 19, t.dump ? 8 : 5, t.dir, 0); break;
      case FFDC_DIR_ACCESS: status_msg(t.dump ? 24 : 20, t.dump ? 7 : 4, t.dir, 0); break;
      // The file system could not be queried, so there is no result to report for this directory.
      // This goes to stderr regardless of -q, as does the internal failure below.
      case FFDC_FAILURE: fc_cat_print(stderr, &cat, 14, t.dir.c_str()); return out(41);
      case FFDC_INV_PARAM3:
      case FFDC_INV_PARAM4:
        // Message 13 takes the routine's name and its return code as its two items, so the name
        // must match the probe that was run for this entry.
        fc_cat_print(stderr, &cat, 13, t.dump ? "fc_test_dump_directory" : "fc_test_stack_directory",
                     rc);
        return out(99);
      default: break;
    }
  }
  // Runs after both directories, so their messages have already been printed when stacks turn out
  // to be disabled. The exit code is then 42.
  if (fc_test_stacks_enabled() == FFDC_FAILURE) {
    status = 42;
    if (!quiet) fc_cat_print(stdout, &cat, 3);
  }
  // Message 10 sends the reader back to the status output above it, so it fits only when a
  // condition was recorded; a run with status 0 ends with message 11.
  if (!quiet) fc_cat_print(stdout, &cat, status ? 10 : 11);
  return out(status);
}
