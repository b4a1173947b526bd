// Texts of message set 2, shared by stackinit and stackinitmsg (each compiles its own copy).
#ifndef VN_STACKINIT_MSGS_H
#define VN_STACKINIT_MSGS_H

namespace {
// Holds the texts of set 2 in an array whose index is the message number. Entry 0 is a placeholder
// that makes the numbering start at 1, and the empty strings at 3, 7 and 8 keep the later texts at
// their numbers. stackinit prints usage, help and errors from it, while stackinitmsg prints only
// 1, 2 and 9. Placeholders take arguments by position, so a caller must pass matching types: a
// character for 5, two characters for 6, a directory string for 15 and 16, and a routine name for
// 17.
const char *const fc_mesgtbl_stackinit_cmd[] = {
    "Reserved: DO NOT USE!",
    /* 1 */
    "stackenv: Usage information:\n\t\t stackenv [-l] | [-s{c|i}] | [-h]\n\t Options:\n"
    "\t -h  \t Displays syntax and usage information\n"
    "\t -l  \t Permits the process to record information to\n"
    "\t     \t the Error Log.  This option does not need\n"
    "\t     \t to be specified with the '-si' or '-sc'\n"
    "\t     \t options, since these options also permit the\n"
    "\t     \t process to make use of the Error Log.\n"
    "\t -sc \t Establish an FFDC Environment that include an\n"
    "\t     \t FFDC Error Stack.  If an FFDC Error Stack has\n"
    "\t     \t not been previously established by an ancestor\n"
    "\t     \t process, an FFDC Error Stack will be created.\n"
    "\t -si \t Establish an FFDC Environment that include and\n"
    "\t     \t FFDC Error Stack, if an FFDC Error Stack was\n"
    "\t     \t previously established by an ancestor process.\n"
    "\t     \t If an FFDC Error Stack was not previously\n"
    "\t     \t established, an FFDC Error Stack will not be\n"
    "\t     \t included in the FFDC Environment for this process.\n",
    /* 2 */
    "stackenv is used by scripts to establish an FFDC Environment, which\n"
    "\t allows a process and its descendants to record information about\n"
    "\t noteworthy incidents for later analysis in problem determination\n"
    "\t efforts.  This FFDC environment may contain an FFDC Error Stack\n"
    "\t if the command is issued with either the -sc or the -si options.\n\n"
    "\t Using an FFDC Error Stack, a process can determine how incidents\n"
    "\t in threads or children processes can cause related incidents in\n"
    "\t other threads or parent processes.  An FFDC Error Stack cannot\n"
    "\t be used a process establishes an FFDC Environment for itself\n"
    "\t using the -sc options, or by inheriting an FFDC Environment\n"
    "\t containing an FFDC Error Stack from its parent using the -si\n"
    "\t option.  Once an FFDC Environment with an FFDC Error Stack is\n"
    "\t established, the script can use the stackpush command to\n"
    "\t record incident information to the FFDC Error Stack.  Scripts can\n"
    "\t also make use of the Error Log and the System log by\n"
    "\t using the errlogrecord command when this type of FFDC Environment\n\t is established.\n"
    "\n\t When issued without any options, stackenv establishes an FFDC\n"
    "\t Environment which permits the script to record information to\n"
    "\t the Error Log and the System Log using the errlogrecord\n"
    "\t command.   Because an FFDC Error Stack is not included in the\n"
    "\t FFDC Environment in this case, the script cannot make use of\n"
    "\t an FFDC Error Stack or the stackpush command.\n",
    /* 3 */
    "",
    /* 4 */
    "stackenv: Unable to establish an FFDC Environment for this process.\n",
    /* 5 */
    "2615-501 stackenv Error: The '%1$c' option was specified more than\n\t once.\n",
    /* 6 */
    "2615-502 stackenv Error: Unknown option specified - '%1$c%2$c'.\n",
    /* 7 */
    "",
    /* 8 */
    "",
    /* 9 */
    "2615-505 stackenv Error: This command is being executed in its\n"
    "\t own shell.  This command should be executed within the current\n"
    "\t shell, so that the command can alter the current shell's process\n"
    "\t environment.  To do this in Korn or Bourne Shells, use this\n\t command as follows:\n"
    "\t\t . stackenv <option>\n\t To do this from a C Shell, use the command as follows:\n"
    "\t\t source stackenv <option>\n",
    /* 10 */
    "2615-506 stackenv Error: Cannot inherit an FFDC Environment\n"
    "\t because an FFDC Environment has not been previously established.\n"
    "\t This process cannot make recordings to the FFDC Error Stack.\n",
    /* 11 */
    "2615-507 stackenv Error: Cannot create or inherit an FFDC\n"
    "\t Environment, because an FFDC Environment already exists for this\n"
    "\t process.  stackenv may have been attempted several times by\n"
    "\t this process.  Examine the use of this command for possible\n\t repititious use.\n",
    /* 12 */
    "2615-508 stackenv Error: The FFDC Environment for this process\n"
    "\t appears to be corrupted.  The FFDC Environment is not usable.\n"
    "\t This process cannot make recordings to the FFDC Error Stack.\n",
    /* 13 */
    "2615-509 stackenv Error: Failure in allocating memory.  An FFDC\n"
    "\t Environment cannot be established.  This process cannot make\n"
    "\t recordings to the FFDC Error Stack.  Check this process for memory\n"
    "\t leak problems, and check the system for processes hoarding memory.\n",
    /* 14 */
    "2615-510 stackenv Error:  An FFDC Environment cannot be\n"
    "\t established for this process.  This process cannot make recordings\n"
    "\t to the FFDC Error Stack.  This process will also be unable to\n"
    "\t obtain FFDC Failure Identifiers for reports it makes to the \n"
    "\t Error Log.  This failure occurred because this library could not\n"
    "\t locate any network adapter information in the Zonal Query\n"
    "\t Base (ZQB), or the library could not modify the execution\n"
    "\t environment of the process, or the operating system could not\n"
    "\t provide a temporary pipe for this library call.  Verify that space\n"
    "\t available in the /tmp file system, which can cause problems in\n"
    "\t creating pipes, and notify the system administrator if /tmp\n"
    "\t appears to be near its capacity.  Otherwise, contact the system\n"
    "\t administrator and have the administrator verify that at least one\n"
    "\t network adapter is defined in the ZQB at the time that this\n\t process executes.\n",
    /* 15 */
    "2615-511 stackenv Error: The FFDC Environment could not be\n"
    "\t established.  An FFDC Error Stack File appears to exist already for\n"
    "\t this process in the %1$s directory.  This process cannot make\n"
    "\t recordings to the FFDC Error Stack.\n",
    /* 16 */
    "2615-512 stackenv Error: The FFDC Error Stack directory\n"
    "\t %1$s cannot be accessed.  The directory may be missing, unmounted,\n"
    "\t or permissions may have been changed on the directory.  Contact the\n"
    "\t system administrator and report this problem.  This process cannot\n"
    "\t make recordings to the FFDC Error Stack at this time.\n",
    /* 17 */
    "2615-513 stackenv Error: An unexpected failure occurred in the\n"
    "\t routine %1$s.  This process cannot make recordings to the FFDC \n"
    "\t Error Stack at this time.  Contact the ZRQ Customer Support Center\n"
    "\t for assistance in resolving this failure.\n",
    /* 18 */
    "2615-514 stackenv Error: Unable to create or inherit an FFDC\n"
    "\t Environment.  This process environment has been set to prevent the\n"
    "\t creation or inheritance of FFDC Error Stacks.  The system\n"
    "\t administrator or other privileged user has set this control.\n"
    "\t While this process remains capable of recording information to\n"
    "\t the Error Log and the System Log through the FFDC\n"
    "\t interfaces, this process is not capable of using an FFDC Error\n"
    "\t Stack.  Contact the system administrator if an FFDC Error Stack\n"
    "\t is required by this process, and ask to have this FFDC function\n"
    "\t restored to the process environment.\n",
};
// Counts entry 0 too: numbers 0 to 18 give 19, one more than the highest message number. The
// division works only where the array itself is visible, since sizeof on a pointer would give the
// pointer's size. A text appended at the end is counted by itself, but adjacent string literals
// join, so a comma left out between two entries would merge them, lower the count by one and move
// each later text to the wrong number.
const int kStackinitMsgCount = sizeof fc_mesgtbl_stackinit_cmd / sizeof fc_mesgtbl_stackinit_cmd[0];
}  // namespace

#endif
