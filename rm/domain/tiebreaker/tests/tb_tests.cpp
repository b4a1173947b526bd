// The back-end table's common parts: the tokenizer and both device-information parsers, the
// error records, Operator and Fail, and the module loader over modules this suite builds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/tb.h"
#include "vn/tb_exec.h"
#include "vn/tb_scsi.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;

namespace {

// Splits a text into its words, with room for maxlen - 1 characters and the terminating zero in
// each. The final check makes sure that deinit_token() leaves no stale buffer pointer, for a null
// text as well.
std::vector<std::string> words(const char* text, int maxlen) {
  token_info tok{};
  init_token(&tok, text, ", ");
  std::vector<std::string> out;
  std::vector<char> w(static_cast<size_t>(maxlen), '\0');
  while (get_token(&tok, w.data(), maxlen, "  ")) out.emplace_back(w.data());
  deinit_token(&tok);
  EXPECT_EQ(tok.buffer, nullptr);
  return out;
}

TEST(Tokenizer, Words) {
  using V = std::vector<std::string>;
  EXPECT_EQ(words("a=1, b=2", 100), (V{"a=1", "b=2"}));
  EXPECT_EQ(words("a=1,b=2", 100), (V{"a=1", "b=2"}));
  EXPECT_EQ(words("a=1  b=2", 100), (V{"a=1", "b=2"}));
  // A delimiter right after the blanks is an empty word, still a word.
  EXPECT_EQ(words(",a=1 ,b=2", 100), (V{"", "a=1", "", "b=2"}));
  // Blanks alone are skipped and make no word, unlike a lone delimiter.
  EXPECT_EQ(words("   ", 100), V{});
  EXPECT_EQ(words("", 100), V{});
  EXPECT_EQ(words(nullptr, 100), V{});
  EXPECT_EQ(words("abcdef,g", 4), (V{"abc", "g"}));  // the rest of a long word is dropped
}

// One device-information text through both parsers: the SCSI address fields and the EXEC
// line's items.
struct ParseCase {
  const char* name;
  std::string deviceInfo;
  const char* nodeInfo;
  // -1 marks a field that the text does not set; 0 is a valid address number.
  int host, chan, id, lun;
  const char* wwn;
  // Each item is written as a blank, the key, a blank and the value in double quotes.
  std::string execItems;
};

class Parsers : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parsers, BothBackEnds) {
  const ParseCase& c = GetParam();
  // Both parsers get the same joined text, with the node information last. That is why ID=5 there
  // overrides the device's ID=3 for SCSI, while EXEC simply passes on both.
  std::string joined = tb_join_device_info(c.deviceInfo.c_str(), c.nodeInfo);
  tbscsi::scsi_track t;
  tbscsi::clear_scsi_track_area(&t);
  // Starts out true, so the check below passes only if the parser really writes the result.
  bool tooLong = true;
  EXPECT_EQ(tbscsi::parse_and_obtain_scsi_device_info(joined.c_str(), &t, 0, &tooLong), 0);
  EXPECT_FALSE(tooLong);
  EXPECT_EQ(t.host_no, c.host);
  EXPECT_EQ(t.channel, c.chan);
  EXPECT_EQ(t.scsi_id, c.id);
  EXPECT_EQ(t.lun, c.lun);
  EXPECT_STREQ(t.rdac_wwn, c.wwn);

  tbexec::execProg_track e{};
  // No case names a program, hence PARSE_NO_PATH; the items are put on the command line
  // nevertheless.
  EXPECT_EQ(tbexec::execProg_parseDeviceInfo(&e, joined.c_str()), tbexec::PARSE_NO_PATH);
  EXPECT_EQ(std::string(e.cmdLine + tbexec::kItemsStart, e.argEnd), c.execItems);
}

const std::string kZeros95(95, '0');
// "K=" and 520 characters make 522. EXEC keeps 511 of a word, which leaves 509 for the value.
const std::string kV520(520, 'v');

// In scsi_key_names ADAPTER sets the host, lower case is accepted and Chanx counts as a channel
// key, but CHA does not: the channel stays 6 and does not become 1. A repeated key takes its last
// value for SCSI. In values_without_digits "12x" is read as 12, while "abc" and an empty value
// leave the field at -1.
INSTANTIATE_TEST_SUITE_P(
    Items, Parsers,
    ::testing::Values(
        ParseCase{"comma_and_blank", "HOST=1, CHAN=2, ID=3, LUN=4", nullptr, 1, 2, 3, 4, "",
                  " HOST \"1\" CHAN \"2\" ID \"3\" LUN \"4\""},
        ParseCase{"comma_alone", "HOST=1,CHAN=2,ID=3,LUN=4", nullptr, 1, 2, 3, 4, "",
                  " HOST \"1\" CHAN \"2\" ID \"3\" LUN \"4\""},
        ParseCase{"two_blanks", "HOST=1  CHAN=2  ID=3  LUN=4", nullptr, 1, 2, 3, 4, "",
                  " HOST \"1\" CHAN \"2\" ID \"3\" LUN \"4\""},
        ParseCase{"empty_items", ", ,HOST=1,,  ,ID=2", "", 1, -1, 2, -1, "", " HOST \"1\" ID \"2\""},
        ParseCase{"no_equals_sign", "HOST=1, ID, LUN=4", nullptr, 1, -1, -1, 4, "", " HOST \"1\" LUN \"4\""},
        ParseCase{"two_equals_signs", "WWN=a=b, X=1=2", nullptr, -1, -1, -1, -1, "a=b", " WWN \"a=b\" X \"1=2\""},
        ParseCase{"node_info_overrides", "HOST=1, CHAN=2, ID=3, LUN=4", "ID=5", 1, 2, 5, 4, "",
                  " HOST \"1\" CHAN \"2\" ID \"3\" LUN \"4\" ID \"5\""},
        ParseCase{"repeated_key", "LUN=1, LUN=2", nullptr, -1, -1, -1, 2, "", " LUN \"1\" LUN \"2\""},
        ParseCase{"scsi_key_names", "ADAPTER=7, BUS=9, channel=8, Chanx=6, CHA=1, id=1, lun=0", nullptr, 7, 6, 1, 0, "",
                  " ADAPTER \"7\" BUS \"9\" channel \"8\" Chanx \"6\" CHA \"1\" id \"1\" lun \"0\""},
        ParseCase{"values_without_digits", "HOST=abc, ID=12x, LUN=-3, CHAN=", nullptr, -1, -1, 12, -3, "",
                  " HOST \"abc\" ID \"12x\" LUN \"-3\" CHAN \"\""},
        // 100 characters: SCSI keeps 99 (the last digit goes), EXEC all of them.
        ParseCase{"word_cut_at_99", "ID=" + kZeros95 + "56", nullptr, -1, -1, 5, -1, "",
                  " ID \"" + kZeros95 + "56\""},
        ParseCase{"word_cut_at_511", "K=" + kV520, nullptr, -1, -1, -1, -1, "", " K \"" + kV520.substr(0, 509) + "\""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Errors, RecordedWithTheCatalogueText) {
  // tb_set_error() hands back its first argument, so a back end can record the error and return
  // the code in one statement.
  EXPECT_EQ(tb_set_error(-1, TB_MSG_DEVICE_NOT_FOUND, "scsi_sg(/dev/sg127)", 2), -1);
  EXPECT_EQ(cu_current_errmsg(), "2632-108 Tie-Breaker device scsi_sg(/dev/sg127) is not found or unable to access "
                                 "(status 2).\n");
  // The record obtained here has to be given back with cu_rel_error_1().
  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_get_error_1(&e), 0);
  EXPECT_STREQ(e->cu_msg_cat, "ZRQ.DomainRM.cat");
  EXPECT_EQ(e->cu_msg_set, 1);
  EXPECT_EQ(e->cu_msg_num, 108);
  cu_rel_error_1(e);
  EXPECT_EQ(tb_set_error(-2, TB_MSG_NO_MEMORY), -2);
  EXPECT_EQ(cu_current_errmsg(), "2632-107 Required memory could not be allocated during the tie-breaker operation.\n");
  // Ids without a message, such as 0 and 163, still replace the current error, but with a fixed
  // text that has no number and no newline.
  tb_set_error(-1, 0);
  EXPECT_EQ(cu_current_errmsg(), "Bad message id for message set DomainRM_set");
  tb_set_error(-1, 163);
  EXPECT_EQ(cu_current_errmsg(), "Bad message id for message set DomainRM_set");
  EXPECT_EQ(tbdl_setError("/m/tblm_x", "it broke"), -1);
  EXPECT_EQ(cu_current_errmsg(),
            "2632-122 /m/tblm_x: The following error was returned from the TieBreaker subsystem: \n       it broke");
}

TEST(OperatorAndFail, AlwaysTheSameAnswer) {
  for (const tb_func_table* t : {&tb_operator, &tb_fail}) {
    EXPECT_EQ(t->recordLen, sizeof(tb_func_table));
    // Neither table has an init or a heartbeat entry, so a caller must test these pointers before
    // using them.
    EXPECT_EQ(t->p_tb_init, nullptr);
    EXPECT_EQ(t->p_tb_reserve_hb, nullptr);
    EXPECT_EQ(t->p_tb_release(nullptr), 0);
  }
  int x = 0;
  // The handle plays no part in the answer: null and a real pointer give the same result.
  for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&x)}) {
    EXPECT_EQ(tb_operator.p_tb_reserve(h), 2);
    EXPECT_EQ(tb_fail.p_tb_reserve(h), 1);
  }
}

// ---- Module loader ---------------------------------------------------------------------------------

struct Registered {
  std::string name, path;
  const tb_func_table* table;
};
// The loader's callback takes no context argument, so the results go into this global. Each test
// must clear it before loading.
std::vector<Registered> registered;

int record(const char* name, const tb_func_table* table, const char* path) {
  registered.push_back({name, path, table});
  return 0;
}

struct ModuleCase {
  const char* name;
  // The same built module can be installed under different file names, since the loader's choice
  // of entry point and the registered path depend on the name.
  const char* built;  // tbmod_<built>.so, or "junk" for a text file
  const char* subdir;
  const char* file;
  const char* typeName;  // registered as, or null
  const char* path;      // registered path under the directory
};

class Loader : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(Loader, OneModule) {
  const ModuleCase& c = GetParam();
  vn_test::RunRoot root("tbmods");
  fs::path dir = fs::path(root.path()) / c.subdir;
  fs::create_directories(dir);
  if (std::strcmp(c.built, "junk") == 0) {
    FILE* f = fopen((dir / c.file).c_str(), "w");
    ASSERT_TRUE(f);
    fputs("not a shared object\n", f);
    fclose(f);
  } else {
    fs::copy_file(fs::path(TB_MODULES_BUILT) / (std::string("tbmod_") + c.built + ".so"), dir / c.file);
  }
  registered.clear();
  // Drops any earlier error, so that the message checked below can only come from this load.
  cu_set_no_error_1();
  // The count covers the files whose names start with "tblm_", whether or not they load: tblm_junk
  // gives 1 though nothing is registered, and plain "tblm" gives 0.
  int expectCount = std::strncmp(c.file, "tblm_", 5) == 0 ? 1 : 0;
  EXPECT_EQ(loadTieBreakerModulesInDirectory(record, dir.c_str()), expectCount);
  if (!c.typeName) {
    EXPECT_TRUE(registered.empty());
  } else {
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].name, c.typeName);
    EXPECT_EQ(registered[0].path, (dir / c.path).string());
    // 7 comes only from the test module's own reserve function. The call also needs the module to
    // stay loaded after the loader has returned.
    EXPECT_EQ(registered[0].table->p_tb_reserve(nullptr), 7);
  }
  if (std::strcmp(c.built, "one") == 0) {  // the module's own error, through the callback
    EXPECT_EQ(cu_current_errmsg(), "2632-122 " + (dir / c.file).string() +
                                       ": The following error was returned from the TieBreaker subsystem: \n"
                                       "       no device for this module");
  }
  if (std::strcmp(c.built, "junk") == 0) {
    // Loading the file directly does report the failure, which the directory's count hides.
    EXPECT_EQ(loadTieBreakerModule(record, dir.c_str(), c.file), -1);
  }
}

// The byname module has no tbInitModule, so it loads only through the entry called like its file,
// tblm_byname. In directory_with_a_dot, cutting the whole path at its last dot would leave just
// "x" of "x.d/tblm_a".
INSTANTIATE_TEST_SUITE_P(
    Modules, Loader,
    ::testing::Values(ModuleCase{"entry_tbInitModule", "init", "m", "tblm_init.so", "INIT", "tblm_init.so"},
                      // The path handed on loses its extension.
                      ModuleCase{"entry_named_after_the_file", "byname", "m", "tblm_byname.so", "BYNAME", "tblm_byname"},
                      ModuleCase{"tblm_is_not_a_module_name", "init", "m", "tblm", nullptr, nullptr},
                      ModuleCase{"tblm_underscore_is_tried", "init", "m", "tblm_", "INIT", "tblm_"},
                      ModuleCase{"entry_returns_1", "one", "m", "tblm_one.so", nullptr, nullptr},
                      ModuleCase{"no_shared_object", "junk", "m", "tblm_junk", nullptr, nullptr},
                      ModuleCase{"short_recordLen_refused", "short", "m", "tblm_short.so", nullptr, nullptr},
                      // The dot of the directory is no extension of the file.
                      ModuleCase{"directory_with_a_dot", "dotdir", "x.d", "tblm_a", "DOTDIR", "tblm_a"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(LoaderDirectory, MissingAndUnderTheRunRoot) {
  vn_test::RunRoot root("tbmodsall");
  registered.clear();
  EXPECT_EQ(loadTieBreakerModulesInDirectory(record, (root.path() + "/none").c_str()), -1);
  // Fails at this point because the modules directory has not been created under the run root yet.
  EXPECT_EQ(loadAllTieBreakerModules(record), -1);
  // Joined as strings: with the / of fs::path, an absolute kTbModulesDir would replace the root
  // instead of following it.
  fs::path dir = root.path() + std::string(kTbModulesDir);
  fs::create_directories(dir);
  fs::copy_file(fs::path(TB_MODULES_BUILT) / "tbmod_init.so", dir / "tblm_all.so");
  // The same valid module without the "tblm_" prefix, so the name alone keeps it from being loaded
  // or counted.
  fs::copy_file(fs::path(TB_MODULES_BUILT) / "tbmod_init.so", dir / "other.so");
  EXPECT_EQ(loadAllTieBreakerModules(record), 1);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].path, (dir / "tblm_all.so").string());
  EXPECT_TRUE(registered.empty() || registered[0].name == "INIT");
}

}  // namespace
