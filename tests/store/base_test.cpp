// The article store on real files: both stores, the message-ID records,
// the data-file format and numbering, and a store killed mid-stream.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "store_fixture.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

class Store : public brisel_test::StoreTest {};

int kill_step = 0;

std::string Body(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string b = "..leading dot line\r\n" + std::string(3000, 'L') + "\r\n";
  while (b.size() < size) b += static_cast<char>(rng());  // every byte value, NULs and bare CRs too
  return b;
}

TEST_F(Store, RoundTripsInBothStores) {
  AddGroup("alt.files");
  AddGroup("alt.data", true);
  int k = 0;
  for (const char* group : {"alt.files", "alt.data"}) {
    for (size_t size : {size_t{2048}, size_t{5} << 20}) {
      SCOPED_TRACE(std::string(group) + " " + std::to_string(size));
      std::string id = "<rt" + std::to_string(++k) + "@x>";
      std::string body = Body(size, static_cast<unsigned>(k));
      std::string src = Article(id, body);
      std::string text = Slurp(src);
      ASSERT_EQ(XmanAddArticle(group, src, id), 0);
      EXPECT_FALSE(FileExists(src));
      EXPECT_EQ(Fetch(id, group), text);
      long nr = GetArticleNumber(group, id);
      EXPECT_EQ(nr, Group(group).grp_max);
      ASSERT_EQ(GetArticleId(group, nr), 0);
      EXPECT_EQ(fBuf, id);
      // Never seen as a header: added to the header store first.
      auto rec = Record(id);
      EXPECT_EQ(rec[0], std::string(group) == "alt.files" ? 0x003 : 0x081);
    }
  }
  EXPECT_EQ(GetArticleNumber("alt.files", "<none@x>"), -2);
  EXPECT_EQ(GetArticleNumber("../alt.files", "<rt1@x>"), -1);
  EXPECT_EQ(GetArticleNumber("alt,files", "<rt1@x>"), -1);
  // The local overview and the index, line for line.
  std::string xl = Slurp(PathJoin(GroupDir("alt.files"), "!xoverloc.txt"));
  EXPECT_EQ(xl.substr(0, 13), "2\ttest <rt1@x");
  EXPECT_EQ(Slurp(PathJoin(GroupDir("alt.files"), "!index.txt")), "00000002,<rt1@x>\r\n00000003,<rt2@x>\r\n");
}

TEST_F(Store, EntryEdgeCases) {
  AddGroup("alt.test");
  std::string src = Article("<d@x>", "body\r\n");
  ASSERT_EQ(XmanAddArticle("alt.test", src, "<d@x>"), 0);
  auto before = Record("<d@x>");
  EXPECT_EQ(before[0], 0x003);
  EXPECT_EQ(before[2], 2);
  std::string again = Article("<d@x>", "other\r\n");
  EXPECT_EQ(XmanAddArticle("alt.test", again, "<d@x>"), 0);
  EXPECT_NE(EventLog().find("Duplicate message ignored (<d@x>)[alt.test]"), std::string::npos);
  EXPECT_EQ(Record("<d@x>"), before);
  EXPECT_EQ(Group("alt.test").grp_max, 2);
  EXPECT_TRUE(FileExists(again)) << "the duplicate is left to the caller";
  EXPECT_EQ(XmanAddArticle("alt.none", again, "<d@x>"), 1);
  // A post enters the header store under "localhost" and is stored.
  std::string post = Article("<p@x>", "posted\r\n");
  ASSERT_EQ(XmanPostArticle("alt.test", post, "<p@x>"), 0);
  auto rec = Record("<p@x>");
  EXPECT_EQ(rec[0], 0x003);
  EXPECT_EQ(rec[3], 0x40000000);
  EXPECT_EQ(XmanPostArticle("alt.none", post, "<p@x>"), -1);
}

TEST_F(Store, DataFileFormatAndNumbering) {
  base_maxlen = 1;
  AddGroup("alt.data", true);
  std::string src = Article("<a@x>", "body\r\n");
  std::string text = Slurp(src);
  ASSERT_EQ(XmanAddArticle("alt.data", src, "<a@x>"), 0);
  std::string data = Slurp(PathJoin(basedir, "b0000001.dat"));
  ASSERT_EQ(data.size(), 1048576u);
  size_t rnews = data.find("#! rnews ");
  size_t end = data.find("\r\n", rnews) + 2 + text.size();
  EXPECT_EQ(data.compare(0, 9, "#! rhead "), 0);
  EXPECT_EQ(data.substr(end - text.size(), text.size()), text);
  EXPECT_EQ(data.substr(end, 8), "#! eof\r\n");
  for (size_t i = end + 8; i < data.size(); i += 977) EXPECT_EQ(data[i], DataFiller(static_cast<long long>(i))) << i;
  EXPECT_EQ(Slurp(PathJoin(basedir, "!datainfo.dat")),
            std::to_string(1) + " (actfile)\r\n" + std::to_string(end) + " (actpos)\r\n1048576 (maxpos)\r\n");
  // The next record starts where the "#! eof" line was.
  ASSERT_EQ(XmanAddArticle("alt.data", Article("<b@x>", "b\r\n"), "<b@x>"), 0);
  EXPECT_EQ(Record("<b@x>")[2], -static_cast<long>(end));
  EXPECT_EQ(base_fileoffset, static_cast<long>(end));

  // A lost counter never makes a new file replace one that exists.
  BaseShutdown();
  RemoveFile(PathJoin(basedir, "!datactr.dat"));
  Spit(PathJoin(basedir, "b0000004.dat"), "older articles");
  data_insert = 0;
  ASSERT_EQ(XmanAddArticle("alt.data", Article("<c@x>", "c\r\n"), "<c@x>"), 0);
  EXPECT_EQ(Slurp(PathJoin(basedir, "b0000004.dat")), "older articles");
  EXPECT_EQ(Record("<c@x>")[1], -5);
  EXPECT_EQ(Fetch("<a@x>", "alt.data"), text);
  ASSERT_EQ(BaseGetNumbers(), 0);
  EXPECT_EQ(base_nrmin, 1);
  EXPECT_EQ(base_nrmax, 5);

  // The counter wraps after 9,999,999.
  BaseShutdown();
  for (const char* f : {"b0000001.dat", "b0000004.dat", "b0000005.dat"}) RemoveFile(PathJoin(basedir, f));
  CreateNumber(basedir, "!datactr.dat", 2, 9999999);
  data_insert = 0;
  ASSERT_EQ(XmanAddArticle("alt.data", Article("<w@x>", "w\r\n"), "<w@x>"), 0);
  EXPECT_EQ(Record("<w@x>")[1], -1);

  struct Size {
    long setting;
    long long bytes;
  } const sizes[] = {{0, 1048576}, {5000, 2000LL * 1048576}, {10, 10LL * 1048576}};
  for (const Size& s : sizes) EXPECT_EQ(DataFileSize(s.setting), s.bytes);
  std::string piece;
  for (int i = 0; i < 8192; ++i) piece += DataFiller(i);
  EXPECT_EQ(piece.substr(0, 65), "\n" + std::string(62, '.') + "\r\n");
  EXPECT_EQ(piece.substr(8128), "\n" + std::string(63, '.'));
}

TEST_F(Store, DataStoreRecordsTheArgumentsMessageId) {
  AddGroup("alt.data", true);
  // The file's own Message-ID differs from the one the caller stores it under.
  std::string src = Article("<inside@x>", "body\r\n");
  std::string text = Slurp(src);
  uint8_t rec[16];
  MsgRecord(rec, 0x001, static_cast<int32_t>(Group("alt.data").grp_code), 2, 1);
  ASSERT_EQ(TreeAddRecord("<asked@x>", rec), 0);
  ASSERT_EQ(XmanAddArticle("alt.data", src, "<asked@x>"), 0);
  EXPECT_EQ(Record("<asked@x>")[0] & 0x080, 0x080);
  EXPECT_EQ(Fetch("<asked@x>", "alt.data"), text);
  EXPECT_EQ(Record("<inside@x>")[0], -1) << "the file's Message-ID is not the key";
}

TEST_F(Store, LookupByRecord) {
  AddGroup("alt.data", true);
  uint8_t rec[16];
  struct Case {
    const char* what;
    uint32_t flags;
    int32_t where, number;
    std::string file;  // content of b0000003.dat
    int result;
    std::string article;
  };
  std::string pad(4096, '.');
  const Case cases[] = {
      {"a record at 4,096 of file 3", 0x080, -3, -4096, pad + "#! rhead 1,1,1\t0\r\n#! rnews 5\r\nhello#! eof\r\n", 0,
       "hello"},
      {"a length past the file", 0x080, -3, -4096, pad + "#! rhead 1,1,1\t0\r\n#! rnews 500\r\nhello", -6, ""},
      {"no frame there", 0x080, -3, -4096, pad + "garbage\r\nmore\r\n", -5, ""},
      {"a positive where-field", 0x080, 3, -4096, "", -2, ""},
      {"expired: failures only logged", 0x088, -3, -4096, pad, 9, ""},
      {"a header with no article", 0x001, 999, 5, "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(PathJoin(basedir, "b0000003.dat"), c.file);
    std::string id = std::string("<") + c.what + ">";
    MsgRecord(rec, c.flags, c.where, c.number, 0);
    tree_nr = 1;
    ASSERT_EQ(TreeAddRecord(id, rec), 0);
    int r = 0;
    std::string got = Fetch(id, "alt.data", &r);
    EXPECT_EQ(r, c.result);
    if (r == 0) {
      EXPECT_EQ(got, c.article);
    }
  }
  EXPECT_EQ(DataGetArticle(1, "<x>", 0, "alt.data"), -1);
  EXPECT_EQ(DataGetArticle(2, "", 0, "alt.data"), -1);
  EXPECT_EQ(c_open_count(), 0);
}

TEST_F(Store, KilledMidStreamLosesNothingReported) {
  AddGroup("alt.files");
  AddGroup("alt.data", true);
  for (int i = 0; i < 400; ++i) Article("<k" + std::to_string(i) + "@x>", Body(3000 + i * 7, static_cast<unsigned>(i)));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (int i = 0; i < 400; ++i) {
      std::string id = "<k" + std::to_string(i) + "@x>";
      std::string src = PathJoin(tempdir, "in" + std::to_string(i + 1) + ".ntx");
      if (XmanAddArticle(i % 2 ? "alt.data" : "alt.files", src, id) == 0) {
        if (write(fds[1], &i, sizeof i) != sizeof i) _exit(2);
      }
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<int> stored;
  int i;
  while (stored.size() < 150 && read(fds[0], &i, sizeof i) == sizeof i) stored.push_back(i);
  kill(pid, SIGKILL);
  while (read(fds[0], &i, sizeof i) == sizeof i) stored.push_back(i);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_GE(stored.size(), 150u);
  // A new start over what the killed process left.
  BaseShutdown();
  TreeStop();
  ASSERT_EQ(ReadGroupList(), 0);
  ASSERT_EQ(TreeStart(0), 0);
  BaseInit();
  for (int k : stored) {
    std::string id = "<k" + std::to_string(k) + "@x>";
    std::string body = Fetch(id, k % 2 ? "alt.data" : "alt.files");
    EXPECT_NE(body.find(Body(3000 + static_cast<size_t>(k) * 7, static_cast<unsigned>(k))), std::string::npos) << id;
  }
  // And the store goes on after it.
  ASSERT_EQ(XmanAddArticle("alt.data", Article("<after@x>", "a\r\n"), "<after@x>"), 0);
  for (int k : stored) EXPECT_NE(Fetch("<k" + std::to_string(k) + "@x>", k % 2 ? "alt.data" : "alt.files"), "<none>");
}

// A post killed between any two of its steps: after the next start the
// article is either there in full (both groups, by number and Message-ID,
// counted) or not at all, with no file, line or count left of it; and a
// post that was recorded survives counters that were never written.
TEST_F(Store, PostKilledAtAnyStepIsAllOrNothing) {
  MyName = "here";
  for (bool data_store : {false, true}) {
    for (int step = 1; step <= 8; ++step) {
      SCOPED_TRACE(std::string(data_store ? "data file" : "group file") + ", killed at step " + std::to_string(step));
      std::string one = std::string(data_store ? "d" : "f") + std::to_string(step) + ".one";
      std::string two = std::string(data_store ? "d" : "f") + std::to_string(step) + ".two";
      AddGroup(one, data_store);
      AddGroup(two);
      int g1 = GetGroupNumber(one), g2 = GetGroupNumber(two);
      // One post before, recorded and with its counters written.
      auto text = [&](const std::string& msgid) {
        return "From: a@b.example\r\nSubject: s\r\nNewsgroups: " + one + "," + two + "\r\nMessage-ID: " + msgid +
               "\r\n\r\nbody\r\n";
      };
      std::string first = "<first" + one + "@x>", id = "<killed" + one + "@x>", next = "<next" + one + "@x>";
      ASSERT_EQ(StorePosting({g1, g2}, text(first), first, "post"), 0);
      GroupDataFlush();
      auto files = [&](const std::string& g) {
        std::string d = GroupDir(g), out;
        for (const char* f : {"!index.txt", "!xoverloc.txt", "x-head.dat", "x-idx.dat"})
          out += std::string(f) + "=" + Slurp(PathJoin(d, f)) + "|";
        for (const std::string& f : ListDir(d, "*.ntx")) out += f + ";";
        return out;
      };
      std::string before1 = files(one), before2 = files(two);
      std::string datainfo_before = Slurp(PathJoin(basedir, "!datainfo.dat"));
      pid_t pid = fork();
      if (pid == 0) {
        post_step_hook = [](int s) {
          if (s == kill_step) _exit(0);
        };
        kill_step = step;
        StorePosting({g1, g2}, text(id), id, "post");
        _exit(1);  // step 8: the post ran to its end, counters unwritten
      }
      int st = 0;
      waitpid(pid, &st, 0);
      // A new start over what the killed process left.
      BaseShutdown();
      TreeStop();
      ASSERT_EQ(ReadGroupList(), 0);
      ASSERT_EQ(TreeStart(0), 0);
      BaseInit();
      g1 = GetGroupNumber(one), g2 = GetGroupNumber(two);
      // Step 6 changes a record that exists before; here there is none.
      bool recorded = step >= 6;
      int r = 0;
      std::string got = Fetch(id, one, &r);
      if (!recorded) {
        EXPECT_EQ(Record(id)[0], -1);
        EXPECT_EQ(files(one), before1);
        EXPECT_EQ(files(two), before2);
        for (int g : {g1, g2}) {
          EXPECT_EQ(grp_tab[static_cast<size_t>(g)].grp_max, 2);
          EXPECT_EQ(grp_tab[static_cast<size_t>(g)].grp_anz, 1);
          EXPECT_EQ(grp_tab[static_cast<size_t>(g)].grp_headanz, 1);
        }
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_NE(got.find("Xref: " + MyName + " " + one + ":3 " + two + ":3\r\n"), std::string::npos) << got;
        for (const std::string& g : {one, two}) {
          const GroupEntry& e = Group(g);
          EXPECT_EQ(e.grp_max, 3);
          EXPECT_EQ(e.grp_anz, 2);
          EXPECT_EQ(e.grp_headanz, 2);
          ASSERT_EQ(GetArticleId(g, 3), 0);
          EXPECT_EQ(fBuf, id);
        }
      }
      // The store goes on: the next post takes the next free number.
      ASSERT_EQ(StorePosting({g1, g2}, text(next), next, "post"), 0);
      EXPECT_EQ(Group(two).grp_max, recorded ? 4 : 3);
      ASSERT_EQ(GetArticleId(two, Group(two).grp_max), 0);
      EXPECT_EQ(fBuf, next);
      (void)datainfo_before;
    }
  }
}

// A fetched article killed between any two of its filing steps (its group
// counters are written later, not with each article): after the next start
// it is either there in full, in both groups of its cross-post, or not at
// all and fetched again; no number a reader may have seen is handed to
// another article.
TEST_F(Store, FetchedArticleKilledAtAnyStepKeepsItsNumber) {
  MyName = "here";
  for (bool data_store : {false, true}) {
    for (int step = 1; step <= 6; ++step) {
      SCOPED_TRACE(std::string(data_store ? "data file" : "group file") + ", killed at step " + std::to_string(step));
      const std::string tag = std::string(data_store ? "d" : "f") + std::to_string(step);
      const std::string one = tag + ".fetched", two = tag + ".also";
      int g1 = AddGroup(one, data_store);
      AddGroup(two);
      int made = 0;
      auto fetched = [&](const std::string& msgid) {
        std::string path = PathJoin(tempdir, tag + "-" + std::to_string(++made) + ".ntx");
        Spit(path, "From: a@b.example\r\nSubject: s\r\nNewsgroups: " + one + "," + two + "\r\nMessage-ID: " + msgid +
                       "\r\nLines: 1\r\n\r\nbody of " + msgid + "\r\n");
        return path;
      };
      // The header pass knew them: the bodies are only upstream.
      const std::string first = "<first" + tag + "@x>", id = "<killed" + tag + "@x>", next = "<next" + tag + "@x>";
      for (const std::string& m : {first, id, next}) {
        uint8_t rec[kRecordSize];
        MsgRecord(rec, kMsgHeader, static_cast<int32_t>(grp_tab[static_cast<size_t>(g1)].grp_code), 0, 0);
        ASSERT_EQ(TreeAddRecord(m, rec), 0);
      }
      ASSERT_EQ(XmanAddArticle(one, fetched(first), first), 0);
      GroupDataFlush();
      auto files = [&](const std::string& g) {
        std::string d = GroupDir(g), out;
        for (const char* f : {"!index.txt", "!xoverloc.txt"}) out += std::string(f) + "=" + Slurp(PathJoin(d, f)) + "|";
        for (const std::string& f : ListDir(d, "*.ntx")) out += f + ";";
        return out;
      };
      const std::string before1 = files(one), before2 = files(two);
      const std::string src = fetched(id);
      pid_t pid = fork();
      if (pid == 0) {
        post_step_hook = [](int s) {
          if (s == kill_step) _exit(0);
        };
        kill_step = step;
        XmanAddArticle(one, src, id);
        _exit(1);  // ran to its end, the counters unwritten
      }
      int st = 0;
      waitpid(pid, &st, 0);
      BaseShutdown();
      TreeStop();
      ASSERT_EQ(ReadGroupList(), 0);
      ASSERT_EQ(TreeStart(0), 0);
      BaseInit();
      // The data store has no step between the record's number and its flags.
      const bool recorded = step >= 5 || (data_store && step == 4);
      if (recorded) {
        EXPECT_NE(Fetch(id, one).find("body of " + id), std::string::npos);
      } else {
        EXPECT_EQ(Record(id)[0], static_cast<long>(kMsgHeader)) << "still to be fetched";
        EXPECT_EQ(files(one), before1);
        EXPECT_EQ(files(two), before2);
        EXPECT_EQ(Group(one).grp_max, 2);
        EXPECT_EQ(Group(two).grp_max, 2);
        // Fetched again, it takes the number nobody saw.
        ASSERT_EQ(XmanAddArticle(one, fetched(id), id), 0);
      }
      ASSERT_EQ(XmanAddArticle(one, fetched(next), next), 0);
      for (const std::string& g : {one, two}) {
        SCOPED_TRACE(g);
        EXPECT_EQ(Group(g).grp_max, 4);
        EXPECT_EQ(Group(g).grp_anz, 3);
        ASSERT_EQ(GetArticleId(g, 3), 0);
        EXPECT_EQ(fBuf, id);
        ASSERT_EQ(GetArticleId(g, 4), 0);
        EXPECT_EQ(fBuf, next);
      }
      EXPECT_NE(Fetch(id, one).find("body of " + id), std::string::npos);
      EXPECT_NE(Fetch(next, one).find("body of " + next), std::string::npos);
    }
  }
}

// After a power loss "!datainfo.dat" may be older than the records it
// describes: the start passes over the records written after it, and a new
// one never overwrites them.
TEST_F(Store, StaleDataInfoNeverLetsARecordBeOverwritten) {
  base_maxlen = 1;
  int g = AddGroup("alt.data", true);
  auto post = [&](const std::string& id) {
    return StorePosting({g}, "From: a@b.example\r\nSubject: s\r\nNewsgroups: alt.data\r\nMessage-ID: " + id +
                                 "\r\n\r\nbody of " + id + "\r\n",
                        id, "post");
  };
  ASSERT_EQ(post("<one@x>"), 0);
  std::string info = Slurp(PathJoin(basedir, "!datainfo.dat"));
  ASSERT_EQ(post("<two@x>"), 0);
  ASSERT_EQ(post("<three@x>"), 0);
  GroupDataFlush();
  BaseShutdown();
  Spit(PathJoin(basedir, "!datainfo.dat"), info);
  BaseInit();
  ASSERT_EQ(post("<four@x>"), 0);
  for (const char* id : {"<one@x>", "<two@x>", "<three@x>", "<four@x>"})
    EXPECT_NE(Fetch(id, "alt.data").find(std::string("body of ") + id), std::string::npos) << id;
}

}  // namespace

// A header pass records some Message-IDs alone: known but never to be
// fetched, or cancelled before the article was seen. Such an article can
// still be stored, in a group file or a data file, and is found afterwards.
TEST_F(Store, AddArticleCompletesBareRecords) {
  AddGroup("alt.test");
  AddGroup("alt.data", true);
  struct Case {
    const char* group;
    const char* msgid;
    uint32_t flags;
    long stored;
  } cases[] = {
      {"alt.test", "<ho@x>", kMsgHeaderOnly, kMsgHeader | kMsgGroupFile},
      {"alt.test", "<cx@x>", kMsgCancelled, kMsgHeader | kMsgGroupFile | kMsgCancelled},
      {"alt.data", "<hd@x>", kMsgHeaderOnly, kMsgHeader | kMsgDataFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msgid);
    uint8_t rec[kRecordSize];
    MsgRecord(rec, c.flags, 0, 0, 0);
    tree_nr = 1;
    ASSERT_EQ(TreeAddRecord(c.msgid, rec), 0);
    std::string src = Article(c.msgid, "body\r\n");
    std::string text = Slurp(src);
    ASSERT_EQ(XmanAddArticle(c.group, src, c.msgid), 0);
    EXPECT_EQ(Record(c.msgid)[0], c.stored);
    EXPECT_EQ(Fetch(c.msgid, c.group), text);
  }
  EXPECT_EQ(Record("<ho@x>")[1], Group("alt.test").grp_code);
}

// A fetched cross-post is listed in the other groups fetched from a server
// (by the header pass or taken whole), never in a local group that happens
// to share a name on its Newsgroups line: that group takes nothing from
// outside.
TEST_F(Store, AFetchedCrossPostSkipsLocalGroups) {
  MyName = "here";
  AddGroup("alt.up");
  ASSERT_EQ(AddNewGroup("alt.auto", 1, 1, 0), 0);
  ASSERT_EQ(AddNewGroup("local.here", 1, 0, 0), 0);
  const std::string src = PathJoin(tempdir, "xpost.ntx");
  Spit(src, "From: a@b.example\r\nSubject: s\r\nNewsgroups: alt.up, local.here,alt.auto\r\n"
            "Message-ID: <xl@x>\r\nLines: 1\r\n\r\nbody\r\n");
  const GroupEntry local_before = Group("local.here");
  ASSERT_EQ(XmanAddArticle("alt.up", src, "<xl@x>"), 0);
  EXPECT_EQ(Group("alt.up").grp_anz, 1);
  EXPECT_EQ(Group("alt.auto").grp_anz, 1);
  EXPECT_EQ(Group("local.here").grp_anz, local_before.grp_anz);
  EXPECT_EQ(Group("local.here").grp_max, local_before.grp_max);
  EXPECT_FALSE(FileExists(PathJoin(GroupDir("local.here"), "!index.txt")));
  // Readers' overview names the groups it is listed in, and no other.
  const std::string over = Slurp(PathJoin(GroupDir("alt.up"), "!xoverloc.txt"));
  const std::string xref = "\tXref: here alt.up:" + std::to_string(Group("alt.up").grp_max) +
                           " alt.auto:" + std::to_string(Group("alt.auto").grp_max) + "\r\n";
  EXPECT_NE(over.find(xref), std::string::npos) << over;
}
