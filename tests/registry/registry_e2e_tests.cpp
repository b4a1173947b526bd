// The registry commands and tools as built programs, each run with a private VN_ROOT and
// VN_SR_FS_HOME: their "::" output, error lines, usage texts and exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "registry/old_table.h"
#include "vn/bytes.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;

namespace {

// Runs the built registry programs as child processes and compares their exit status, stdout and
// stderr with literal text. The Commands fixture names a private registry directory and exports it
// in the environment, so the children started by run() work on the same tables from one call to
// the next. Tests that need damaged or foreign input skip the commands and patch the table files
// with read_bytes() and write_bytes(). OldRegistry writes registries in the two old layouts, which
// regconvert turns into tables that the ordinary commands then list. Within a test the order of
// calls matters, because later expectations count on rows and change counters left by earlier
// ones.
struct Result {
  // An exit code from 0 to 255, or 1000 plus the signal number when the program was killed.
  int status = -1;
  std::string out, err;
};

// Reads from the descriptor's current offset until read() returns zero or less, so run() has to
// rewind the file first.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// The result is also argv[0] of the program and the prefix of its messages, so expected texts are
// built from it through msg(). Without VN_BIN_DIR the programs are looked for in the current
// directory.
std::string bin(const std::string& tool) {
  const char* d = std::getenv("VN_BIN_DIR");
  return std::string(d ? d : ".") + "/" + tool;
}

// Runs a built program with arguments (no shell); stdout and stderr go to temp files.
Result run(const std::string& tool, std::vector<std::string> args) {
  Result r;
  // mkstemp() replaces the X's in place, so these have to be writable arrays, and the finished
  // names are needed again for unlink().
  char o[] = "/tmp/reg_e2e_out.XXXXXX", e[] = "/tmp/reg_e2e_err.XXXXXX";
  int ofd = mkstemp(o), efd = mkstemp(e);
  std::string path = bin(tool);
  // Output goes to files rather than pipes, so the parent can simply wait for the child: a pipe
  // nobody reads would block a child that prints more than the pipe holds.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ofd, 1);
    dup2(efd, 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    // args was taken by value, so its strings are writable and stay alive until execv(), as the
    // char* array requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached when execv() fails. _exit() keeps the forked copy of the test program from flushing
    // inherited buffers or running exit handlers; the caller sees status 127.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // The offset of 1000 keeps signals apart from exit codes: a child killed by signal 11 gives
  // 1011, which no exit code can equal.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  // The child wrote through a duplicate of this descriptor and shares its offset, which now stands
  // after the output. Without the rewind slurp_fd() would return an empty string.
  lseek(ofd, 0, SEEK_SET);
  lseek(efd, 0, SEEK_SET);
  r.out = slurp_fd(ofd);
  r.err = slurp_fd(efd);
  close(ofd);
  close(efd);
  unlink(o);
  unlink(e);
  return r;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_bytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
// Truncates first, so shorter contents leave no tail of a longer earlier file. The directory has
// to exist already, as the stream does not create it.
void write_bytes(const std::string& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class Commands : public ::testing::Test {
 protected:
  // home_ is named and exported here but not created. Tests that put files there before a command
  // has made a table create the directory themselves.
  void SetUp() override {
    root_ = run_root_.make("reg_e2e.");
    ASSERT_FALSE(root_.empty());
    home_ = root_ + "/home";
    setenv("VN_SR_FS_HOME", home_.c_str(), 1);
  }
  // The error-line prefix of a message: the program path as argv[0].
  static std::string msg(const std::string& tool, const std::string& text) { return bin(tool) + ": " + text; }
  // Makes table T with primary key K and an int32 column V that defaults to 5. A failed assertion
  // returns from this helper and marks the test failed, but does not by itself end the calling
  // test.
  void make_t() {
    Result r = run("regmaketable-api", {"T::col::K::type::char_ptr::qual::pk::col::V::type::int32::def::5"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  vn_test::RunRoot run_root_;
  // home_ holds one file per table, so table T is home_ + "/T" and can be patched directly.
  std::string root_, home_;
};

TEST_F(Commands, TheWholeSequencePrintsThePartsOutput) {
  struct Step {
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The steps share one table and must stay in this order. Row b takes the default 5, a is set to
  // 42, and then "V < 10" matches b alone and makes it 7. The change counter ends at 5: two added
  // rows, two updates and one deletion, with the creation not counted.
  const std::vector<Step> steps = {
      {"regmaketable-api", {"T::col::K::type::char_ptr::qual::pk::col::V::type::int32::def::5"}, 0, "", ""},
      {"regaddrow-api", {"T::K::a::V::1"}, 0, "", ""},
      {"regaddrow-api", {"T::K::b"}, 0, "", ""},
      {"reglisttable-api", {"-s", "T"}, 0, "a::1\nb::5\n", ""},
      {"regsetfield-api", {"-k", "T::K::a::::V::42"}, 0, "", ""},
      {"reglisttable-api", {"-m", "-n", "-s", "T::V > 10"}, 0, "T::K::a::V::42\n", ""},
      {"regsetfield-api", {"-s", "T::V < 10::V::7"}, 0, "", ""},
      {"reglisttable-api", {"-D", "|", "-s", "T::::V"}, 0, "42\n7\n", ""},
      {"regdelrow-api", {"-s", "T::K == \"a\""}, 0, "", ""},
      {"reglisttable-api", {"-s", "T"}, 0, "b::7\n", ""},
      {"reglisttabledef-api", {"T"}, 0,
       "TableName::/T::number_of_columns::2::number_of_rows::1::table_change_counter::5\n"
       "col::K::type::char_ptr::qual::pk::def::\n"
       "col::V::type::int32::qual::st::def::5\n",
       ""},
      {"reglist-api", {"T"}, 0, "/T\n", ""},
      {"regdeltable-api", {"T"}, 0, "", ""},
      {"reglist-api", {"T"}, 0, "A matching table prefix was not found.\n", ""},
      {"regdeltable-api", {"T"}, 5, "",
       "ERROR::T::5::sr_delete_table::200::" + msg("regdeltable-api", "2607-382 The table T does not exist in the System Registry.\n")},
  };
  // Mismatches are expectations, not assertions, so the remaining steps still run and show how far
  // an early difference spreads.
  for (const Step& s : steps) {
    Result r = run(s.tool, s.args);
    EXPECT_EQ(r.status, s.status) << s.tool << " " << s.args.back() << "\n" << r.err;
    EXPECT_EQ(r.out, s.out) << s.tool << " " << s.args.back();
    EXPECT_EQ(r.err, s.err) << s.tool << " " << s.args.back();
  }
}

TEST_F(Commands, FailuresGiveTheirErrorLinesAndExitCodes) {
  make_t();
  ASSERT_EQ(run("regaddrow-api", {"T::K::a::V::1"}).status, 0);
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string err;          // exact, when not empty
    std::string out_starts;   // the usage text's first words, when printed
  };
  // An error line repeats the operand, then gives the exit code, the library function, that
  // function's return code and the message. Here these are 5, sr_add_row and 108. Where the
  // function is empty and the code 0, as for the unknown column Nope, the line names no library
  // call.
  const std::string dup = "ERROR::T::K::a::V::2::5::sr_add_row::108::" + msg("regaddrow-api", "2607-454 Duplicate primary key column value found.\n");
  // A pattern whose program is over the matcher's budget (the C library's regcomp took it).
  std::string big = "(";
  // Ten rounds of ten letters make a group of 100 characters; repeated 1000 times, it stands for
  // 100,000 characters in a pattern that is itself only about a hundred long.
  for (int k = 0; k < 10; ++k) big += "abcdefghij";
  big += "){1000}";
  // Kept in a variable because the error line must repeat the operand exactly.
  const std::string big_sel = "T::K =~ '" + big + "'";
  const std::vector<Case> cases = {
      {"regaddrow-api", {"T::K::a::V::2"}, 5, dup, ""},
      {"regaddrow-api", {"T::Nope::1"}, 5,
       "ERROR::T::Nope::1::5::::0::" + msg("regaddrow-api", "2607-228 Column name Nope was not found in the table.\n"), ""},
      {"regaddrow-api", {"T"}, 5, msg("regaddrow-api", "2607-018 No column data given.\n"), "Usage: To add a new row"},
      {"regaddrow-api", {"T::"}, 0, "", "Usage: To add a new row"},
      {"regaddrow-api", {"T::K::x", "extra"}, 4, msg("regaddrow-api", "2607-003 Not a recognized operand: extra\n"), ""},
      {"regaddrow-api", {"Missing::K::x"}, 5,
       "ERROR::Missing::K::x::5::sr_open_table::200::" + msg("regaddrow-api", "2607-015 Table Missing not found.\n"), ""},
      {"regmaketable-api", {"T::col::K::type::char_ptr::qual::pk"}, 5,
       "ERROR::T::col::K::type::char_ptr::qual::pk::5::sr_create_table::201::" +
           msg("regmaketable-api", "2607-402 Table T could not be made because it already exists in the current System Registry working directory.\n"),
       ""},
      {"regmaketable-api", {"U::col::V::type::int32"}, 5,
       "ERROR::U::col::V::type::int32::5::sr_create_table::107::" + msg("regmaketable-api", "2607-403 No primary key column specified for table U.\n"), ""},
      {"regmaketable-api", {"U::name::V"}, 5, msg("regmaketable-api", "2607-013 A column was specified with an invalid name, type, qualifier, or default value.\n"),
       "Usage: To create table"},
      {"regaddcol-api", {"T::col::W::type::int32::qual::pk"}, 5,
       msg("regaddcol-api", "2607-013 A column was specified with an invalid name, type, qualifier, or default value.\n"), "Usage: To add new columns"},
      {"regaddcol-api", {"T::col::V::type::int32"}, 5,
       "ERROR::T::col::V::type::int32::5::sr_add_columns::106::" + msg("regaddcol-api", "2607-413 Duplicate column name found in column definition data.\n"), ""},
      {"regaddcol-api", {}, 5, "", "Usage: To add new columns"},
      {"regsetfield-api", {"-k", "T::K::V"}, 5, msg("regsetfield-api", "2607-465 Incorrect format for key column definition K::V.\n"),
       "Usage: To update fields"},
      {"regsetfield-api", {"-k", "T::K::a::::V::1", "-s", "T::x::V::1"}, 0, "", "Usage: To update fields"},
      {"regsetfield-api", {"-k", "T::K::a::::V::1", "-k", "T::K::a::::V::1"}, 4,
       msg("regsetfield-api", "2607-355 Invalid command format-too many operands were entered.\n"), "Usage: To update fields"},
      {"regsetfield-api", {"-k", "T::Nope::a::::V::1"}, 5,
       "ERROR::T::Nope::a::::V::1::5::::0::" + msg("regsetfield-api", "2607-228 Column name Nope was not found in the table.\n"), ""},
      {"regsetfield-api", {"-k", "T::K::zz::::V::1"}, 5,
       "ERROR::T::K::zz::::V::1::5::sr_set_fields_by_key::202::" + msg("regsetfield-api", "2607-462 The key value was not found in the table.\n"), ""},
      {"regsetfield-api", {"-s", "T::V == 99::V::1"}, 0, "", ""},
      {"regdelrow-api", {"-s", "T::"}, 5, msg("regdelrow-api", "2607-393 Selection string is required for this command.\n"), "Usage: To remove rows"},
      {"regdelrow-api", {"-s", "T::V == 99"}, 5,
       "ERROR::T::V == 99::5::sr_delete_rows::205::" + msg("regdelrow-api", "2607-392 No rows were found to satisfy the selection criteria.\n"), ""},
      {"reglisttable-api", {"-D", "-m"}, 3, msg("reglisttable-api", "2607-014 Improper usage of command line flag: -D\n"), "Usage: To list table data"},
      {"reglisttable-api", {"-s", "T::::Nope"}, 5,
       "ERROR::T::::Nope::5::sr_select::104::" + msg("reglisttable-api", "2607-362 Invalid column name specified in the column list for table T.\n"), ""},
      {"reglisttable-api", {"-D", "|", "-s", "T::::Nope"}, 5,
       "ERROR|T::::Nope|5|sr_select|104|" + msg("reglisttable-api", "2607-362 Invalid column name specified in the column list for table T.\n"), ""},
      {"reglisttable-api", {"-s", "T", "extra"}, 4, msg("reglisttable-api", "2607-003 Not a recognized operand: extra\n"), ""},
      {"reglisttable-api", {"-s", "T::K =~ \"a++++++++++++++++++++\""}, 0, "", "a::1\n"},
      // A selection the expression library cannot compile: the library set's 2607-322.
      {"reglisttable-api", {"-s", big_sel}, 5,
       "ERROR::" + big_sel + "::5::sr_select::103::" +
           msg("reglisttable-api", "2607-322 The regular expression could not be properly compiled by regcomp.\n"),
       ""},
      {"regdelrow-api", {"-s", "T::K =~ '" + big + "'"}, 5,
       "ERROR::T::K =~ '" + big + "'::5::sr_delete_rows::103::" +
           msg("regdelrow-api", "2607-322 The regular expression could not be properly compiled by regcomp.\n"),
       ""},
      {"reglisttabledef-api", {"T::NoSuchColumn"}, 5,
       "ERROR::T::NoSuchColumn::5::::0::" + msg("reglisttabledef-api", "2607-228 Column name NoSuchColumn was not found in the table.\n"), ""},
      {"reglisttabledef-api", {"T::"}, 5, msg("reglisttabledef-api", "2607-422 Column name is missing on the command line.\n"), "Usage: To list table definition"},
      {"regdeltable-api", {"-x"}, 3, "", "Usage: To remove SR table"},
      {"reglist-api", {}, 5, "", "Usage: To list tables"},
  };
  for (const Case& c : cases) {
    Result r = run(c.tool, c.args);
    // One case passes no arguments, so args[0] may be read only after the empty check.
    std::string what = std::string(c.tool) + (c.args.empty() ? "" : " " + c.args[0]);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << what;
    }
    // Unlike err, an empty out_starts is a demand: stdout must then be empty. Otherwise rfind()
    // from position 0 tests for a prefix, which also serves the case that succeeds and lists the
    // row a::1.
    if (c.out_starts.empty()) {
      EXPECT_EQ(r.out, "") << what;
    } else {
      EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << what << "\n" << r.out;
    }
  }
  // The table is unchanged by all of it.
  EXPECT_EQ(run("reglisttable-api", {"-s", "T"}).out, "a::1\n");
}

TEST_F(Commands, ValuesOfEveryKindRoundTrip) {
  Result r = run("regmaketable-api", {"V::col::K::type::int64::qual::pk::col::S::type::char_ptr::col::B::type::binary_ptr"
                                      "::col::H::type::rsrc_handle_ptr::col::A::type::char_ptr_array::col::D::type::sd_ptr"
                                      "::sd_defn::name::a::type::int32::name::b::type::char_ptr::::def::[7,x]"
                                      "::col::F::type::float32::col::U::type::uint32_array"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run("regaddrow-api", {"V::K::0x10::S::line1\nline2\n::B::0xa0ff::H::1 2 3 4 5 0xffffffff::A::{'a,b',c,}"
                            "::D::[5,'a,b']::F::1.5::U::{}"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Listing shows values in normal form: key 0x10 as 16, the inner newline as a backslash and n
  // with the trailing newline gone, handle parts padded to 4 or 8 hex digits, and 1.5 as 1.500000.
  // The comma at the end of {'a,b',c,} adds no third element, while the quoted one stays inside
  // its element.
  r = run("reglisttable-api", {"-s", "V"});
  EXPECT_EQ(r.out,
            "16::line1\\nline2::0xa0ff::0x0001 0x0002 0x00000003 0x00000004 0x00000005 0xffffffff::{\"a,b\",c}::[5,\"a,b\"]::1.500000::{}\n")
      << r.err;
  // With -p the column line comes without the table header, and with -M the header comes without
  // the columns. The default stays [7,x] although the stored row holds [5,"a,b"].
  r = run("reglisttabledef-api", {"-p", "V::D"});
  EXPECT_EQ(r.out, "col::D::type::sd_ptr::qual::st::def::[7,x]\n");
  r = run("reglisttabledef-api", {"-M", "V"});
  EXPECT_EQ(r.out, "TableName::/V::number_of_columns::8::number_of_rows::1::table_change_counter::1\n");
  struct Bad {
    std::string value;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {"B::0xabc", "2607-358 The binary value \"0xabc\" is not valid."},
      {"A::a,b", "2607-360 The array value \"a,b\" does not have valid syntax."},
      {"D::[5 abc]", "2607-359 The structured data value \"[5 abc]\" does not have valid syntax."},
      {"H::0x10000 0 0 0 0 0", "2607-357 A resource handle must be entered using the following format:\\n\"0x0000 0x0000 "
                               "0x00000000 0x00000000 0x00000000 0x00000000\" \\ninstead of: \\n\"0x10000 0 0 0 0 0\"."},
  };
  // Key 99 is valid and unused, so the refusal can come only from the second value.
  for (const Bad& b : bad) {
    std::string op = "V::K::99::" + b.value;
    r = run("regaddrow-api", {op});
    EXPECT_EQ(r.status, 5) << b.value;
    EXPECT_EQ(r.err, "ERROR::" + op + "::5::::0::" + msg("regaddrow-api", b.text) + "\n") << b.value;
  }
  // Had any refused operand left a partial row, key 99 would appear here beside 16.
  EXPECT_EQ(run("reglisttable-api", {"-s", "V::::K"}).out, "16\n");
}

TEST_F(Commands, RawDumpShowsTheRecordsTheLayerWrote) {
  make_t();
  ASSERT_EQ(run("regaddrow-api", {"T::K::a::V::1"}).status, 0);
  ASSERT_EQ(run("regdelrow-api", {"-s", "T::V == 1"}).status, 0);
  Result r = run("regrawdump", {home_ + "/T"});
  ASSERT_EQ(r.status, 0) << r.out;
  // create (metadata, commit), add (row, commit), delete (delete, commit): the old commits
  // are unused records now.
  EXPECT_NE(r.out.find("metadata record off(0x00000000/0) len("), std::string::npos) << r.out;
  // Two columns, of which one, the text key K, has variable length; V is a fixed int32.
  EXPECT_NE(r.out.find(" end(0) ver(0) cols(2) vcols(1)\n"), std::string::npos);
  EXPECT_NE(r.out.find("row record off("), std::string::npos);
  EXPECT_NE(r.out.find(") rep(0)\n"), std::string::npos);
  EXPECT_NE(r.out.find("delete record off("), std::string::npos);
  EXPECT_NE(r.out.find("commit record off("), std::string::npos);
  // The counter is 2 for one added and one deleted row. In the byte dump below, the same values
  // are the groups 08000000 and 02000000, after the length 0x18 (24) and the record type -1.
  EXPECT_NE(r.out.find("cml(8) tcc(2)\n"), std::string::npos);
  EXPECT_NE(r.out.find("total_metadata_records(1)\ntotal_row_records(1)\ntotal_delete_records(1)\n"
                       "total_unused_records(2)\ntotal_commit_records(1)\n"),
            std::string::npos)
      << r.out;
  // Bytes: the commit record's 24 bytes as six groups of four.
  EXPECT_NE(r.out.find("18000000 00000000 ffffffff 08000000 02000000 00000000 \n\n"), std::string::npos) << r.out;

  Result u = run("regrawdump", {});
  EXPECT_EQ(u.status, 255);
  EXPECT_EQ(u.out, "Usage:   " + bin("regrawdump") + " table_file_name\nExample: " + bin("regrawdump") +
                       " /var/vn/IW/registry/local_tree/ZRQ,Association,Resources\n");
}

// The scan may rewrite a file in one situation, a missing final commit that can be rebuilt. Other
// damage must give an error code and leave the bytes alone, so each run is followed by a
// comparison of the file.
TEST_F(Commands, FileScanChecksAndRepairs) {
  make_t();
  ASSERT_EQ(run("regaddrow-api", {"T::K::a::V::1"}).status, 0);
  const std::string f = home_ + "/T";
  std::vector<uint8_t> good = read_bytes(f);
  // The last change ended with a commit record of 24 bytes, so it starts that far from the end.
  const size_t commit = good.size() - 24;
  // Patches a fresh copy of the good file each time, so damage from one case never carries into
  // the next. Values are stored in host order, the order this machine's programs wrote the file
  // in.
  auto with_u32 = [&](size_t off, uint32_t v) {
    std::vector<uint8_t> b = good;
    vn::store_u32(b.data() + off, v, vn::host_order());
    return b;
  };
  // A commit record cut short: the trailing unused record is turned into it.
  std::vector<uint8_t> no_commit = with_u32(commit + 8, 0);
  write_bytes(f, no_commit);
  // With "check" the scan returns 0 but must not write; the same call without it restores the good
  // file byte for byte.
  EXPECT_EQ(run("reg_filescan", {f, "check"}).status, 0);
  EXPECT_EQ(read_bytes(f), no_commit);
  EXPECT_EQ(run("reg_filescan", {f}).status, 0);
  EXPECT_EQ(read_bytes(f), good);
  EXPECT_EQ(run("reg_filescan", {f}).status, 0);
  EXPECT_EQ(run("reglisttable-api", {"-s", "T"}).out, "a::1\n");

  // The metadata record's length, so a file can end in a row record.
  const uint32_t meta_len = vn::load_u32(good.data(), vn::host_order());
  std::vector<uint8_t> ends_in_row(good.begin(), good.end() - 24);
  std::vector<uint8_t> row_only_meta(good.begin(), good.begin() + meta_len);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int status;
  };
  // An exit status keeps just the low eight bits, so an error number of 297 arrives as 297 - 256 =
  // 41. The layout version patched below is the word at offset 16 of the metadata record.
  const std::vector<Case> cases = {
      {"ends in a row record (297)", ends_in_row, 297 & 0xff},
      {"metadata only (297)", row_only_meta, 297 & 0xff},
      {"layout version 1", with_u32(16, 1), 221},
      {"record type 7", with_u32(meta_len + 8, 7), 242},
      {"record length 0", with_u32(meta_len, 0), 242},
      {"record length past the end", with_u32(meta_len, 0x7fffffff), 242},
  };
  for (const Case& c : cases) {
    write_bytes(f, c.bytes);
    EXPECT_EQ(run("reg_filescan", {f}).status, c.status) << c.what;
    EXPECT_EQ(read_bytes(f), c.bytes) << c.what;
  }
  EXPECT_EQ(run("reg_filescan", {}).status, 128);
  // 137 is a real exit code here: run() would report a kill by signal 9 as 1009.
  EXPECT_EQ(run("reg_filescan", {home_ + "/none"}).status, 137);
  // The damaged file is refused by the commands too.
  write_bytes(f, with_u32(meta_len + 8, 7));
  // A damaged table fails on opening with exit code 1, not the 5 that a missing table gives.
  Result r = run("reglisttable-api", {"-s", "T"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ERROR::T::1::sr_open_table::14::", 0), 0u) << r.err;
  r = run("regrawdump", {f});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("encountered invalid record type: 7\nquitting....\n"), std::string::npos) << r.out;
}

TEST_F(Commands, DumpVersionCheckAndBuildLevel) {
  make_t();
  ASSERT_EQ(run("regaddrow-api", {"T::K::a::V::1"}).status, 0);
  Result r = run("regdump", {home_, "/T"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("row 0: K=\"a\" V=1"), std::string::npos) << r.out;
  r = run("regdump", {home_, "/T", "test"});
  EXPECT_EQ(r.status, 0);
  // With "test" a sound table is reported by status alone and nothing is printed.
  EXPECT_EQ(r.out, "");
  r = run("regdump", {home_, "T"});  // "/Mount" joined without a separator: /MountT
  EXPECT_EQ(r.status, 5);            // no mount point covers it
  EXPECT_EQ(r.out.rfind("ERROR function(sr_open_table) rc(5) message:\n", 0), 0u) << r.out;
  write_bytes(home_ + "/E", {});
  r = run("regdump", {home_, "/E", "test"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "TABLE IS CORRUPT\n");
  EXPECT_EQ(run("regdump", {}).status, 255);

  // A version list: one table entry for /Server/T (counter 1) and a skipped entry.
  fs::create_directories(root_ + "/vc");
  // The tree moves away from home_, so the commands from here on are given paths under root_/vc
  // instead.
  fs::rename(home_, root_ + "/vc/local_tree");
  // Builds a list in host order: a 16-byte header with the count 2, two 16-byte entries, then the
  // name. The second entry's 48 is where the name starts: 16 + 2 * 16. The first entry has kind 1
  // and is passed over; kind 2 names a table and the version wanted of it.
  auto list = [&](uint64_t version) {
    vn::Writer w(vn::host_order());
    w.zeros(8).u32(2).u32(0);
    w.u16(1).u16(0).u64(0).u32(0);
    w.u16(2).u16(48).u64(version).u32(0);
    w.cstr("/Server/T");
    write_bytes(root_ + "/vc/list", w.data());
  };
  // T's counter is 1 after its single added row. A listed version of 1 or 0 is therefore satisfied
  // and gives status 0.
  list(1);
  r = run("regvercheck", {root_ + "/vc", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "TCC for /Server/T is 0x0000000000000001, version is 0x0000000000000001\n");
  list(0);
  EXPECT_EQ(run("regvercheck", {root_ + "/vc", "list"}).status, 0);
  // Version 7 is ahead of the counter 1, so the status is 1 and the table's name follows on a line
  // of its own.
  list(7);
  r = run("regvercheck", {root_ + "/vc", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "TCC for /Server/T is 0x0000000000000001, version is 0x0000000000000007\nT\n");
  // Three bytes cannot hold even the 16-byte header.
  write_bytes(root_ + "/vc/list", {1, 2, 3});
  EXPECT_EQ(run("regvercheck", {root_ + "/vc", "list"}).status, 2);
  r = run("regvercheck", {root_ + "/vc"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Insufficient command arguments\n");

  r = run("reg_buildlevel", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
}

// Old layout 1: each file starts with a 16-byte prefix.
class OldRegistry {
 public:
  // Layout 2 keeps two copies of each file; ".key" picks ".1" here, and ".0" holds junk.
  explicit OldRegistry(std::string dir, int layout = 1) : dir_(std::move(dir)), layout_(layout) {
    // Both directories must exist before table() is called, because write_bytes() does not create
    // them. Nothing else may lie beside them, since regconvert takes a directory holding more than
    // these two as already current.
    fs::create_directories(dir_ + "/Metadata");
    fs::create_directories(dir_ + "/Data");
  }
  using Col = oldreg::Col;
  // Writes one old table. rows hold, per column, either a fixed value or a text.
  void table(const std::string& base, const std::vector<Col>& cols, uint32_t key,
             const std::vector<std::vector<std::string>>& rows, uint64_t tcc) {
    oldreg::Table t = oldreg::old_table(cols, key, rows, tcc);
    if (layout_ == 2) write_bytes(dir_ + "/" + base + ".key", {1});
    put(base + ".state", t.state);
    put(base + ".columns", t.columns);
    put(base + ".rows", t.rows);
    put(base + ".variable", t.var);
  }

 private:
  void put(const std::string& rel, const vn::Writer& w) {
    if (layout_ == 2) {
      write_bytes(dir_ + "/" + rel + ".1", w.data());
      // Three junk bytes make a converter that picks the wrong copy fail instead of passing by
      // chance.
      write_bytes(dir_ + "/" + rel + ".0", std::vector<uint8_t>(3, 0xee));
      return;
    }
    vn::Writer b(vn::host_order());
    // Layout 1 puts 16 bytes before the data, so an offset into the contents is 16 higher in the
    // file.
    b.zeros(16).bytes(w.data().data(), w.size());
    write_bytes(dir_ + "/" + rel, b.data());
  }
  std::string dir_;
  int layout_;
};

// Takes the private home and helpers from Commands and adds the old layout number as the
// parameter, so one test body covers both layouts.
class Convert : public Commands, public ::testing::WithParamInterface<int> {};

TEST_P(Convert, ConvertsTheOldLayout) {
  // Converting straight into home_ lets the registry commands list the result without further
  // setup.
  std::string old_dir = root_ + "/old", new_dir = home_;
  fs::create_directories(new_dir);
  OldRegistry old(old_dir, GetParam());
  // Table of tables: col0 unused, col1 path, col2 exists, col3 unused, col4 base name.
  old.table("Metadata/TopologyTable",
            {{"x", 2, 1}, {"Path", 8, 1}, {"Exists", 2, 1}, {"y", 2, 1}, {"Base", 8, 1}}, 1,
            {{"0", "/ZRQ/Cls", "1", "0", "t1"}, {"0", "/Gone", "0", "0", "t2"}}, 1);
  // Key column 3 of 4: the new order is 3, 1, 2; old qualifier 1 becomes st.
  old.table("Data/t1", {{"x", 2, 1}, {"A", 2, 1}, {"B", 8, 2}, {"Key", 8, 3}}, 3,
            {{"0", "11", "bee", "k1"}, {"0", "12", "cee", "k2"}}, 77);
  // With "check", status 0 means there is something to convert; the same call gives 2 further
  // down, once the directory counts as current.
  EXPECT_EQ(run("regconvert", {old_dir, new_dir, "check"}).status, 0);
  // A stale longer file of the same name is replaced whole.
  write_bytes(new_dir + "/ZRQ,Cls", std::vector<uint8_t>(5000, 0xee));
  Result r = run("regconvert", {old_dir, new_dir});
  ASSERT_EQ(r.status, 0) << r.out;
  // /Gone has Exists 0 and its base t2 was never written, so the converter has to pass over the
  // entry without needing its files.
  EXPECT_FALSE(fs::exists(new_dir + "/Gone"));
  EXPECT_EQ(run("reg_filescan", {new_dir + "/ZRQ,Cls"}).status, 0);
  r = run("reglisttabledef-api", {"ZRQ/Cls"});
  // Column x is dropped and the counter 77 is carried over. Old types 2 and 8 come out as int32
  // and char_ptr, and old qualifiers 1, 2 and 3 as st, system and pk. The path /ZRQ/Cls becomes
  // the file name "ZRQ,Cls".
  EXPECT_EQ(r.out,
            "TableName::/ZRQ/Cls::number_of_columns::3::number_of_rows::2::table_change_counter::77\n"
            "col::Key::type::char_ptr::qual::pk::def::\n"
            "col::A::type::int32::qual::st::def::0\n"
            "col::B::type::char_ptr::qual::system::def::\n")
      << r.err;
  EXPECT_EQ(run("reglisttable-api", {"-s", "ZRQ/Cls"}).out, "k1::11::bee\nk2::12::cee\n");
  // Already current (it holds more than Data and Metadata): nothing to do.
  write_bytes(old_dir + "/extra", {1});
  EXPECT_EQ(run("regconvert", {old_dir, new_dir, "check"}).status, 2);
  EXPECT_EQ(run("regconvert", {old_dir, new_dir}).status, 0);
  EXPECT_EQ(run("regconvert", {old_dir}).status, 1);
}
INSTANTIATE_TEST_SUITE_P(Layouts, Convert, ::testing::Values(1, 2));

TEST_F(Commands, ConvertRefusesDamagedOldFiles) {
  std::string old_dir = root_ + "/old";
  // Has to exist for the emptiness check below, as fs::is_empty() throws on a missing path.
  fs::create_directories(home_);
  OldRegistry old(old_dir);
  old.table("Metadata/TopologyTable", {{"x", 2, 1}, {"Path", 8, 1}, {"Exists", 2, 1}, {"y", 2, 1}, {"Base", 8, 1}}, 1,
            {{"0", "/../../escape", "1", "0", "t1"}}, 1);
  // The data files are in order, so the table's path is the one reason for the refusal.
  old.table("Data/t1", {{"x", 2, 1}, {"Key", 8, 3}}, 1, {{"0", "k"}}, 1);
  // "/../../escape" would name "..,..,escape": refused, nothing written.
  Result r = run("regconvert", {old_dir, home_});
  EXPECT_EQ(r.status, 255);
  // The line number in the message tells the two refusals apart: 184 for the path here, 855 for
  // the row offset below.
  EXPECT_EQ(r.out, "regconvert: unexpected error at line(184), errno(22)\n");
  EXPECT_TRUE(fs::is_empty(home_));
  // Replaces the bad path with a plain one, so that the next run gets as far as the data files.
  old.table("Metadata/TopologyTable", {{"x", 2, 1}, {"Path", 8, 1}, {"Exists", 2, 1}, {"y", 2, 1}, {"Base", 8, 1}}, 1,
            {{"0", "/ok", "1", "0", "t1"}}, 1);
  // A row offset past the end of ".variable".
  std::vector<uint8_t> rows = read_bytes(old_dir + "/Data/t1.rows");
  // 16 skips the layout 1 prefix, and 8 more bytes lead to the text offset inside the first row.
  vn::store_u32(rows.data() + 16 + 8, 0x7fffffff, vn::host_order());
  write_bytes(old_dir + "/Data/t1.rows", rows);
  r = run("regconvert", {old_dir, home_});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "regconvert: unexpected error at line(855), errno(22)\n");
}

// The raw tools read in this machine's order: a file written in the other order is refused
// cleanly, never walked with swapped lengths.
TEST_F(Commands, RawToolsRefuseAFileInTheOtherOrder) {
  vn::Order other = vn::host_order() == vn::Order::big ? vn::Order::little : vn::Order::big;
  vn::Writer w(other);
  // Seven 4-byte fields make the 28-byte metadata record, with type 1 and a fourth field that is 1
  // for big-endian writers. The commit on the next line has 24 bytes, type -1 and counter 1. Read
  // in the wrong order, the length 28 becomes 0x1c000000, far past the end of this 52-byte file.
  w.u32(28).u32(0).i32(1).u32(other == vn::Order::big ? 1 : 0).u32(0).u32(0).u32(0);
  w.u32(24).u32(0).i32(-1).u32(8).u64(1);
  fs::create_directories(home_);
  write_bytes(home_ + "/B", w.data());
  Result r = run("regrawdump", {home_ + "/B"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("record length not valid"), std::string::npos) << r.out;
  // The same status as for the impossible record lengths in the scan test, since a swapped length
  // is caught by its size.
  EXPECT_EQ(run("reg_filescan", {home_ + "/B"}).status, 242);
  // The library reads the writer's order.
  r = run("reglisttabledef-api", {"B"});
  // Counter 1 comes from the commit record, so the library has read both records in the foreign
  // order.
  EXPECT_EQ(r.out, "TableName::/B::number_of_columns::0::number_of_rows::0::table_change_counter::1\n") << r.err;
}

}  // namespace
