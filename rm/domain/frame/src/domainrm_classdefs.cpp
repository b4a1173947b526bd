// The persistent attributes of the domain's five configuration classes as the domain's
// version-update object keeps them, and the seven objects of that object.
#include "domainrm.h"

namespace domainrm {

namespace {
using vorn_rmf::RMClassDef;
using vorn_rmf::RMPersAttrDefs;
// Describes, as constant tables, what a domain's version-update object stores, and builds that
// object. Each class has one table for its class attributes and one for its resources' attributes,
// joined by an RMClassDef that also holds row counts and bit maps over the resource rows.
// kDomainObjects gathers the class definitions and two files under fixed ids, and makeDomainVerUpd
// hands that list to a new RMVerUpd. Rows, counts and bit maps are kept in step by hand, so a
// change to one usually needs a change to the others.
const uint8_t kNone[] = {0, 0};
// Every attribute of these classes exists for variety 1 only.
#define V1 {2, 0, 0, 0, 0, 0, 0, 0}

// The 64-bit member is cleared first so that the bytes val_uint32 does not cover are zero and not
// left undefined.
vn_value_t u32(uint32_t v) {
  vn_value_t x;
  x.val_uint64 = 0;
  x.val_uint32 = v;
  return x;
}
// Only the 32-bit member receives the sign: for -1 the remaining bytes stay zero, so the value
// must be read back as val_int32, not as a 64-bit number.
vn_value_t i32(int32_t v) {
  vn_value_t x;
  x.val_uint64 = 0;
  x.val_int32 = v;
  return x;
}
// Only the pointer is kept, so the text must live as long as the tables, as string literals do.
// The cast merely fits the member's type; nothing may write through it.
vn_value_t str(const char* v) {
  vn_value_t x;
  x.ptr_char = const_cast<char*>(v);
  return x;
}
// The tables hold the addresses of these values, and the values come from function calls. Start-up
// code of another source file should therefore not rely on them, since they may not be set yet.
const vn_value_t kOne = u32(1), kZero = u32(0), kFanout = u32(32), kHarvestInterval = u32(60), kFour = u32(4);
// These use the signed and the text member of the value, so each may only stand as default in a
// row of the matching type, such as kMinusOne with VN_INT32.
const vn_value_t kMinusOne = i32(-1), kOperator = str("Operator"), kNoKey = str("CSSKTYPE_None");

// In these tables a row with a default gives its address and a count of 1; a row without one has a
// null pointer and 0. The last column is a bit map of varieties in which bit n stands for variety
// n, so V1 with its first byte 2 means variety 1 alone.
const RMPersAttrDefs kNetworkInterfaceClassAttrs[] = {
    {"Variety", VN_UINT32, nullptr, &kOne, 1, 0x20, V1},
    {"HarvestInterval", VN_UINT32, nullptr, &kHarvestInterval, 1, 0x1, V1},
};
// The interface rows exist in every variety 1 to 4; the destination address only in variety 2.
#define V1_4 {0x1e, 0, 0, 0, 0, 0, 0, 0}
// 0x1e has bits 1 to 4 set, hence varieties 1 to 4, and the 4 in the DstAddress row is bit 2. The
// position of a row matters: the bit maps below name rows by index, so a row put in the middle
// shifts the meaning of all later bits.
const RMPersAttrDefs kNetworkInterfaceAttrs[] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, V1_4},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x13, V1_4},
    {"Variety", VN_UINT32, nullptr, &kOne, 1, 0x32, V1_4},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, V1_4},
    {"DeviceName", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_4},
    {"IPAddress", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_4},
    {"SubnetMask", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_4},
    {"Subnet", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_4},
    {"CommGroup", VN_CHAR_PTR, nullptr, nullptr, 0, 0xb, V1_4},
    {"HeartbeatActive", VN_UINT32, nullptr, &kOne, 1, 0xb, V1_4},
    {"Aliases", VN_SD_PTR_ARRAY, nullptr, nullptr, 0, 0x33, V1_4},
    {"DstAddress", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, {4, 0, 0, 0, 0, 0, 0, 0}},
    {"DeviceSubType", VN_UINT32, nullptr, nullptr, 0, 0x33, V1_4},
    {"LogicalID", VN_INT32, nullptr, nullptr, 0, 0x33, V1_4},
    {"NetworkID", VN_UINT32, nullptr, nullptr, 0, 0x33, V1_4},
    {"NetworkID64", VN_UINT64, nullptr, nullptr, 0, 0x33, V1_4},
    {"PortID", VN_UINT32, nullptr, nullptr, 0, 0x33, V1_4},
    {"HardwareAddress", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_4},
    {"DevicePathName", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_4},
};
#undef V1_4
// Row n is bit n % 8 of byte n / 8. The 0x04 in the second byte is bit 2, thus row 8 + 2 = 10,
// Aliases; 0xf7 leaves out only bit 3, NodeIDs.
const uint8_t kNetworkInterfaceInv[] = {0xf7, 0x04};   // ResourceHandle Name Variety DeviceName IPAddress SubnetMask Subnet Aliases
// 0x27 is 1 + 2 + 4 + 32: rows 0, 1, 2 and 5.
const uint8_t kNetworkInterfaceRcp[] = {0x27, 0x00};   // ResourceHandle Name Variety IPAddress
// kNone stands where other classes put their Reqd map, so no row is marked there. The 2 and the 19
// are the row counts of the two tables and must grow with them.
const RMClassDef kNetworkInterfaceDef = {
    "ZRQ.NetworkInterface", 0x24, kNetworkInterfaceInv, kNone, kNetworkInterfaceRcp, kNetworkInterfaceClassAttrs, 2,
    kNetworkInterfaceAttrs, 19, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};

// The cluster parameters are class attributes only: the class has no resources.
const RMPersAttrDefs kVORNParametersClassAttrs[] = {
    {"Variety", VN_UINT32, nullptr, &kOne, 1, 0x20, V1},
    {"TSLogSize", VN_INT32, nullptr, &kMinusOne, 1, 0x01, V1},
    {"TSFixedPriority", VN_INT32, nullptr, &kMinusOne, 1, 0x01, V1},
    {"TSPinnedRegions", VN_UINT32, nullptr, &kZero, 1, 0x01, V1},
    {"GSLogSize", VN_INT32, nullptr, &kMinusOne, 1, 0x01, V1},
    {"GSMaxDirSize", VN_INT32, nullptr, &kMinusOne, 1, 0x01, V1},
    {"CSSKType", VN_CHAR_PTR, nullptr, &kNoKey, 1, 0x01, V1},
    {"CSSKRefreshInterval", VN_UINT32, nullptr, &kZero, 1, 0x01, V1},
};
// The version-update object makes a resource table for every class object and a table needs a
// column: the key column alone, which no client sees, stands for the class's missing resources.
const RMPersAttrDefs kVORNParametersAttrs[] = {{"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, V1}};
const RMClassDef kVORNParametersDef = {"ZRQ.VORNParameters", 4, nullptr, nullptr, nullptr,
                                       kVORNParametersClassAttrs, 8, kVORNParametersAttrs, 1, nullptr, 0,
                                       nullptr, 0, nullptr, 0, nullptr, 0};

// CritRsrcProtMethod occurs here and again among the node attributes. They are separate values
// with different defaults, 1 for the class and 0 for a node.
const RMPersAttrDefs kPeerNodeClassAttrs[] = {
    {"Variety", VN_UINT32, nullptr, &kOne, 1, 0x20, V1},
    {"MaxNodeNumAllocated", VN_UINT32, nullptr, nullptr, 0, 0x20, V1},
    {"LastNodeNumAssigned", VN_UINT32, nullptr, nullptr, 0, 0x20, V1},
    {"CommittedVORNVersion", VN_CHAR_PTR, nullptr, nullptr, 0, 0x21, V1},
    {"ActiveVersionChanging", VN_UINT32, nullptr, &kZero, 1, 0x21, V1},
    {"OpQuorumOverride", VN_UINT32, nullptr, &kZero, 1, 0x1, V1},
    {"CritRsrcProtMethod", VN_UINT32, nullptr, &kOne, 1, 0x1, V1},
    {"OpQuorumTieBreaker", VN_CHAR_PTR, nullptr, &kOperator, 1, 0x1, V1},
    {"QuorumType", VN_UINT32, nullptr, &kZero, 1, 0x1, V1},
    {"QuorumGroupName", VN_CHAR_PTR, nullptr, nullptr, 0, 0x21, V1},
    {"Fanout", VN_UINT32, nullptr, &kFanout, 1, 0x1, V1},
};
// The node-id map and the mixed-level check read "NodeList", "NodeIDs", "IsQuorumNode", "Name"
// and "VORNVersion" by name: these rows are what the nodes' table is made of.
const RMPersAttrDefs kPeerNodeAttrs[] = {
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x7, V1},
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, V1},
    {"Variety", VN_UINT32, nullptr, &kOne, 1, 0x32, V1},
    {"NodeList", VN_UINT32_ARRAY, nullptr, nullptr, 0, 0x2b, V1},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x32, V1},
    {"VORNVersion", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1},
    {"ClassVersions", VN_UINT32_ARRAY, nullptr, nullptr, 0, 0x33, V1},
    {"PublicKey", VN_BINARY_PTR, nullptr, nullptr, 0, 0x32, V1},
    {"NodeNames", VN_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0x32, V1},
    {"CritRsrcProtMethod", VN_UINT32, nullptr, &kZero, 1, 0x13, V1},
    {"IsQuorumNode", VN_UINT32, nullptr, &kOne, 1, 0x13, V1},
    {"IsPreferredGSGL", VN_UINT32, nullptr, &kOne, 1, 0x13, V1},
};
// Name is row 0 in this table. In kNetworkInterfaceAttrs row 0 is ResourceHandle, so the same map
// would mean something else there.
const uint8_t kPeerNodeReqd[] = {0x01, 0x00};  // Name
// 0xf6 leaves out bits 0 and 3, Name and NodeList; 0x03 adds rows 8 and 9.
const uint8_t kPeerNodeInv[] = {0xf6, 0x03};   // ResourceHandle Variety NodeIDs VORNVersion ClassVersions PublicKey NodeNames CritRsrcProtMethod
// 0x0c is bits 2 and 3 of the second byte, which are rows 10 and 11.
const uint8_t kPeerNodeRcp[] = {0x1f, 0x0c};   // Name ResourceHandle Variety NodeList NodeIDs IsQuorumNode IsPreferredGSGL
// The maps go in the order Inv, Reqd, Rcp. All three have the same type, so the compiler would not
// notice two of them exchanged.
const RMClassDef kPeerNodeDef = {"ZRQ.PeerNode", 0x3d, kPeerNodeInv, kPeerNodeReqd, kPeerNodeRcp,
                                 kPeerNodeClassAttrs, 11, kPeerNodeAttrs, 12, nullptr, 0, nullptr, 0,
                                 nullptr, 0, nullptr, 0};

const RMPersAttrDefs kVarietyClassAttrs[] = {{"Variety", VN_UINT32, nullptr, &kOne, 1, 0x20, V1}};
const RMPersAttrDefs kCommunicationGroupAttrs[] = {
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x27, V1},
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, V1},
    {"Variety", VN_UINT32, nullptr, &kOne, 1, 0x32, V1},
    {"Sensitivity", VN_UINT32, nullptr, &kFour, 1, 0x0b, V1},
    {"Period", VN_UINT32, nullptr, &kOne, 1, 0x0b, V1},
    {"UseBroadcast", VN_UINT32, nullptr, &kOne, 1, 0x0b, V1},
    {"UseSourceRouting", VN_UINT32, nullptr, &kOne, 1, 0x0b, V1},
    {"NIMPathName", VN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"NIMParameters", VN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"Priority", VN_UINT32, nullptr, &kOne, 1, 0x0b, V1},
};
const uint8_t kCommunicationGroupReqd[] = {0x01, 0x00};  // Name
const uint8_t kCommunicationGroupInv[] = {0x06, 0x00};   // ResourceHandle Variety
const uint8_t kCommunicationGroupRcp[] = {0x07, 0x00};   // Name ResourceHandle Variety
// The counts 1 and 10 belong to kVarietyClassAttrs and kCommunicationGroupAttrs.
const RMClassDef kCommunicationGroupDef = {
    "ZRQ.CommunicationGroup", 0, kCommunicationGroupInv, kCommunicationGroupReqd, kCommunicationGroupRcp,
    kVarietyClassAttrs, 1, kCommunicationGroupAttrs, 10, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};

const RMPersAttrDefs kTieBreakerClassAttrs[] = {
    {"Variety", VN_UINT32, nullptr, &kOne, 1, 0x20, V1},
    {"DefinableTypes", VN_SD_PTR_ARRAY, nullptr, nullptr, 0, 0x20, V1},
};
// The first three rows are in the same order as in kCommunicationGroupAttrs, which is why the Inv
// and Rcp maps of both classes have equal values.
const RMPersAttrDefs kTieBreakerAttrs[] = {
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x07, V1},
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, V1},
    {"Variety", VN_UINT32, nullptr, &kOne, 1, 0x32, V1},
    {"Type", VN_CHAR_PTR, nullptr, nullptr, 0, 0x07, V1},
    {"DeviceInfo", VN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"ReprobeData", VN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"ReleaseRetryPeriod", VN_UINT32, nullptr, nullptr, 0, 0x0b, V1},
    {"HeartbeatPeriod", VN_UINT32, nullptr, nullptr, 0, 0x0b, V1},
    {"PreReserveWaitTime", VN_UINT32, nullptr, nullptr, 0, 0x0b, V1},
    {"PostReserveWaitTime", VN_UINT32, nullptr, nullptr, 0, 0x0b, V1},
    {"NodeInfo", VN_SD_PTR_ARRAY, nullptr, nullptr, 0, 0x0b, V1},
};
// 0x09 is 1 + 8, rows 0 and 3. Moving Type to another row needs a new value here.
const uint8_t kTieBreakerReqd[] = {0x09, 0x00};  // Name Type
const uint8_t kTieBreakerInv[] = {0x06, 0x00};   // ResourceHandle Variety
const uint8_t kTieBreakerRcp[] = {0x07, 0x00};   // Name ResourceHandle Variety
const RMClassDef kTieBreakerDef = {"ZRQ.TieBreaker", 0x14, kTieBreakerInv, kTieBreakerReqd, kTieBreakerRcp,
                                   kTieBreakerClassAttrs, 2, kTieBreakerAttrs, 11, nullptr, 0, nullptr, 0,
                                   nullptr, 0, nullptr, 0};
#undef V1
}  // namespace

// The kind decides what the third member points to: an RMClassDef for a class, a path pattern for
// a file. The ids are not array positions: 5 is not used, and the tie-breaker class, last in the
// array, has id 8.
const vorn_rmf3v::RMVuObject kDomainObjects[7] = {
    {vorn_rmf::core::RM_VU_CLASS, 1, &kNetworkInterfaceDef},
    {vorn_rmf::core::RM_VU_CLASS, 2, &kVORNParametersDef},
    {vorn_rmf::core::RM_VU_CLASS, 3, &kPeerNodeDef},
    {vorn_rmf::core::RM_VU_CLASS, 4, &kCommunicationGroupDef},
    {vorn_rmf::core::RM_VU_FILE, 6, "/var/vn/%1$s/cfg/machine.lst"},
    {vorn_rmf::core::RM_VU_FILE, 7, "/var/vn/%1$s/cfg/vorn.params"},
    {vorn_rmf::core::RM_VU_CLASS, 8, &kTieBreakerDef},
};

// The result comes from new and is returned as a plain pointer. The 7 must equal the length of
// kDomainObjects.
vorn_rmf3v::RMVerUpd* makeDomainVerUpd(vorn_rmf3v::RMVuva* vuva, const char* clusterId, uint32_t activeVersion) {
  auto* vu = new vorn_rmf3v::RMVerUpd(kDomainObjects, 7, vuva, clusterId);
  // The level is set before the pointer is returned, so no caller gets the object from here
  // without its active version.
  vu->setVORNActiveVersion(activeVersion);
  return vu;
}

}  // namespace domainrm
