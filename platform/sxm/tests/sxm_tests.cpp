// libsxm wire formats, the subsystem table and the master's peer check.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "vn/bytes.h"
#include "vn/sxm.h"
#include "vn/sxm_proto.h"
#include "vn/sxm_table.h"
#include "vn_test_root.h"

namespace {

using namespace vn::sxm;

// The span only borrows the string's storage. Passing a temporary, as in bytes(b.substr(0, 37)),
// works because the temporary lives until the whole call expression ends; keeping the span in a
// variable would leave it dangling.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SxmProto, FramesRoundTripAndRejectDamage) {
  Frame f;
  f.op = Op::start;
  f.name = "vnkvq";
  f.pid = 42;
  f.kind = SXM_RESTART_NEVER;
  f.env = "A=1 B=\"two words\"";
  f.args = "-m x";
  auto b = encode_frame(f);
  std::string err;
  auto g = decode_frame(b, err);
  ASSERT_TRUE(g) << err;
  EXPECT_EQ(g->op, Op::start);
  EXPECT_EQ(g->name, "vnkvq");
  EXPECT_EQ(g->pid, 42);
  EXPECT_EQ(g->env, f.env);
  EXPECT_EQ(g->args, f.args);

  // Every truncation and a trailing byte are refused.
  for (size_t n = 0; n < b.size(); ++n)
    EXPECT_FALSE(decode_frame({b.data(), n}, err)) << n;
  auto longer = b;
  longer.push_back(0);
  EXPECT_FALSE(decode_frame(longer, err));
  // Overwriting one byte keeps the frame's length right, so this refusal has to come from the
  // content and not from the size checks above.
  auto badop = b;
  badop[7] = 9;
  EXPECT_FALSE(decode_frame(badop, err));
  // encode_frame does not stop on the 30-character name; it is decode_frame that turns the result
  // down.
  f.name = std::string(30, 'n');
  EXPECT_FALSE(decode_frame(encode_frame(f), err));
}

TEST(SxmProto, HeaderNamesTheReplySocket) {
  uint8_t h[SXM_HDR_LEN];
  ASSERT_TRUE(encode_header({7, 99, "/tmp/r/var/vn/sxm/reply.sock"}, h));
  auto d = decode_header({h, SXM_HDR_LEN});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->request_id, 7u);
  EXPECT_EQ(d->reply_path, "/tmp/r/var/vn/sxm/reply.sock");
  // The same pointer comes back, so the header is expected at the very start of the buffer a
  // subsystem hands in. A buffer that does not begin with one gives nullptr, as the changed magic
  // shows below.
  EXPECT_EQ(sxmrrqs(h), h);
  // Both ends of the path length are refused: 101 characters and none. The damaged copies below
  // are taken from h after these two failures, so each isolates a single fault only as long as a
  // failing encode_header leaves h as it was.
  EXPECT_FALSE(encode_header({1, 1, std::string(101, 'p')}, h));
  EXPECT_FALSE(encode_header({1, 1, ""}, h));

  uint8_t bad[SXM_HDR_LEN];
  // Each case starts from a fresh copy, otherwise the damage of the previous one would hide what
  // the next one checks.
  std::memcpy(bad, h, sizeof bad);
  bad[0] ^= 1;  // magic
  EXPECT_EQ(sxmrrqs(bad), nullptr);
  std::memcpy(bad, h, sizeof bad);
  vn::store_u16(bad + 6, 200, vn::host_order());  // path longer than the field
  EXPECT_FALSE(decode_header({bad, SXM_HDR_LEN}));
  std::memcpy(bad, h, sizeof bad);
  // The path begins at byte 16, so this replaces its leading slash.
  bad[16] = 'x';  // relative path
  EXPECT_FALSE(decode_header({bad, SXM_HDR_LEN}));
  EXPECT_EQ(sxmsrpy(bad, "x", 1, SXM_END), SXM_EBADMSG);
  // From here the header is the good one. First the continuation value is unknown, then the record
  // is one byte over the maximum, and both give the same code as a damaged header.
  EXPECT_EQ(sxmsrpy(h, "x", 1, 7), SXM_EBADMSG);
  EXPECT_EQ(sxmsrpy(h, "x", SXM_STAT_RECORD_MAX + 1, SXM_END), SXM_EBADMSG);
}

TEST(SxmProto, ReplyDatagrams) {
  ReplyDgram r{5, SXM_STATCONTINUED, std::string(218, 'r')};
  auto b = encode_reply(r);
  auto d = decode_reply(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->request_id, 5u);
  EXPECT_EQ(d->cont, SXM_STATCONTINUED);
  EXPECT_EQ(d->record, r.record);
  b.pop_back();  // length no longer matches
  EXPECT_FALSE(decode_reply(b));
  // encode_reply writes the continuation value without checking it, so the receiving side has to
  // refuse values it does not know.
  r.cont = 3;
  EXPECT_FALSE(decode_reply(encode_reply(r)));
}

TEST(SxmProto, SubsystemRequestAndRecords) {
  // The negative parm1 checks that the 16-bit fields come back signed.
  SubsysRequest q{17, 262, -1, 2, "vnkvq", "ip"};
  std::string b = encode_subsys_request(q);
  EXPECT_EQ(b.size(), 38u + 3u);  // text and its zero
  std::string err;
  auto d = decode_subsys_request(bytes(b), err);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->action, 262);
  EXPECT_EQ(d->parm1, -1);
  EXPECT_EQ(d->name, "vnkvq");
  EXPECT_EQ(d->text, "ip");
  // 37 bytes is one short of the fixed part, so there is nothing complete to read. The next line
  // goes to the other end with 38 + 1963 = 2001 bytes.
  EXPECT_FALSE(decode_subsys_request(bytes(b.substr(0, 37)), err));
  EXPECT_FALSE(decode_subsys_request(bytes(std::string(38 + 1963, 'a')), err));

  std::string rec = make_reply_record(-9087, 17, "testd", "why");
  ASSERT_EQ(rec.size(), static_cast<size_t>(SXM_REPLY_LEN));
  ReplyView v = read_reply_record(rec);
  EXPECT_EQ(v.rc, -9087);
  EXPECT_EQ(v.objtype, 17);
  EXPECT_EQ(v.objname, "testd");
  EXPECT_EQ(v.msg, "why");
  EXPECT_EQ(v.objtext, "");
  ReplyView t = read_reply_record(make_reply_record(-1, 17, "vncas", "", std::string(70, 'o')));
  EXPECT_EQ(t.objtext, std::string(64, 'o'));  // the 65-byte field keeps its zero
  EXPECT_EQ(t.objname, "vncas");
  // With an empty message the object text stands alone, with no separator, and the object name is
  // not part of the result. When both texts are present, each loses its final newline and one
  // newline joins them.
  EXPECT_EQ(reply_text(t), std::string(64, 'o'));
  EXPECT_EQ(reply_text({0, 17, "said\n", "", "and more\n"}), "said\nand more");
  // The return code occupies bytes 118 and 119, so 120 bytes are just enough to hold it while
  // every field after it is cut off.
  EXPECT_EQ(read_reply_record(rec.substr(0, 120)).rc, -9087);  // short records: what fits

  // Overlong text and labels are shortened, not refused. The fields are 65 and 30 bytes wide and
  // keep a closing zero, which leaves 64 and 29 characters.
  std::string e = make_status_entry(17, 1, std::string(80, 't'), std::string(40, 'l'));
  StatusEntry s = read_status_entry(bytes(e));
  EXPECT_EQ(s.text.size(), 64u);
  EXPECT_EQ(s.label.size(), 29u);
}

// Record layouts, pinned byte by byte.
TEST(SxmProto, RecordOffsets) {
  // The offsets follow from the field widths: object text at 122 takes 65 bytes, so the name
  // starts at 187; the name takes 30, so the message starts at 217. The std::string reads below
  // rely on each field ending in a zero.
  std::string rec = make_reply_record(-9087, 17, "vnkvq", "text");
  const auto* p = reinterpret_cast<const uint8_t*>(rec.data());
  EXPECT_EQ(static_cast<int16_t>(vn::load_u16(p + 118, vn::host_order())), -9087);
  EXPECT_EQ(vn::load_u16(p + 120, vn::host_order()), 17);
  EXPECT_EQ(std::string(rec.data() + 187), "vnkvq");
  EXPECT_EQ(std::string(rec.data() + 217), "text");
  EXPECT_EQ(std::string(rec.data() + 122), "");  // object text left empty

  std::string e = make_status_entry(17, 3, "t", "l");
  EXPECT_EQ(e.size(), 100u);
  EXPECT_EQ(vn::load_u16(reinterpret_cast<const uint8_t*>(e.data()) + 2, vn::host_order()), 3);
  EXPECT_EQ(e[4], 't');
  // The text starts at 4 and is 65 bytes wide, which puts the label at 69. Its 30 bytes end at 99,
  // one byte before the end of the entry.
  EXPECT_EQ(e[69], 'l');

  std::string q = encode_subsys_request({17, 261, 4, 5, "n", ""});
  ASSERT_EQ(q.size(), 38u);  // no text: no terminator either
  const auto* r = reinterpret_cast<const uint8_t*>(q.data());
  EXPECT_EQ(vn::load_u16(r + 2, vn::host_order()), 261);
  EXPECT_EQ(vn::load_u16(r + 6, vn::host_order()), 5);
  EXPECT_EQ(q[8], 'n');
}

// Callers find the process id as the second word, else the third, of the status text.
TEST(SxmProto, StatusTextCarriesThePid) {
  auto pid_of = [](const std::string& text) {
    std::vector<std::string> w;
    split_words(text, w);
    // The first word is skipped because it is the group, or "-" when there is none. The empty
    // check matters: find_first_not_of also returns npos for an empty word, and std::stoi would
    // then throw.
    for (size_t i = 1; i < w.size() && i < 3; ++i)
      if (!w[i].empty() && w[i].find_first_not_of("0123456789") == std::string::npos)
        return std::stoi(w[i]);
    return 0;
  };
  // The "-" stands in for an empty group and keeps the pid in second place. A pid of 0 is left out
  // altogether, so callers looking for a number find none.
  EXPECT_EQ(status_text("", 1234, SXM_ST_ACTIVE), "- 1234 active");
  EXPECT_EQ(pid_of(status_text("", 1234, SXM_ST_ACTIVE)), 1234);
  EXPECT_EQ(pid_of(status_text("vorn_rm", 77, SXM_ST_STOPPING)), 77);
  EXPECT_EQ(status_text("", 0, SXM_ST_INOPERATIVE), "- inoperative");
  EXPECT_EQ(pid_of(status_text("", 0, SXM_ST_INOPERATIVE)), 0);
  EXPECT_STREQ(state_word(SXM_ST_FAILED), "failed");
}

// Status records as a controlling program takes them: names without blanks, the pid only for
// the states that have one and only where the text gives a number in its place.
TEST(SxmProto, StatusRecordsGiveNamesStatesAndPids) {
  // When taken is false the record must yield no entry, and name and pid are not compared. In "-
  // 12x 13" the second word is passed over because a letter follows its digits, so the third gives
  // 13. The ten-digit 1234567890 would fit an int32_t and still has to come out as 0. A label is
  // cut at its first blank after leading ones are skipped.
  struct {
    const char* what;
    int16_t type, status;
    std::string text, label;
    bool taken;
    std::string name;
    int32_t pid;
  } rows[] = {
      {"active, pid second", SXM_OBJ_SUBSYS, 1, "- 4242 active", "vngpvs", true, "vngpvs", 4242},
      {"stopping, pid third", SXM_OBJ_SUBSYS, 3, "vorn_rm x 77 stopping", "  ZRQ.MachRM  x", true, "ZRQ.MachRM", 77},
      {"inactive: no pid", SXM_OBJ_SUBSYS, 2, "- 4242 inoperative", "kvqd", true, "kvqd", 0},
      {"starting (6) has one", SXM_OBJ_SUBSYS, 6, "- 9 starting", "kvqd", true, "kvqd", 9},
      {"no number in place", SXM_OBJ_SUBSYS, 3, "- stopping now", "kvqd", true, "kvqd", 0},
      {"a number not ending in a blank", SXM_OBJ_SUBSYS, 3, "- 12x 13", "kvqd", true, "kvqd", 13},
      {"ten digits", SXM_OBJ_SUBSYS, 1, "- 1234567890 active", "kvqd", true, "kvqd", 0},
      {"the heading", 0, 0, "Group PID Status", "Subsystem", false, "", 0},
      {"a label filling its field", SXM_OBJ_SUBSYS, 1, "- 5 active", std::string(30, 'v'), false, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The header is left all zero, so read_status_record has to step over it without validating
    // it.
    std::string rec(SXM_HDR_LEN, '\0');
    // The label is passed empty here and copied in raw afterwards, because make_status_entry would
    // shorten a 30-character label and close it with a zero, and the last row needs one without.
    rec += make_status_entry(r.type, r.status, r.text, "");
    // The label's bytes as given, whatever their length.
    std::memcpy(&rec[SXM_HDR_LEN + SXM_STE_LABEL], r.label.data(), std::min<size_t>(r.label.size(), SXM_STE_LABEL_LEN));
    // The 99 leftover bytes must be ignored. Reading them as an entry would make the count 2, or
    // run past the end of the record.
    rec += std::string(SXM_STAT_ENTRY_LEN - 1, 'z');  // a tail shorter than an entry
    auto got = read_status_record({reinterpret_cast<const uint8_t*>(rec.data()), rec.size()});
    ASSERT_EQ(got.size(), r.taken ? 1u : 0u);
    if (!r.taken) continue;
    EXPECT_EQ(got[0].name, r.name);
    EXPECT_EQ(got[0].status, r.status);
    EXPECT_EQ(got[0].pid, r.pid);
  }
  EXPECT_TRUE(read_status_record({}).empty());
}

TEST(SxmProto, SplitWords) {
  struct Case {
    const char* in;
    bool ok;
    std::vector<std::string> out;
  } cases[] = {
      {"", true, {}},
      {"  -m  /x  ", true, {"-m", "/x"}},
      {"-M \"\"", true, {"-M", ""}},
      {"A=\"two words\" B=1", true, {"A=two words", "B=1"}},
      {"a\\ b c", true, {"a b", "c"}},
      {"\"open", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    EXPECT_EQ(split_words(c.in, out), c.ok) << c.in;
    // After a failure the contents of out are not checked, so callers should not rely on them.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
  std::vector<std::string> out;
  // The third argument caps the number of words; going over it is a failure, not a silent cut to
  // the first two.
  EXPECT_FALSE(split_words("a b c", out, 2));
}

TEST(SxmProto, PeerCheck) {
  // The subsystem flag widens access for status alone: uid 1000 under owner 0 may then ask for
  // status, while a request with the same flag is still turned down.
  struct Case {
    unsigned uid, owner;
    Op op;
    bool subsystem, allowed;
  } cases[] = {
      {0, 0, Op::stop, false, true},         // root
      {1000, 1000, Op::add, false, true},    // owner of the run root
      {1000, 0, Op::stop, false, false},     // anyone else: nothing
      {1000, 0, Op::status, false, false},
      {1000, 0, Op::status, true, true},     // a running subsystem asks for its own status
      {1000, 0, Op::request, true, false},
      {65534, 1000, Op::remove, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(peer_allowed(c.uid, c.owner, c.op, c.subsystem), c.allowed)
        << c.uid << " " << static_cast<int>(c.op);
}

TEST(SxmTable, DefinitionsRoundTrip) {
  Def d;
  d.name = "vn.test_1";
  // The blank here, and the quotes and percent sign in args, must be escaped by format_def, since
  // blanks separate the fields of a line and % introduces an escape.
  d.path = "/usr/sbin/vorn/bin/x y";
  d.args = "-a \"b c\" 100%";
  d.env = "K=v=w";
  d.user = "nobody";
  d.group = "vorn_rm";
  d.comm = Comm::msgq;
  // The value is above INT_MAX, so the key is negative as an int and its sign has to survive being
  // written as text.
  d.msgkey = static_cast<int>(0x8a00f00du);
  d.mtype = 3;
  d.restart = true;
  d.wait = 0;
  std::string line = format_def(d);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  std::string err;
  auto e = parse_def(line, err);
  ASSERT_TRUE(e) << err;
  EXPECT_EQ(e->path, d.path);
  EXPECT_EQ(e->args, d.args);
  EXPECT_EQ(e->env, d.env);
  EXPECT_EQ(e->msgkey, d.msgkey);
  EXPECT_EQ(e->comm, Comm::msgq);
  EXPECT_TRUE(e->restart);
  // Writing the parsed definition again and comparing lines also covers what is not compared one
  // by one above, such as user, group, mtype and wait.
  EXPECT_EQ(format_def(*e), line);

  std::vector<Def> defs;
  Def two;
  two.name = "b";
  two.path = "/b";
  // Comment and blank lines are skipped, and the second definition shows that a name and a path
  // alone, with defaults for the rest, can be read back.
  ASSERT_TRUE(parse_table("# c\n\n" + line + "\n" + format_def(two) + "\n", defs, err)) << err;
  EXPECT_EQ(defs.size(), 2u);
}

TEST(SxmTable, MalformedDefinitionsSayWhy) {
  struct Case {
    const char* line;
    const char* why;  // part of the message
  } cases[] = {
      {"path=/x", "needs a name"},
      {"name=a", "needs a name and a path"},
      {"name=a path=rel", "absolute"},
      {"name=a/b path=/x", "name must be"},
      {"name=a path=/x comm=pipe", "comm"},
      {"name=a path=/x nsig=31", "nsig"},
      {"name=a path=/x comm=msgq", "key other than 0"},
      {"name=a path=/x name=b", "given twice"},
      {"name=a path=/x colour=red", "unknown field"},
      {"name=a path=/x%2", "escape"},
      {"name=a path=/x%00", "escape"},
      {"name=a path=/x args=%22open", "arguments malformed"},
      {"name=a path=/x env=NOEQUALS", "not NAME=value"},
      {"name=a path=/x user=a%20b", "user"},
      {"name=a path=/x wait=99999", "wait"},
      {"name=a path=/x restart=maybe", "restart"},
      {"justaword", "no '='"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(parse_def(c.line, err)) << c.line;
    EXPECT_NE(err.find(c.why), std::string::npos) << c.line << ": " << err;
  }
  std::vector<Def> defs;
  std::string err;
  // A raw zero byte could not be written back (found by the table fuzz target).
  static const char raw[] = "name=a path=/x args=a\0b";
  // The explicit length keeps the embedded zero in the string. Built from the bare pointer, it
  // would end at "args=a" and the case would test nothing.
  EXPECT_FALSE(parse_def(std::string(raw, sizeof raw - 1), err));
  EXPECT_FALSE(parse_table("name=a path=/a\nname=a path=/b\n", defs, err));
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
  EXPECT_FALSE(parse_def(std::string(kMaxLine + 1, 'a'), err));
}

// The record of running processes that a later master reads: it survives a round trip, and
// a damaged one is refused whole, naming the line.
TEST(SxmTable, RunningProcesses) {
  // The first start value does not fit in 32 bits, and the second entry takes the low end: pid 2,
  // start 0, and empty environment and arguments that must come back empty.
  std::vector<Running> procs = {
      {"kvqd", 4242, 123456789012ull, "/usr/sbin/vorn/kvqd", "A=1 B=\"x y\"", "-m \"a b\"", true, false},
      {"q.d-1", 2, 0, "/opt/x y/prog", "", "", false, true},
  };
  std::vector<Running> back;
  std::string err;
  ASSERT_TRUE(parse_running(format_running(procs), back, err)) << err;
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].name, procs[i].name);
    EXPECT_EQ(back[i].pid, procs[i].pid);
    EXPECT_EQ(back[i].start, procs[i].start);
    EXPECT_EQ(back[i].exe, procs[i].exe);
    EXPECT_EQ(back[i].run_env, procs[i].run_env);
    EXPECT_EQ(back[i].run_args, procs[i].run_args);
    EXPECT_EQ(back[i].norestart, procs[i].norestart);
    EXPECT_EQ(back[i].queue_made, procs[i].queue_made);
  }
  // Pid 1 is refused along with negative ones, while 2 was accepted above. The twenty-digit start
  // is larger than 2^64 - 1, so it has to be reported and not wrapped.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"name=a pid=10 start=5", "exe missing"},
      {"name=a/b pid=10 start=5 exe=/x", "name"},
      {"name=a pid=1 start=5 exe=/x", "pid"},
      {"name=a pid=-4 start=5 exe=/x", "pid"},
      {"name=a pid=10 start=-5 exe=/x", "start"},
      {"name=a pid=10 start=99999999999999999999 exe=/x", "start"},
      {"name=a pid=10 start=5 exe=rel", "exe"},
      {"name=a pid=10 start=5 exe=/x args=%22open", "malformed"},
      {"name=a pid=10 start=5 exe=/x norestart=maybe", "norestart"},
      {"name=a pid=10 start=5 exe=/x queue=stolen", "queue"},
      {"name=a pid=10 start=5 exe=/x colour=red", "unknown field"},
      {"name=a pid=10 start=5 exe=/x\nname=a pid=11 start=6 exe=/y", "line 2: subsystem a recorded twice"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_running(c.text, back, err)) << c.text;
    EXPECT_NE(err.find(c.why), std::string::npos) << c.text << ": " << err;
  }
}

TEST(SxmTable, SignalNames) {
  EXPECT_EQ(signal_from_name("TERM"), SIGTERM);
  EXPECT_EQ(signal_from_name("SIGUSR1"), SIGUSR1);
  EXPECT_EQ(signal_from_name("12"), 12);
  // 0 means "no such signal". The number 31 gets it as an unknown name does, in step with nsig=31
  // being refused in a definition.
  EXPECT_EQ(signal_from_name("31"), 0);
  EXPECT_EQ(signal_from_name("BOGUS"), 0);
}

TEST(SxmClient, RefusesWithoutMasterAndForOtherHosts) {
  vn_test::RunRoot root("vn-sxmc-");
  ASSERT_FALSE(root.path().empty());
  char buf[400];
  short len = sizeof buf;
  int cont = SXM_NEWREQUEST;
  EXPECT_EQ(sxmstat("", "x", 0, &len, buf, &cont), SXM_ENOMASTER);
  // No master answers here either, yet the code differs from the call before, so the host is
  // judged before the master is looked for. The same holds for the 100-byte buffer below.
  EXPECT_EQ(sxmstat("elsewhere.example", "x", 0, &len, buf, &cont), SXM_EHOST);
  len = 100;
  EXPECT_EQ(sxmstat("", "x", 0, &len, buf, &cont), SXM_EBUFSIZE);
  EXPECT_EQ(sxmstrt("", "x", "", "", 0, 0), SXM_ENOMASTER);
  // A null host is treated like the empty one: the call gets as far as looking for the master.
  EXPECT_EQ(sxmstop(nullptr, "x", 0, SXM_STOP_NORMAL, nullptr, nullptr, 0), SXM_ENOMASTER);
  sxm_rqhandle_t h{};
  std::string req = encode_subsys_request({17, 5, 0, 0, "x", ""});
  short rl = sizeof buf;
  // cont is passed by pointer to the calls above, so it is set again to mark this as a new
  // request.
  cont = SXM_NEWREQUEST;
  EXPECT_EQ(sxmsrqt_r("", "x", 0, static_cast<short>(req.size()), req.data(), &rl, buf, 0, &cont, &h),
            SXM_ENOMASTER);
  // A failed call also ends the sequence, so a caller looping until SXM_END does not keep asking.
  EXPECT_EQ(cont, SXM_END);
  EXPECT_STREQ(sxm_strerror(SXM_ENOTSUPP), "the request is not served by this subsystem");
}

}  // namespace
