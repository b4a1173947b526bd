// Built-in usage tables of the twelve resource commands. Each command prints the last entry
// of its table as the message of the same number in its own set of "vqcli.cat"; the earlier
// entries stood for older option sets and are never printed, so they repeat the current text.
#include "vqcli.h"

namespace {
constexpr const char k_kvqlist_api[] =
    "Usage: To list information about a set of resources.\n"
    "  kvqlist-api [-a<AttrName>[::<AttrName>]...]... [-c][-D<OutDelimiter>]\n"
    "             [-e][-h][-i][-I<InDelimiter>][-k][-m][-n][-p][-q][-t][-u][-v][-T][-V]\n"
    "             [-c <ClassName>[::<AttrName>]...]...\n"
    "             [-C <ClassName>[::<PeerDomains>[::<AttrName>]...]]...\n"
    "             [-o <ClassName>[::<Resource Name>[::<NodeName>[::<AttrName>]...]]]...\n"
    "             [-j <ClassName>[::<Resource Name>[::<NodeFile>[::<AttrName>]...]]]...\n"
    "             [-r <ResourceHandle>[::<AttrName>]...]...\n"
    "             [-s <ClassName>[::<SelectionString>[::<AttrName>]...]]...\n"
    "             [-w <ClassName>[::<SelectionString>[::<NodeFile>[::<AttrName>]...]]]...\n";
constexpr const char k_kvqdelete_api[] =
    "Usage: To delete one or more resources.\n"
    "  kvqdelete-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
    "             [-o <ClassName>[::<Resource Name>[::<NodeName>[::<ArgName>::<ArgValue>]...]]]]...\n"
    "             [-j <ClassName>[::<Resource Name>[::<NodeFile>[::<ArgName>::<ArgValue>]...]]]]...\n"
    "             [-r <ResourceHandle>[::<ArgName>::<ArgValue>]...]...\n"
    "             [-s <ClassName>[::<SelectionString>[::<ArgName>::<ArgValue>]...]]...\n"
    "             [-w <ClassName>[::<SelectionString>[::<NodeFile>[::<ArgName>::<ArgValue>]...]]]...\n";
constexpr const char k_kvqcreate_api[] =
    "Usage: To create one or more resources.\n"
    "  kvqcreate-api [-D<OutDelimiter>][-e][-h][-I<InDelimiter>][-k][-m][-N NodeFile][-T][-V]\n"
    "             [ClassName[::<AttrName>::<AttrValue]...[::[::<ArgName>::<ArgValue>]...]]...\n"
    "             [-f InputFileName]...\n"
    "             [-F InputFileName]...\n";
constexpr const char k_kvqset_api[] =
    "Usage: To change the attributes of one or more resources or resource classes.\n"
    "  kvqset-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-u][-T][-V]\n"
    "             [-c <ClassName>[::<AttrName>::<Value>]...]...\n"
    "             [-C <ClassName>[::<PeerDomains>[::<AttrName>::<Value>]...]]...\n"
    "             [-o <ClassName>[::<Resource Name>[::<NodeName>[::<AttrName>::<Value>]...]]]...\n"
    "             [-j <ClassName>[::<Resource Name>[::<NodeFile>[::<AttrName>::<Value>]...]]]...\n"
    "             [-r <ResourceHandle>[::<AttrName>::<Value>]...]...\n"
    "             [-s <ClassName>[::<SelectionString>[::<AttrName>::<Value>]...]]...\n"
    "             [-w <ClassName>[::<SelectionString>[::<NodeFile>[::<AttrName>::<Value>]...]]]...\n";
constexpr const char k_kvqinvoke_api[] =
    "Usage: To run actions against one or more resources or resource classes.\n"
    "  kvqinvoke-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-t][-u][-T][-V]\n"
    "             [-c <ClassName>[::<NodeNames>[::<ActionName>[::<FieldName|(Type)>::<Value>]...]]]...\n"
    "             [-C <ClassName>[::<PeerDomains>[::<ActionName>[::<FieldName|(Type)>::<Value>]...]]]...\n"
    "             [-J <ClassName>[::<NodeFile>[::<ActionName>[::<FieldName|(Type)>::<Value>]...]]]...\n"
    "             [-o <ClassName>[::<Resource Name>[::<NodeName>[::<ActionName>[::<FieldName|(Type)>::<Value>]...]]]]...\n"
    "             [-j <ClassName>[::<Resource Name>[::<NodeFile>[::<ActionName>[::<FieldName|(Type)>::<Value>]...]]]]...\n"
    "             [-r <ResourceHandle>[::<ActionName>[::<FieldName|(Type)>::<Value>]...]]...\n"
    "             [-s <ClassName>[::<SelectionString>[::<ActionName>[::<FieldName|(Type)>::<Value>]...]]]...\n"
    "             [-w <ClassName>[::<SelectionString>[::<NodeFile>[::<ActionName>[::<FieldName|(Type)>::<Value>]...]]]]...\n"
    "             [-P <ClassName>::Permissions[::MaxPerm[::<SelectionString>[::<ActionName>[::<FieldName|(Type)>::<Value>]...]]]]...\n"
    "             [-W <ClassName>::Permissions[::MaxPerm[::<SelectionString>[::<NodeFile>[::<ActionName>[::<FieldName|(Type)>::<Value>]...]]]]]...\n";
constexpr const char k_kvqonline_api[] =
    "Usage: To start or bring online one or more resources.\n"
    "  kvqonline-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
    "                [-o <ClassName>[::<Resource Name>[::<NodeName>[::<NodeList>[::<ArgName>::<Value>]...]]]]...\n"
    "                [-j <ClassName>[::<Resource Name>[::<NodeFileResource>[::<NodeFileStart>[::<ArgName>::<Value>]...]]]]...\n"
    "                [-r <ResourceHandle>[::<NodeList>[::<ArgName>::<Value>]...]]...\n"
    "                [-s <ClassName>[::<SelectionString>[::<NodeList>[::<ArgName>::<Value>]...]]]...\n"
    "                [-w <ClassName>[::<SelectionString>[::<NodeFileSelStr>[::<NodeFileStart>[::<ArgName>::<Value>]...]]]]...\n";
constexpr const char k_kvqoffline_api[] =
    "Usage: To stop or bring offline one or more resources.\n"
    "  kvqoffline-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V][-z]\n"
    "               [-o <ClassName>[::<Resource Name>[::<NodeName>[::<ArgName>::<Value>]...]]]...\n"
    "               [-j <ClassName>[::<Resource Name>[::<NodeFile>[::<ArgName>::<Value>]...]]]...\n"
    "               [-r <ResourceHandle>[::<ArgName>::<Value>]...]...\n"
    "               [-s <ClassName>[::<SelectionString>[::<ArgName>::<Value>]...]]...\n"
    "               [-w <ClassName>[::<SelectionString>[::<NodeFile>[::<ArgName>::<Value>]...]]]...\n";
constexpr const char k_kvqrecover_api[] =
    "Usage: To reset one or more resources which will take it out of the Failed-Offline state.\n"
    "  kvqrecover-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
    "                [-o <ClassName>[::<Resource Name>[::<NodeName>[::<ArgName>::<Value>]...]]]...\n"
    "                [-j <ClassName>[::<Resource Name>[::<NodeFile>[::<ArgName>::<Value>]...]]]...\n"
    "                [-r <ResourceHandle>[::<ArgName>::<Value>]...]...\n"
    "                [-s <ClassName>[::<SelectionString>[::<ArgName>::<Value>]...]]...\n"
    "                [-w <ClassName>[::<SelectionString>[::<NodeFile>[::<ArgName>::<Value>]...]]]...\n";
constexpr const char k_kvqrenew_api[] =
    "Usage: To refresh the configuration of one or more resource classes.\n"
    "  kvqrenew-api [-D<OutDelimiter>][-e][-h][-I<InDelimiter>][-k][-T][-V][-c <ClassName>]...\n";
constexpr const char k_kvqlistdef_api[] =
    "Usage: To list definition of a resource or resource class.\n"
    "  kvqlistdef-api [-D OutDelimiter][-e][-h][-I InDelimiter][-k][-q]\n"
    "             [-c *|ResourceClass[::AttributeName[::AttributeName]...]]...\n"
    "             [-r ResourceClass[::AttributeName[::AttributeName]...]]...\n"
    "             [-s ResourceClass::SDRsrcAttrName[::SDRsrcAttrName]...]...\n"
    "             [-S ResourceClass::SDClsAttrName[::SDClsAttrName]...]...\n"
    "             [-a ResourceClass[::RsrcActionName[::RsrcActionName]...]]...\n"
    "             [-A ResourceClass[::ClsActionName[::ClsActionName]...]]...\n"
    "             [-x ResourceClass::RsrcActionName[::RsrcActionName]...]...\n"
    "             [-X ResourceClass::ClsActionName[::ClsActionName]...]...\n"
    "             [-y ResourceClass::RsrcActionName[::RsrcActionName]...]...\n"
    "             [-Y ResourceClass::ClsActionName[::ClsActionName]...]...\n"
    "             [-o ResourceClass[::define|undefine|online|offline|reset\n"
    "                              [::define|undefine|online|offline|reset]...]]...\n";
constexpr const char k_kvqlistacl_api[] =
    "Usage: To list ACLs of a resource or resource class.\n"
    "  kvqlistacl-api [-D OutDelimiter][-e][-h][-i][-I InDelimiter][-k][-l][-m][-E][-R][-t][-u][-TV]\n"
    "             -r ResourceHandle[::id[::id...]]...\n"
    "             -o ClassName::ResourceName[::NodeNameList[::id[::id...]]]...\n"
    "             -j ClassName::ResourceName[::NodeNameFile[::id[::id...]]]...\n"
    "             -s ClassName::SelectionString[::id[::id...]]...\n"
    "             -w ClassName::SelectionString[::NodeNameFile[::id[::id...]]]...\n"
    "             {-p|-b|-c} ClassName[::NodeNameList[::id[::id...]]]...\n"
    "             {-l|-y|-g} ClassName[::NodeNameFile[::id[::id...]]]...\n"
    "             {-P|-B|-C} ClassName[::PeerDomainList[::id[::id...]]]...\n"
    "             {-L|-Y|-G} ClassName[::PeerDomainFile[::id[::id...]]]...\n";
constexpr const char k_kvqsetacl_api[] =
    "Usage: To change ACLs of a resource or resource class.\n"
    "  kvqsetacl-api [-D OutDelimiter][-e][-h][-i][-I InDelimiter][-k][-O|{-S|-X}][-TV]\n"
    "             -r ResourceHandle[::id::perm[::id::perm...]]...\n"
    "             -o ClassName::ResourceName[::NodeNameList[::id::perm[::id::perm...]]]...\n"
    "             -j ClassName::ResourceName[::NodeNameFile[::id::perm[::id::perm...]]]...\n"
    "             -s ClassName::SelectionString[::id::perm[::id::perm...]]...\n"
    "             -w ClassName::SelectionString[::NodeNameFile[::id::perm[::id::perm...]]]...\n"
    "             {-p|-b|-c} ClassName[::NodeNameList[::id::perm[::id::perm...]]]...\n"
    "             {-l|-y|-g} ClassName[::NodeNameFile[::id::perm[::id::perm...]]]...\n"
    "             {-P|-B|-C} ClassName[::PeerDomainList[::id::perm[::id::perm...]]]...\n"
    "             {-L|-Y|-G} ClassName[::PeerDomainFile[::id::perm[::id::perm...]]]...\n";
}  // namespace

const char *cu_mesgtbl_kvqlist_api[] = {"Reserved: DO NOT USE!", k_kvqlist_api, k_kvqlist_api, k_kvqlist_api};
const char *cu_badid_kvqlist_api = "Bad message id for message set kvqlist_api";
const char *cu_mesgtbl_kvqdelete_api[] = {"Reserved: DO NOT USE!", k_kvqdelete_api, k_kvqdelete_api};
const char *cu_badid_kvqdelete_api = "Bad message id for message set kvqdelete_api";
const char *cu_mesgtbl_kvqcreate_api[] = {"Reserved: DO NOT USE!", k_kvqcreate_api, k_kvqcreate_api, k_kvqcreate_api};
const char *cu_badid_kvqcreate_api = "Bad message id for message set kvqcreate_api";
const char *cu_mesgtbl_kvqset_api[] = {"Reserved: DO NOT USE!", k_kvqset_api, k_kvqset_api, k_kvqset_api};
const char *cu_badid_kvqset_api = "Bad message id for message set kvqset_api";
const char *cu_mesgtbl_kvqinvoke_api[] = {"Reserved: DO NOT USE!", k_kvqinvoke_api, k_kvqinvoke_api, k_kvqinvoke_api, k_kvqinvoke_api};
const char *cu_badid_kvqinvoke_api = "Bad message id for message set kvqinvoke_api";
const char *cu_mesgtbl_kvqonline_api[] = {"Reserved: DO NOT USE!", k_kvqonline_api, k_kvqonline_api};
const char *cu_badid_kvqonline_api = "Bad message id for message set kvqonline_api";
const char *cu_mesgtbl_kvqoffline_api[] = {"Reserved: DO NOT USE!", k_kvqoffline_api, k_kvqoffline_api};
const char *cu_badid_kvqoffline_api = "Bad message id for message set kvqoffline_api";
const char *cu_mesgtbl_kvqrecover_api[] = {"Reserved: DO NOT USE!", k_kvqrecover_api, k_kvqrecover_api};
const char *cu_badid_kvqrecover_api = "Bad message id for message set kvqrecover_api";
const char *cu_mesgtbl_kvqrenew_api[] = {"Reserved: DO NOT USE!", k_kvqrenew_api};
const char *cu_badid_kvqrenew_api = "Bad message id for message set kvqrenew_api";
const char *cu_mesgtbl_kvqlistdef_api[] = {"Reserved: DO NOT USE!", k_kvqlistdef_api, k_kvqlistdef_api};
const char *cu_badid_kvqlistdef_api = "Bad message id for message set kvqlistdef_api";
const char *cu_mesgtbl_kvqlistacl_api[] = {"Reserved: DO NOT USE!", k_kvqlistacl_api, k_kvqlistacl_api};
const char *cu_badid_kvqlistacl_api = "Bad message id for message set kvqlistacl_api";
const char *cu_mesgtbl_kvqsetacl_api[] = {"Reserved: DO NOT USE!", k_kvqsetacl_api,
                                          "%1$s: 2612-541 The -X flag cannot be used when specifying access.\n",
                                          k_kvqsetacl_api};
const char *cu_badid_kvqsetacl_api = "Bad message id for message set kvqsetacl_api";

const vqcli_usage_t vqcli_usages[] = {
    {"kvqlist-api", cu_mesgtbl_kvqlist_api, 14, 3},
    {"kvqdelete-api", cu_mesgtbl_kvqdelete_api, 17, 2},
    {"kvqcreate-api", cu_mesgtbl_kvqcreate_api, 15, 3},
    {"kvqset-api", cu_mesgtbl_kvqset_api, 16, 3},
    {"kvqinvoke-api", cu_mesgtbl_kvqinvoke_api, 18, 4},
    {"kvqonline-api", cu_mesgtbl_kvqonline_api, 19, 2},
    {"kvqoffline-api", cu_mesgtbl_kvqoffline_api, 20, 2},
    {"kvqrecover-api", cu_mesgtbl_kvqrecover_api, 21, 2},
    {"kvqrenew-api", cu_mesgtbl_kvqrenew_api, 22, 1},
    {"kvqlistdef-api", cu_mesgtbl_kvqlistdef_api, 23, 2},
    {"kvqlistacl-api", cu_mesgtbl_kvqlistacl_api, 24, 2},
    {"kvqsetacl-api", cu_mesgtbl_kvqsetacl_api, 25, 3},
};
const size_t vqcli_usage_count = sizeof vqcli_usages / sizeof vqcli_usages[0];
