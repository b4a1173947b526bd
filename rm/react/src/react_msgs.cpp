// The daemon's message set 1 of "ZRQ.ReactRM.cat" (the built-in default table). Texts that no
// rule of the manager quotes keep their number and the order of their inserts.
#include "vn/cu_msg.h"
#include "vn/react_core.h"

namespace react {

// Supplies the built-in English text for each message number, where the number is simply the
// position in this array. The code printed in a text is not that number: entry 12 prints 2636-017
// and entry 117 prints 2636-077. msgText hands the table, its size and a fallback text to the
// lookup. New texts therefore go at the end together with a larger kMsgCount, since inserting or
// removing one in the middle renumbers all that follow. Watch the commas: adjacent literals join,
// so a dropped comma merges two messages and shifts the rest, leaving a null pointer in the last
// slot without a compile error.
const char* const cu_mesgtbl_ReactRM_set[kMsgCount] = {
    "Reserved: DO NOT USE!",
    "2636-000 Attribute identifier is not valid.\n",
    "2636-001 Error from registry call %1$s, rc=%2$d.\n",
    "2636-002 The attribute \"%1$s\" cannot be specified as part of the definition of a new resource but is otherwise "
    "valid.\n",
    "2636-003 The ResourceHandle specified as an attribute does not exist.\n",
    "2636-005 Attribute %1$s is read-only and cannot be set.\n",
    "2636-006 Attribute %1$s appears in request more than once.\n",
    "2636-007 Value specified for attribute %1$s is wrong data type.\n",
    "2636-008 Class name %1$s is not recognized by this resource manager.\n",
    "2636-009 Control point for class %1$s cannot be initialized.\n",
    "2636-010 Control point for resource cannot be initialized.\n",
    "2636-013 Attribute \"%1$s\" must be specified when defining a new resource.\n",
    // 12 to 23: the event-response class.
    "2636-017 The event response name \"%1$s\" already exists.\n",
    "2636-018 There must be at least one Structured Data within the Actions attribute for the EventResponse class.\n",
    "2636-019 Structured Data number %1$d within the Actions attribute for the EventResponse class has too many "
    "fields.\n",
    "2636-020 Structured Data number %1$d within the Actions attribute for the EventResponse class does not have "
    "enough fields.\n",
    "2636-021 Structured Data number %1$d within the Actions attribute has the wrong data type for field %2$s.\n",
    "2636-022 Internal EventResponse Error: Actions attribute has %1$d fields and %2$d fields were validated.\n",
    "2636-023 The ActionName \"%1$s\" for Structured Data number %2$d is not unique within this Actions attribute.\n",
    "2636-024 Structured Data number %1$d does not have the same number of elements within the WeekDay and StartTime "
    "arrays.\n",
    "2636-025 Structured Data number %1$d does not have the same number of elements within the StartTime and EndTime "
    "arrays.\n",
    "2636-026 Structured Data number %1$d for array field \"%2$s\" within the Actions attribute, element number %3$d "
    "has an out-of-range value of %4$d.\n",
    "2636-027 Structured Data number %1$d for field \"%2$s\" within the Actions attribute has an out-of-range value of "
    "%3$d.\n",
    "2636-028 Structured Data number %1$d for array field StartTime element number %2$d is greater than the array "
    "field EndTime element number %3$d.\n",
    // 24 to 37.
    "2636-050 The condition name \"%1$s\" already exists. \n",
    "2636-051 The Condition resource handle is not valid. \n",
    "2636-052 The EventResponse resource handle is invalid. \n",
    "2636-053 The ConditionRccp control point cannot be obtained. \n",
    "2636-054 The AssociationRccp control point cannot be obtained. \n",
    "2636-055 The EventResponseRccp control point cannot be obtained. \n",
    "2636-056 Value for Condition ImmediateEvaluate attribute must be 0 or 1.\n",
    "2636-057 Value for Condition Severity attribute must be 0, 1 or 2.\n",
    "2636-058 Value for Association ActiveFlag attribute must be 0 or 1.\n",
    "2636-059 A Condition resource handle and an EventResponse resource handle with the same values already exist in "
    "an Association resource.\n",
    "2636-060 The Association resource handle is not valid. \n",
    "2636-061 The event could not be queued for the event response. \n",
    "2636-062 The response command could not be started. \n",
    "2636-063 KVQ Error: %1$s .\n",
    // 38: the audit subsystem; 39 to 48 audit texts.
    "This subsystem is defined by REACTRM for recording significant event information.\n",
    "%1$s : %2$s occurred.\n",
    "%1$s from %2$s will cause %3$s to be executed.\n",
    "%1$s from %2$s caused %3$s to complete.\n",
    "%1$s from %2$s caused %3$s to fail.\n",
    "%1$s : %2$s occurred at %3$t on %4$s.\n",
    "%1$s from %2$s caused %3$s from %4$s to be executed.\n",
    "%1$s from %2$s that occurred at %3$t will cause %4$s from %5$s to be executed.\n",
    "%1$s from %2$s that occurred at %3$t caused %4$s from %5$s to complete with a return code of %6$d.\n",
    "%1$s from %2$s that occurred at %3$t caused %4$s from %5$s to complete with a return code of %6$d which "
    "matches with the expected return code.\n",
    "%1$s from %2$s that occurred at %3$t caused %4$s from %5$s to complete with a return code of %6$d which does "
    "not match with the expected return code %7$d.\n",
    // 49 to 70: audit field labels and descriptions.
    "Event Type",
    "Type of event that occurred.\n",
    "Event Time",
    "Time of event that occurred.\n",
    "Condition Name",
    "Name of the Condition resource.\n",
    "Resource Name",
    " Name of the resource whose attribute changed to caused this event or rearm event. \n",
    "Error Message",
    " Error message that is generated by ReactRM or returned from KVQ. \n",
    "EventResponse Name",
    "Name of the EventResponse resource.\n",
    "Command ",
    "The command that gets executed when an event occurs.",
    "Return Code",
    "The value of the exit status from the command.",
    "Standard Output",
    "The standard output from the command.",
    "Standard Error",
    "The standard error from the command",
    "Expected Return Code",
    "The expected successful return code for the command",
    // 71 to 76.
    "2636-064 Action identifier %1$d is not valid for class \"%2$s\".\n",
    "2636-065 The number of parameters passed to the action is not valid.\n",
    "2636-066 The data type of one or more parameters passed to the action is not valid.\n",
    "2636-067 A condition name cannot be a NULL string or contain all spaces.\n",
    "2636-068 An event response name cannot be a NULL string or contain all spaces.\n",
    "2636-069 %1$s is invalid.\n",
    // 77 to 90: audit texts.
    "The command %1$s from %2$s could not be run.\n",
    "The event of %1$s could not be handed to %2$s.\n",
    "Error detected during monitoring for %1$s.\n",
    "The condition %1$s is monitored again.\n",
    "The condition %1$s is not monitored.\n",
    "Monitoring of condition %1$s resumed after the Resource Manager recovered from a failure.\n",
    "The resource %1$s of the monitored condition %2$s was deleted or no longer matched to the select string.\n",
    "The condition %1$s cannot be monitored due to errors from the Resource Manager.\n",
    "Monitoring of condition %1$s is started successfully.\n",
    "Monitoring of condition %1$s cannot be started due to subsystem errors.\n",
    "Monitoring of condition %1$s is stopped sucessfully.\n",
    "Monitoring of condition %1$s cannot be stopped due to subsystem errors.\n",
    "Monitoring of condition %1$s resumed after KVQ session was restored.\n",
    "The condition %1$s cannot be monitored because KVQ session is lost.\n",
    // 91 to 95.
    "Event",
    "Rearm event",
    "Informational",
    "Warning",
    "Critical",
    // 96 to 106: audit texts naming a node.
    "Monitoring of condition %1$s is started successfully on %2$s.\n",
    "Monitoring of condition %1$s cannot be started due to subsystem errors on %2$s.\n",
    "Monitoring of condition %1$s is stopped sucessfully on %2$s.\n",
    "Monitoring of condition %1$s cannot be stopped due to subsystem errors on %2$s.\n",
    "Monitoring of condition %1$s resumed after KVQ session was restored on %2$s.\n",
    "The condition %1$s cannot be monitored because KVQ session is lost on %2$s.\n",
    "%1$s : %2$s occurred at %3$t on %4$s on %5$s.\n",
    "Error detected during monitoring for %1$s on %2$s.\n",
    "Monitoring of condition %1$s resumed after the Resource Manager recovered from a failure on %2$s.\n",
    "The resource %1$s of the monitored condition %2$s was deleted or no longer matched to the select string on "
    "%3$s.\n",
    "The condition %1$s cannot be monitored due to errors from the Resource Manager on %2$s.\n",
    // 107 to 117.
    "Node",
    "The node on which the monitoring or event occurs.",
    "2636-070 Invalid value for Condition ManagementScope attribute.\n",
    "2636-071 Invalid value for NodeNameList.\n",
    "%1$s cannot be monitored due to a valid KVQ session cannot be established.\n",
    "2636-072 Value for Locked attribute must be 0 or 1.\n",
    "2636-073 The resource is locked, attribute values cannot be changed.\n",
    "2636-074 The resource is locked and cannot be undefined.\n",
    "2636-075 The resource is locked, the requested operation cannot be performed.\n",
    "2636-076 Value for NoToggleExprFlag attribute must be 0 or 1.\n",
    "2636-077 The NodeNames attribute cannot be specified when the ManagementScope attribute value is local scope.\n",
};
// Passed to the lookup along with the table, and worded for a number that selects no message. It
// is kept outside the array so that it takes up no message number and does not count towards
// kMsgCount. It has no inserts, so it needs no argument values, and it names the set but not the
// number that was asked for. Unlike the 2636 texts it does not end in a newline.
const char* const cu_badid_ReactRM_set = "Bad message id for message set ReactRM_set";

// Takes the position in the table, not the printed code: msgText(12) asks for the text that begins
// with 2636-017. The size goes along because the array reaches the lookup as a bare pointer, which
// carries no length; n is passed on as given, without a range check here. No insert values are
// passed, so markers such as %1$s are still in a table text and have to be filled in afterwards
// with values of the matching type and order. Texts with %3$t, such as entry 43, cannot go through
// plain printf, where t is only a length modifier and not a conversion.
const char* msgText(int n) { return cu_mesgtbl_text_1(cu_mesgtbl_ReactRM_set, kMsgCount, n, cu_badid_ReactRM_set); }

}  // namespace react
