# Records of the trace library itself.
0 " ******************* Trace Started - Pid = %d **********************"
