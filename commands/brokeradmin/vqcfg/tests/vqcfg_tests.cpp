// vqcfg as a program: the exact error texts of the source language, usage, output files in
// both byte orders; and the parser's value rules through the library.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vn/bytes.h"
#include "vn/cdef_format.h"
#include "vn/files.h"
#include "vn/vqcfg.h"
#include "vn_test_root.h"

// Exercises the vqcfg compiler from two sides. The fixture tests write a source text into a
// directory of their own, start the real program on it and compare its exit status, both output
// streams and the file it leaves. The last test calls vqcfg::parse directly and looks at the
// parsed values. The source texts are joined from shared stanza strings, so the line numbers in
// the expected messages depend on how many lines those strings hold.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A status of -1 means that the program was not started or did not exit normally, for example
// because a signal ended it; other values are its exit code.
struct Result {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::string s;
  vn::read_file(p.string(), s);
  return s;
}

// Redirects the child's streams into files under dir instead of pipes, so a long output cannot
// block the child while the parent waits. The full path in bin also becomes argv[0], which the
// usage texts print.
Result run_vqcfg(const std::vector<std::string>& args, const fs::path& dir) {
  std::string bin = std::string(getenv("VN_BIN_DIR") ? getenv("VN_BIN_DIR") : ".") + "/vqcfg";
  fs::path out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // These pointers borrow from bin and args, which both outlive the spawn call. The casts are
  // there because posix_spawn wants char* entries, and the list has to end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  Result r;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int st;
  // The files are read after this wait, since before it the child may still be writing them.
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// The stanza strings from here to the joined base text are built at start-up in the order they
// stand, so each part has to be defined above the string that concatenates it. Adding or removing
// a line in one of them shifts the line numbers expected in the error table.
const std::string kMap =
    "ClassToManagerMapping\n\tResourceManager=M\n\tFirstKey=1\n\tLastKey=2\n"
    "\tMessageCatalog=c.cat\n\tDescriptiveMessageSet=1\n";
const std::string kClass =
    "ResourceClass\n\tDescription=1\n\tDisplayName=2\n\tProperties=HasResources\n"
    "\tClassPermTemplate=x\n\tResourcePermTemplate=x\n";
const std::string kAttr =
    "PersistentResourceAttribute\n\tName=A\n\tDescription=1\n\tDisplayName=1\n\tId=0\n"
    "\tDataType=Int32\n\tVarietyRange=1,1\n";
// 21 lines; appended lines start at 22.
const std::string kBase = "ControlDefinition\n\tFileVersion=1\n" + kMap + kClass + kAttr;
const std::string kSdAttr =
    "PersistentResourceAttribute\n\tName=S\n\tDescription=1\n\tDisplayName=1\n\tId=1\n"
    "\tDataType=SD\n\tVarietyRange=1,1\n";  // lines 22-28
// Carries no DataType, so a case can append the one it wants to test.
const std::string kField =
    "PAttrSDDefinition\n\tElementName=F\n\tDescription=1\n\tDisplayName=1\n\tElementIndex=0\n";
const std::string kDattr =
    "DynamicResourceAttribute\n\tName=D\n\tDescription=1\n\tDisplayName=1\n\tId=0\n"
    "\tDataType=Int32\n";

class Vqcfg : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.make("vqcfg_test_", vn_test::RunRoot::Env::kLeave);
    ASSERT_FALSE(dir_.empty());
  }
  // Extra options go before the two operands. The default -n drops the newline at the end of error
  // messages, which is why the expected texts in the table have none.
  Result compile(const std::string& src, const std::string& out_name = "T.cdef",
              std::vector<std::string> opts = {"-n"}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(dir_ / "src") << src;
    opts.push_back((dir_ / "src").string());
    opts.push_back((dir_ / out_name).string());
    return run_vqcfg(opts, dir_);
  }
  vn_test::RunRoot folder_;
  fs::path dir_;
};

// A case that gives no out text also checks that nothing is written to standard output.
struct ErrCase {
  const char* what;
  std::string src;
  std::string err;      // exact standard error (with -n: no newline)
  std::string out = "";  // exact standard output
};

TEST_F(Vqcfg, SourceErrorsHaveExactTextsAndLeaveNoFile) {
  const std::string src_path = (dir_ / "src").string();
  const std::vector<ErrCase> cases = {
      {"keyword before stanza", "\tFileVersion=1\n", "1: Attribute found but no table defined yet"},
      {"unknown stanza", kBase + "Bogus\n", "22: Invalid table name: Bogus"},
      {"stanza line with more", kBase + "ResourceClass x\n", "22: Invalid table name: ResourceClass x"},
      {"no equals", kBase + "\tGroupID\n", "22: Missing '=' after attribute name"},
      {"unmatched quote", kBase + "\tGroupName=\"abc\n", "22: Unmatched double quotes for attribute: GroupName"},
      {"unknown keyword", kBase + "\tColour=1\n",
       "22: Attribute name not defined in table (name/table): ColourPersistentResourceAttribute"},
      {"blank before equals", kBase + "\tGroupID =1\n",
       "22: Attribute name not defined in table (name/table): GroupID PersistentResourceAttribute"},
      {"empty value", kBase + "\tGroupID=\n", "22: Missing attribute value: GroupID",
       "In file " + src_path + ": "},
      {"optional first", kBase + "PersistentResourceAttribute\n\tName=B\n\tGroupID=1\n",
       "24: Optional attribute discovered before all required attributes have been defined"},
      {"duplicate", kBase + "\tId=1\n", "22: Already defined. Duplicated definitions not allowed for Id"},
      {"invalid property", kBase + "\tProperties=ReadOnly, Select\n", " Select: invalid property"},
      {"second map", kBase + kMap, "Only one ClassToManagerMapping stanza allowed"},
      {"keys reversed", "ControlDefinition\n\tFileVersion=1\n" +
                            std::string("ClassToManagerMapping\n\tResourceManager=M\n\tFirstKey=3\n\tLastKey=2\n"
                                        "\tMessageCatalog=c.cat\n\tDescriptiveMessageSet=1\n") + kClass + kAttr,
       "21: Error: FirstKey is greater than LastKey."},
      {"variety without comma", kBase + "\tVarietyRange=4\n", "22: Incorrect variety format"},
      {"variety two commas", kBase + "\tVarietyRange=1,2,3\n", "22: Too many varieties"},
      {"bad type", kBase + "PersistentResourceAttribute\n\tName=B\n\tDescription=1\n\tDisplayName=1\n"
                           "\tId=1\n\tDataType=Int33\n", "27: Invalid data type"},
      {"unknown type refused", kBase + "PersistentResourceAttribute\n\tName=B\n\tDescription=1\n"
                                       "\tDisplayName=1\n\tId=1\n\tDataType=UNKNOWN\n", "27: Invalid data type"},
      {"bad variable type", kBase + kDattr + "\tVariableType=Gauge\n", "28: Invalid variable type"},
      {"bad typed value", kBase + "\tDefaultValue=12x\n", "22: str_to_vn: Invalid data"},
      {"int out of range", kBase + "\tDefaultValue=2147483648\n", "22: str_to_vn: Invalid data"},
      {"range one value", kBase + kDattr + "\tVariableType=Counter\n\tVarietyRange=1,1\n\tRange=5\n",
       "30: Range requires two values"},
      {"default for SD", kBase + kSdAttr + "\tDefaultValue=1\n",
       "29: Default values not expected; place default values in individual *SDDef stanzas."},
      {"display name first", kBase + "\tValueDisplayName=3\n", "22: No ValidValue to attach ValueDisplayName to."},
      {"SD after non-SD", kBase + kField, "22: Incorrect attribute type preceding this SD definition"},
      {"index out of order", kBase + kSdAttr + "PAttrSDDefinition\n\tElementName=F\n\tDescription=1\n"
                                               "\tDisplayName=1\n\tElementIndex=1\n",
       "33: ElementIndeces must be consecutive", "curr_sdel = 1, expected_sdeli = 0\n"},
      {"SD field of SD type", kBase + kSdAttr + kField + "\tDataType=SDArray\n", "34: SD elements cannot be of SD type"},
      {"SD default", kBase + kSdAttr + kField + "\tDataType=Int32\n\tDefaultValue=1\n",
       "35: Sorry, default SD values are not yet supported"},
      {"incomplete", kBase + "PersistentResourceAttribute\n\tName=B\n\tDescription=1\n\tDisplayName=1\n"
                             "\tId=1\n\tDataType=Int32\nPersistentResourceAttribute\n",
       "28: Previous stanza incomplete"},
      {"two quotes do not count", "ControlDefinition\n\tFileVersion=1\n" + kMap + kClass +
                                      "PersistentResourceAttribute\n\tName=A\n\tDescription=1\n\tDisplayName=1\n"
                                      "\tId=0\n\tDataType=Int32\n\tVarietyRange=\"\"\n",
       "21: Previous stanza incomplete"},
      {"no class for resource pattr", kMap + kAttr, "7: No class for PersistentAttribute"},
      {"no class for class pattr", kMap + "PersistentClassAttribute\n", "7: No class for pattr"},
      {"no class for dattr", kMap + "DynamicClassAttribute\n", "7: No class for DynamicAttribute"},
      {"no class for action", kMap + "ResourceAction\n", "7: No class for class action"},
      {"no class for SD", kMap + "OnlineSDDefinition\n", "7: No class for SD Definition"},
      {"no classes", kMap, "No classes defined"},
      {"no map", "ControlDefinition\n\tFileVersion=1\n" + kClass + kAttr, "No class-to-manager maps defined"},
  };
  for (const ErrCase& c : cases) {
    // Removes any output of the previous case, so the existence check below speaks about this run
    // alone.
    fs::remove(dir_ / "T.cdef");
    Result r = compile(c.src);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "T.cdef")) << c.what;
  }
  // Without -n every message ends with a newline.
  Result r = compile(kMap, "T.cdef", {});
  EXPECT_EQ(r.err, "No classes defined\n");
}

TEST_F(Vqcfg, OutputNameAndUsage) {
  Result r = compile(kBase, "out.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Invalid cdef out file name (must end in .cdef)");
  EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
  std::string named = kBase;
  // The insertion point is the end of the ResourceClass stanza, so the name belongs to the class
  // and follows its required keywords. With a named class the output file no longer has to end in
  // .cdef, as the second compile shows.
  named.insert(named.find("PersistentResourceAttribute"), "\tName=VN.Named\n");
  r = compile(named, "out.bin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "out.bin"));

  std::string bin = std::string(getenv("VN_BIN_DIR")) + "/vqcfg";
  r = run_vqcfg({}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Usage: " + bin + " [-s] cdefsrc_filename cdef_filename\n    -s Reverse endianness of CDB.\n");
  // One operand gives a different text from none: lower-case "usage", no -s and no final newline.
  r = run_vqcfg({"only"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: " + bin + " cdefsrc_filename cdef_filename");
  // The status alone is checked here, because the wording of the diagnostic for an unknown option
  // comes from getopt.
  r = run_vqcfg({"-q", "a", "b"}, dir_);
  EXPECT_EQ(r.status, 1);
  r = run_vqcfg({(dir_ / "missing").string(), (dir_ / "T.cdef").string()}, dir_);
  // A source that cannot be opened makes the program exit with the errno value itself, not with 1.
  EXPECT_EQ(r.status, ENOENT);
  EXPECT_EQ(r.err, (dir_ / "missing").string() + ": cannot open because: No such file or directory\n");
}

TEST_F(Vqcfg, FilesInBothByteOrders) {
  Result r = compile(kBase);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> img;
  ASSERT_EQ(vn::read_file((dir_ / "T.cdef").string(), img), 0);
  // An image padded to a 1024-byte boundary would fail here.
  EXPECT_NE(img.size() % 1024, 0u);
  // The first word holds the length of the image without that word itself, so 4 is added to get
  // the file size. The second word is the checksum, stored in the byte order of the file.
  EXPECT_EQ(vn::load_u32(img.data(), vn::host_order()) + 4, img.size());
  EXPECT_EQ(vn::load_u32(img.data() + 4, vn::host_order()), vn::cdef::checksum(img, vn::host_order()));

  fs::create_directories(dir_ / "s");
  r = compile(kBase, "s/T.cdef", {"-n", "-s"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> sw;
  ASSERT_EQ(vn::read_file((dir_ / "s/T.cdef").string(), sw), 0);
  ASSERT_EQ(sw.size(), img.size());
  vn::Order other = vn::host_order() == vn::Order::little ? vn::Order::big : vn::Order::little;
  // Read in host order the length must not fit; otherwise the test could pass with -s having no
  // effect.
  EXPECT_NE(vn::load_u32(sw.data(), vn::host_order()) + 4, sw.size());
  EXPECT_EQ(vn::load_u32(sw.data(), other) + 4, sw.size());
  EXPECT_EQ(vn::load_u32(sw.data() + 4, other), vn::cdef::checksum(sw, other));
  // Swapping the image back to host order allows a byte comparison with the first one.
  ASSERT_EQ(cdef_swap(sw), 0);
  // Starts after the length and the checksum. The checksum may differ between the runs because
  // bytes 16 to 23 hold the time stamp.
  for (size_t i = 8; i < img.size(); i++)
    if (i < 16 || i >= 24) {  // but the time stamp
      ASSERT_EQ(sw[i], img[i]) << i;
    }
}

TEST_F(Vqcfg, DebugTraces) {
  Result r = compile(kBase, "T.cdef", {"-n", "-d", "2"});
  ASSERT_EQ(r.status, 0);
  // Searches for single trace lines instead of comparing the whole output, since the traces
  // contain more than one line. The missing blank after the comma is part of the text.
  EXPECT_NE(r.out.find("ControlDefinition: found attr: \"FileVersion\", value: \"1\",length: 1\n"), std::string::npos);
  EXPECT_NE(r.out.find("Added 1 to mask, which is now 1\n"), std::string::npos);
}

// Value rules, through the parser.
TEST(VqcfgParse, ValueRules) {
  vqcfg::Options o;
  // Extra lines land after the last stanza of the base text, so bare keywords apply to attribute
  // A, while a new stanza joins the same class.
  auto parse = [&](const std::string& extra) { return vqcfg::parse(kBase + extra, o); };
  vqcfg::Source s = parse("\tProperties=ReadOnly,Select\n");
  EXPECT_EQ(s.classes[0].pattrs[0].props, 0x15u);  // InvalForDefine added
  s = vqcfg::parse("ControlDefinition\n\tFileVersion=2.3\n" + kMap + kClass + kAttr, o);
  // Each version component fills one byte from the top, and missing ones are zero: 2.3 becomes 02
  // 03 00 00.
  EXPECT_EQ(s.classes[0].version, 0x02030000u);
  s = vqcfg::parse("ControlDefinition\n\tFileVersion=1.2.3.4.5\n" + kMap + kClass + kAttr, o);
  // Four components fill the word, and the fifth is dropped without an error.
  EXPECT_EQ(s.classes[0].version, 0x01020304u);
  s = parse("\tGroupName=0x1F\n\tGroupID=010\n");
  // Numbers follow C notation: 0x1F is 31, and the leading zero makes 010 octal, which is 8.
  EXPECT_EQ(s.classes[0].pattrs[0].group_msgid, 31);
  EXPECT_EQ(s.classes[0].pattrs[0].group_id, 8);
  // An attribute without GroupID gets 255, not 0.
  EXPECT_EQ(parse("").classes[0].pattrs[0].group_id, 255);
  s = parse("\tVarietyRange=2,3\n");
  // The base attribute already has the range 1,1. Repeating VarietyRange adds a second entry,
  // whereas repeating Id is a duplicate error.
  ASSERT_EQ(s.classes[0].pattrs[0].varieties.size(), 2u);
  EXPECT_EQ(s.classes[0].pattrs[0].varieties[1].high, 3u);

  // Compiles a copy of the base attribute with its type changed to Binary and returns the bytes of
  // its default value.
  auto bin = [&](const std::string& v) {
    std::string a = kAttr;
    a.replace(a.find("Int32"), 5, "Binary");
    return vqcfg::parse("ControlDefinition\n\tFileVersion=1\n" + kMap + kClass + a + "\tDefaultValue=" + v + "\n", o)
        .classes[0].pattrs[0].defaults.back().bytes;
  };
  EXPECT_EQ(bin("0x0A0b"), std::string("\x0a\x0b", 2));
  // The source text is a\101\\z: the octal escape 101 gives A, and the doubled backslash gives
  // one.
  EXPECT_EQ(bin("a\\101\\\\z"), "aA\\z");
  // Refused values: a leading 0 without the x, three hex digits, which do not make whole bytes,
  // and octal 400, which is 256 and too large for a byte.
  EXPECT_THROW(bin("012"), vqcfg::Error);
  EXPECT_THROW(bin("0x123"), vqcfg::Error);
  EXPECT_THROW(bin("a\\400"), vqcfg::Error);

  std::string act = "ResourceAction\n\tName=R\n\tDescription=1\n\tDisplayName=1\n\tId=0\n\tVarietyRange=1,1\n";
  // A given Permission replaces the default 0x40 even when, as with rw, its letters set no bit.
  EXPECT_EQ(parse(act + "\tPermission=rw\n").classes[0].actions[0].perms, 0u);
  EXPECT_EQ(parse(act + "\tPermission=xyz\n").classes[0].actions[0].perms, 0x200u);
  EXPECT_EQ(parse(act).classes[0].actions[0].perms, 0x40u);

  std::string named = "ControlDefinition\n\tFileVersion=1\n" + kMap + kClass;
  // The search text does not match DescriptiveMessageSet in the mapping stanza, so the name lands
  // in the class stanza ahead of its required Description.
  named.insert(named.find("\tDescription"), "\tName=\"Q#1\"  # comment\n");
  EXPECT_THROW(vqcfg::parse(named + kAttr, o), vqcfg::Error);  // optional before required
  // The # inside the quotes stays in the value, while the one after the closing quote starts a
  // comment.
  std::string named2 = "ControlDefinition\n\tFileVersion=1\n" + kMap + kClass + "\tName=\"Q#1\"  # comment\n" + kAttr;
  EXPECT_EQ(vqcfg::parse(named2, o).classes[0].name.value(), "Q#1");
}

}  // namespace
