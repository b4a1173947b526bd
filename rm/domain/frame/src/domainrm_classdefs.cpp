// The persistent attributes of the domain's five configuration classes as the domain's
// version-update object keeps them, and the seven objects of that object.
#include "domainrm.h"

namespace domainrm {

namespace {
using vorn_rmf::RMClassDef;
using vorn_rmf::RMPersAttrDefs;
const RMPersAttrDefs kClassAttrs[] = {{"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}}};
const uint8_t kNone[] = {0, 0};

const RMPersAttrDefs kNetworkInterfaceAttrs[] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"IPAddress", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"SubnetMask", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"Subnet", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"CommGroup", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"HeartbeatActive", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"DeviceName", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"DestinationAddress", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
};
const RMClassDef kNetworkInterfaceDef = {"ZRQ.NetworkInterface", 0, kNone, kNone, kNone, kClassAttrs, 1, kNetworkInterfaceAttrs, 10,
                               nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
const RMPersAttrDefs kVORNParametersAttrs[] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"CSSKType", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"CSSKRefreshInterval", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"CSSKLastUpdate", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"HarvestInterval", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"FixedPriority", VN_INT32, nullptr, nullptr, 0, 0, {}},
};
const RMClassDef kVORNParametersDef = {"ZRQ.VORNParameters", 0, kNone, kNone, kNone, kClassAttrs, 1, kVORNParametersAttrs, 8,
                               nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
const RMPersAttrDefs kPeerNodeAttrs[] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"NodeNumber", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"NodeID", VN_UINT64, nullptr, nullptr, 0, 0, {}},
    {"CritRsrcProtMethod", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"CodeVersion", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"NodeList", VN_UINT32_ARRAY, nullptr, nullptr, 0, 0, {}},
    {"NodeNames", VN_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0, {}},
    {"PublicKey", VN_BINARY_PTR, nullptr, nullptr, 0, 0, {}},
    {"IsQuorumNode", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"IsPreferredGSGL", VN_UINT32, nullptr, nullptr, 0, 0, {}},
};
const RMClassDef kPeerNodeDef = {"ZRQ.PeerNode", 0, kNone, kNone, kNone, kClassAttrs, 1, kPeerNodeAttrs, 12,
                               nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
const RMPersAttrDefs kCommunicationGroupAttrs[] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"Sensitivity", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"Period", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"Priority", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"NIMPathName", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"NIMParameters", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
};
const RMClassDef kCommunicationGroupDef = {"ZRQ.CommunicationGroup", 0, kNone, kNone, kNone, kClassAttrs, 1, kCommunicationGroupAttrs, 8,
                               nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
const RMPersAttrDefs kTieBreakerAttrs[] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"Type", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"DeviceInfo", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"NodeInfo", VN_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0, {}},
    {"ReprobeData", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
    {"HeartbeatPeriod", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"PreReserveWaitTime", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"PostReserveWaitTime", VN_UINT32, nullptr, nullptr, 0, 0, {}},
};
const RMClassDef kTieBreakerDef = {"ZRQ.TieBreaker", 0, kNone, kNone, kNone, kClassAttrs, 1, kTieBreakerAttrs, 10,
                               nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
}  // namespace

const vorn_rmf3v::RMVuObject kDomainObjects[7] = {
    {vorn_rmf::core::RM_VU_CLASS, 1, &kNetworkInterfaceDef},
    {vorn_rmf::core::RM_VU_CLASS, 2, &kVORNParametersDef},
    {vorn_rmf::core::RM_VU_CLASS, 3, &kPeerNodeDef},
    {vorn_rmf::core::RM_VU_CLASS, 4, &kCommunicationGroupDef},
    {vorn_rmf::core::RM_VU_FILE, 6, "/var/vn/%1$s/cfg/machine.lst"},
    {vorn_rmf::core::RM_VU_FILE, 7, "/var/vn/%1$s/cfg/vorn.params"},
    {vorn_rmf::core::RM_VU_CLASS, 8, &kTieBreakerDef},
};

vorn_rmf3v::RMVerUpd* makeDomainVerUpd(vorn_rmf3v::RMVuva* vuva, const char* clusterId, uint32_t activeVersion) {
  auto* vu = new vorn_rmf3v::RMVerUpd(kDomainObjects, 7, vuva, clusterId);
  vu->setVORNActiveVersion(activeVersion);
  return vu;
}

}  // namespace domainrm
