// What ZRQ.ReactRMd computes without the framework or the broker: its message table, the select
// string of a registration, the nodes with monitoring errors, the reported forms of a
// condition's event state (MonitorStatus, EventOccurred, the flattened LastEvent), the event
// record's REACTRM_ environment, the audit templates and records. Tests and fuzz targets take
// these alone.
#ifndef VN_REACT_CORE_H
#define VN_REACT_CORE_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vn/cu_types.h"
#include "vn/vq_cmds.h"

namespace react {

constexpr const char* kCatalog = "ZRQ.ReactRM.cat";
constexpr int kMsgSet = 1;
constexpr int kMsgCount = 118;
extern const char* const cu_mesgtbl_ReactRM_set[kMsgCount];
extern const char* const cu_badid_ReactRM_set;
// The built-in text of message n (the bad-id text outside 1 to 117).
const char* msgText(int n);

// Bounds on what one broker event may make the manager hold or build (decided here, the Parts
// give none): the attributes taken from one event, the elements of the flattened LastEvent, the
// length of any one environment value, and the nodes kept in a condition's error list.
constexpr uint32_t kMaxEventAttrs = 64;
constexpr size_t kMaxLastEventElems = 4096;
constexpr size_t kMaxEnvValue = 64 * 1024;
constexpr size_t kMaxErrorNodes = 1024;

// Owner of the blocks of one built value: structured data, arrays and strings in the native
// form the framework copies when it is handed them.
class Arena {
 public:
  void* alloc(size_t n);
  char* str(const char* s);
  char* str(const std::string& s) { return str(s.c_str()); }
  vn_structured_data_t* sd(uint32_t n);
  vn_array_t* array(uint32_t n);

 private:
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
};

// ---- attribute checks ------------------------------------------------------------------

// The condition's persistent resource attributes as the checks see them (the ids are the
// positions): name, data type, property word (0x20: no change may set it).
struct PersAttr {
  const char* name;
  int32_t type;
  uint32_t props;
};
constexpr int32_t kCondPersCount = 17;
extern const PersAttr kCondPersAttrs[kCondPersCount];

// The outcome of a check: message 0 passes; else the error code, the message number and its
// one text insert (none when empty).
struct Check {
  uint32_t code = 0;
  int msg = 0;
  std::string arg;
  explicit operator bool() const { return msg != 0; }
};
// The name rules without the look for a taken name: 2636-067 for a missing or blank name,
// 2636-069 for one holding a double quote.
Check nameRule(const char* name);
// One value of a definition (define true) or change: the id, its type, what the definition
// refuses or no change may set, then the value's own range. Repeats are the caller's.
Check checkValue(int32_t id, int32_t type, const vn_value_t& v, bool define, uint64_t nodeId);

// ---- select string ---------------------------------------------------------------------

// A selection that stands alone: its brackets, braces and parentheses balance outside string
// literals and every literal ends, so "(" selection ")" is one group that nothing in it can
// close early.
bool selectionIsSelfContained(const char* s);
// The registration's select string from the condition's selection and node names: unchanged
// without names (or when one is "*"), else the node clause, each name quoted by the expression
// syntax, and "&&(" selection ")" when there is a selection. False (and `sel` unchanged) when
// a name cannot be quoted or the selection does not stand alone.
bool buildRegSelStr(std::string& sel, const std::vector<std::optional<std::string>>& names);
// The longest registration select string the broker monitors: it hands the string on (to
// itself and to its peers) in a command whose select-string length is a 16-bit field, after
// adding clauses of its own (the node and variety restrictions, at most some 1.1 KiB). A
// longer one is refused when the condition is defined or changed, and never registered.
constexpr size_t kMaxRegSelect = 62 * 1024;
// The refusal's text (for 2636-063), or none when the string fits.
std::optional<std::string> regSelTooLong(const std::string& sel);

// ---- nodes with monitoring errors --------------------------------------------------------

class NodeList {
 public:
  NodeList() : slots_(10) {}
  // Nothing for a null name or when the list is at its bound; the lowest empty slot first.
  void addNodeName(const char* name, int32_t code);
  int removeNodeName(const char* name);
  int isNodeNameExisted(const char* name) const;
  const std::string& getNodeName(size_t index) const { return *slots_[index].name; }
  uint32_t getErrCount() const;
  // Filled slots in slot order.
  void getNamesCodes(std::vector<std::string>& names, std::vector<int32_t>& codes) const;
  void cleanNodeList();
  size_t slotCount() const { return slots_.size(); }

 private:
  struct Slot {
    std::optional<std::string> name;
    int32_t code = 0;
  };
  std::vector<Slot> slots_;
};

// ---- stored values -----------------------------------------------------------------------

// One element of a stored structured value: its type and its value, owned.
struct StoredElem {
  int32_t type = VN_UNKNOWN;
  bool hasValue = false;
  vn_value_t scalar{};                  // numbers
  std::string text;                     // strings
  std::vector<vn_value_t> numbers;      // numeric arrays
  std::vector<std::string> texts;       // string arrays
};
using StoredSD = std::vector<StoredElem>;

// The value of an event attribute as a structured value (ReactRMVnValueToSD): a structured
// value element by element (handles as their text), any other value as one element.
StoredSD ReactRMVnValueToSD(int32_t type, const vn_value_t& v);

// ---- event state -----------------------------------------------------------------------

enum EventKind : int32_t { kNormal = 0, kError = 1, kNoMatch = 2 };

struct EventOccurState {
  int32_t occurred = 0, kind = 0, errNum = 0;
  std::optional<std::string> errMsg;
  int32_t flags = 0;
  int64_t sec = 0, usec = 0;
  std::optional<vn_resource_handle_t> handle;
  std::string resourceName, nodeName;
  int32_t dataType = VN_UNKNOWN;
  std::optional<StoredSD> value;
};

// The broker's event object, released with vq_free_response_1 when the holder goes.
struct EventObject {
  vq_event_2_t* ev = nullptr;
  explicit EventObject(vq_event_2_t* e) : ev(e) {}
  ~EventObject() { vq_free_response_1(ev); }
  EventObject(const EventObject&) = delete;
  EventObject& operator=(const EventObject&) = delete;
};

struct LastEventState {
  int32_t occurred = 0, kind = 0, errNum = 0;
  std::optional<std::string> errMsg;
  int32_t flags = 0;
  int64_t sec = 0, usec = 0;
  std::optional<vn_resource_handle_t> handle;
  std::string nodeName;
  uint32_t numAttrs = 0, numAttrsExpr = 1;
  std::shared_ptr<EventObject> event;  // the attributes live inside it
  const vq_attribute_t* attrs() const { return event && event->ev && numAttrs ? event->ev->vq_attrs : nullptr; }
};

// The status word of MonitorStatus.
uint32_t monitorStatusWord(uint32_t assocRefs, uint32_t monitorRefs, bool hasErrorNodes, bool registered,
                           bool errorEvent);
vn_structured_data_t* buildMonitorStatus(Arena& a, uint32_t status, const NodeList& nodes);
vn_structured_data_t* buildEventOccurred(Arena& a, const EventOccurState& s);
// LastEvent, flattened. Attributes beyond what kMaxLastEventElems allows are left out (and
// NumAttrs counts only those given).
vn_structured_data_t* buildLastEvent(Arena& a, const LastEventState& s);

// ---- event record and environment --------------------------------------------------------

// The texts of the daemon's catalogue in UTF-8 (null: none).
using MsgFn = std::function<std::optional<std::string>(int msg)>;

struct EventInput {
  vn_resource_handle_t condHandle{};
  std::string condName, nodeName;
  std::optional<std::vector<std::string>> nodeNameList;
  uint32_t severity = 0;
  vn_resource_handle_t rsrcHandle{};
  std::string rsrcName;
  std::optional<std::string> classDispName;
  std::string className;
  int64_t sec = 0, usec = 0;  // 64-bit inside: the event's own seconds go past 2038
  uint32_t flags = 0;
  std::string expression;
  std::optional<std::string> attrDispName, attrName;
  int32_t dataType = VN_UNKNOWN;
  vn_value_t value{};
  vn_resource_handle_t erHandle{};
};

class Event {
 public:
  static constexpr size_t kEnvCapacity = 37;
  Event(const EventInput& in, const MsgFn& msg);
  // The event of runEventResponse: the client's strings are its whole environment; no handles,
  // no node.
  Event(const std::string& erName, const std::string& condName, uint32_t flags, int64_t sec, int64_t usec,
        std::vector<std::string> env);
  void setEventResponseName(const std::string& name);

  const vn_resource_handle_t& getConditionRH() const { return condHandle_; }
  const vn_resource_handle_t& getEventResponseRH() const { return erHandle_; }
  const std::string& getConditionName() const { return condName_; }
  const std::optional<std::string>& getEventResponseName() const { return erName_; }
  const std::string& getNodeName() const { return nodeName_; }
  int64_t getEventSec() const { return sec_; }
  int64_t getEventUsec() const { return usec_; }
  uint32_t getEventFlags() const { return flags_; }
  int getEventTypeMsgId() const { return typeMsg_; }
  const std::vector<std::string>& env() const { return env_; }

 private:
  void add(std::string s);
  vn_resource_handle_t condHandle_, erHandle_;
  std::string condName_;
  std::optional<std::string> erName_;
  std::string nodeName_;
  int64_t sec_, usec_;
  uint32_t flags_;
  int typeMsg_;
  std::vector<std::string> env_;
};

std::string handleText(const vn_resource_handle_t& h);
// The length of the decimal text of a numeric value; 512 for other types.
size_t calcValLen(int32_t type, const vn_value_t& v);
// "VN_INT32", ... for the codes the environment names; null for others.
const char* typeName(int32_t type);
// The REACTRM_DATA_TYPE and REACTRM_VALUE (and REACTRM_SD_DATA_TYPES) variables of a value.
void valueEnv(int32_t type, const vn_value_t& v, std::vector<std::string>& out);

// ---- audit records -----------------------------------------------------------------------

struct AuditField {
  const char* name;
  vn_data_type_t type;
  uint32_t labelMsg, descMsg, props;
};
struct AuditTemplate {
  uint32_t id, formatMsg;
  std::vector<const AuditField*> fields;
};
extern const AuditField kAuditFields[13];
// Templates 1 to 51 (index id - 1).
const std::vector<AuditTemplate>& auditTemplates();
constexpr uint32_t kTemplateCount = 51;

// One record's values after the four common elements, in template field order.
struct AuditValue {
  vn_data_type_t type;
  int64_t num = 0;
  std::string text;
};
// The category of a condition-class record: 1 for the failure templates, else 0.
uint32_t auditCategory(uint32_t templateId);
// The AddRecord input: time (microseconds), category, template, `extra`, then the values.
// Null when the values do not match the template's fields.
vn_structured_data_t* buildAuditRecord(Arena& a, int64_t nowUsec, uint32_t category, uint32_t templateId,
                                       uint32_t extra, const std::vector<AuditValue>& values);
// packLog's values: the template's string fields in order.
std::vector<AuditValue> packLogValues(uint32_t templateId, const std::vector<std::string>& fields);
// packEventLog: template 37 (no node) or 38; its values.
uint32_t eventLogTemplate(bool withNode);
std::vector<AuditValue> packEventLogValues(int64_t sec, int64_t usec, uint32_t flags, const std::string& cond,
                                           const std::string& rsrc, const std::optional<std::string>& node);

// ---- event responses ---------------------------------------------------------------------

// One element of a response's Actions (11 fields), as read from a checked value.
struct Action {
  std::string name;
  std::vector<uint32_t> weekDay, startTime, endTime;
  std::string command;
  uint32_t eventType = 0, checkReturnCode = 0, standardOut = 0;
  int32_t returnCode = 0, undefRes = 0;
  std::vector<std::string> envList;
};
constexpr uint32_t kActionFields = 11;
extern const char* const kActionFieldNames[kActionFields];

// The outcome of ValidateActions: message 0 passes; else the code, the message and its
// inserts in the message's order (numbers n1..n3, texts s1, s2 where the text has them).
struct ActionCheck {
  uint32_t code = 0;
  int msg = 0;
  int32_t n1 = 0, n2 = 0, n3 = 0;
  std::string s1;
  explicit operator bool() const { return msg != 0; }
};
// The checks of an Actions value (a VN_SD_PTR_ARRAY's array), the first failure. EnvList
// entries must be NAME=value with a name of letters, digits and underscores not starting with a
// digit (2636-069 naming the entry).
ActionCheck validateActions(const vn_array_t* actions);
// The actions of a value that passed validateActions; elements that would not are left out.
std::vector<Action> readActions(const vn_array_t* actions);
// NAME=value with a name as above.
bool envEntryValid(const char* s);
// What runEventResponse takes from a client: NAME=value whose name begins "REACTRM_".
bool reactEnvString(const char* s);
// Whether the action answers an event of these flags at this local time (time windows,
// EventType, UndefResFlag).
bool actionRuns(const Action& a, uint32_t flags, const struct tm& local);

// runEventResponse's input (name, condition name, flags, time {seconds, microseconds},
// REACTRM_ strings; further fields ignored): message 0 with its parts, else 72 (count) or 73
// (types, a short time, a string that is not a REACTRM_ NAME=value).
struct RunInput {
  int msg = 0;
  std::string erName, condName;
  uint32_t flags = 0;
  int64_t sec = 0, usec = 0;
  std::vector<std::string> env;
};
constexpr uint32_t kMaxRunEnv = 256;
RunInput readRunInput(const vn_structured_data_t* in);
// setActiveFlags' input (handles and flags, pairwise): message 0 with the pairs, else 72 or 73
// (code 515) or 32 (0x1000f: a flag other than 0 and 1).
struct FlagsInput {
  int msg = 0;
  uint32_t code = 0;
  std::vector<const vn_resource_handle_t*> handles;
  std::vector<uint32_t> flags;
};
FlagsInput readFlagsInput(const vn_structured_data_t* in);

// ---- the response command's records --------------------------------------------------------

constexpr size_t kKeptOutput = 2048;
// The first 2048 bytes of one output stream, kept for the outcome record; its text is valid
// UTF-8 without zero bytes (each byte that is not part of a valid sequence becomes '?').
class KeptOutput {
 public:
  void append(const char* p, int n);
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }
  std::string text() const;

 private:
  std::string bytes_;
};
std::string utf8Clean(const std::string& in);

// The will-run record's values (template 39).
std::vector<AuditValue> willRunValues(int typeMsg, const std::string& cond, int64_t eventUsec,
                                      const std::string& command, const std::string& erName);
// The outcome record: its template, category and values.
struct Outcome {
  uint32_t templateId = 0, category = 0;
  std::vector<AuditValue> values;
};
Outcome outcomeRecord(int typeMsg, const std::string& cond, int64_t eventUsec, const std::string& command,
                      const std::string& erName, int32_t status, uint32_t checkReturnCode, int32_t expected,
                      const KeptOutput& out, const KeptOutput& err);

// ---- commands not run, and the file of accepted commands ------------------------------------

// Why an accepted command has no outcome: not run because the queue was full, because the
// manager stopped or ended before a worker took it; or run while the manager ended (its
// outcome unknown).
enum class Unrun { kQueueFull, kStopped, kEnded, kRunning };
// The record of such a command: template 6 (the condition and the text, category 1). The text
// names the command, its response, the event and why, and is followed by nothing else.
constexpr uint32_t kUnrunTemplate = 6;
std::string unrunText(Unrun why, int typeMsg, int64_t eventUsec, const std::string& command, const std::string& erName,
                      size_t queueMax);
std::vector<AuditValue> unrunValues(Unrun why, int typeMsg, const std::string& cond, int64_t eventUsec,
                                    const std::string& command, const std::string& erName, size_t queueMax);

// The manager's file of the commands it accepted: one frame per step, appended (accepted with
// what its records need, started once its will-run record is written, ended once its outcome
// or its not-run record is). What a killed manager leaves in it: the commands accepted and
// never ended, each started or not.
struct JournalEntry {
  uint64_t id = 0;
  int typeMsg = 0;
  int64_t eventUsec = 0;
  std::string cond, command, erName;
  bool started = false;
};
enum JournalStep : uint8_t { kJournalAccepted = 'A', kJournalStarted = 'S', kJournalEnded = 'E' };
std::vector<uint8_t> journalFrame(JournalStep step, const JournalEntry& e);
// The entries not ended, in the order they were accepted, and the highest id seen. A torn last
// frame (the manager killed while writing it) and frames of an unknown step are passed over.
std::vector<JournalEntry> readJournal(std::span<const uint8_t> bytes, uint64_t* maxId);

}  // namespace react

#endif
