// Cancels: header passes against a scripted server, "Control:" lines of
// downloaded articles, and the day's lists that mode 5 applies.
#include "upstream/cancels.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "session_fixture.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/index_lookup.h"
#include "upstream/batch.h"

namespace {

namespace ft = brisel_test;

// Overview lines per group, numbered from 1 in order of adding.
struct CancelServer {
  // Guards the group map, which the test thread fills through Add while the fake server's sessions
  // read it from their connections.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> groups;
  ft::FakeNntp fake;

  // Builds a tab-separated overview line: number, subject, from, a fixed date, message-ID, empty
  // references, 1200 bytes, 12 lines and an Xref. The number is the group's size plus one, so the
  // third line added to a group is numbered 3.
  void Add(const std::string& group, const std::string& subject, const std::string& from, const std::string& msgid) {
    std::lock_guard<std::mutex> g(mu);
    auto& lines = groups[group];
    lines.push_back(std::to_string(lines.size() + 1) + "\t" + subject + "\t" + from +
                    "\tSat, 12 Dec 2026 10:00:00 +0000\t" + msgid + "\t\t1200\t12\tXref: x " + group);
  }
  // Returns false only when the fake cannot start; after that, every accepted connection gets a
  // fresh session from the factory below.
  bool Start() {
    if (!fake.Start()) return false;
    fake.Serve([this] {
      // Each session has its own selected group, held in a shared pointer because the reply lambda
      // that captures it may be copied.
      auto current = std::make_shared<std::string>();
      return ft::FakeSession{"200 ready\r\n", [this, current](const std::string& l) -> ft::FakeReply {
                               // Commands are matched on a lowercased copy, but the group name and
                               // the range are cut from the original line, so the group name keeps
                               // its case.
                               std::string u = Lower(l);
                               std::lock_guard<std::mutex> g(mu);
                               if (u == "mode reader") return "200 reader\r\n";
                               if (u == "quit") return {"205 bye\r\n", ft::FakeReply::After::kClose};
                               if (u.rfind("group ", 0) == 0) {
                                 *current = l.substr(6);
                                 // The map's operator[] adds an unknown group as empty, so GROUP
                                 // never fails; an empty group answers "211 0 1 0 name".
                                 size_t n = groups[*current].size();
                                 return "211 " + std::to_string(n) + " 1 " + std::to_string(n) + " " + *current +
                                        "\r\n";
                               }
                               if (u.rfind("xover ", 0) == 0) {
                                 std::string r = l.substr(6);
                                 size_t a = std::stoul(r), b = std::stoul(r.substr(r.find('-') + 1));
                                 const auto& lines = groups[*current];
                                 std::string out = "224 overview follows\r\n";
                                 for (size_t n = std::max<size_t>(a, 1); n <= std::min(b, lines.size()); ++n)
                                   out += lines[n - 1] + "\r\n";
                                 return out + ".\r\n";
                               }
                               return "500 what?\r\n";
                             }};
    });
    return true;
  }
};

class Cancels : public Upstream {
 protected:
  void SetUp() override {
    Upstream::SetUp();
    ASSERT_TRUE(srv.Start());
    max_firstcontact = 1000;
    xmax = 10000;
    xfirst = xlast = xpercent = 0;
    speedup_headers = 0;
    flag_too_old = flag_old_headers = 0;
    global_filters = 0;
    auto_timeout = 10;
    can_followup = can_allsuck = 0;
    // The tests below use policy 1 by default, 0 where every cancel is honoured and 2 where
    // cancels are ignored.
    cancel_policy = 1;
    hostdir = dir_ + "/hosts";
    MakeDir(hostdir);
    // Both groups start with download mode 2 and an empty server entry, so a pass finds them even
    // before any line is added.
    for (const char* g : {"alt.test", "control.cancel"}) {
      ASSERT_EQ(AddNewGroup(g, 1, 1, 1), 0);
      grp_tab[static_cast<size_t>(GetGroupNumber(g))].grp_downmode = 2;
      srv.groups[g];
    }
    // Console output goes to a temporary file unless BRISEL_TEST_LOG is set, and then it stays
    // visible.
    console_ = tmpfile();
    if (!getenv("BRISEL_TEST_LOG")) ConsoleSetStream(console_);
  }
  void TearDown() override {
    srv.fake.Stop();
    Upstream::TearDown();
    if (console_) fclose(console_);
  }
  // A header pass over every group; true when it ran cleanly.
  bool Pass() { return SuckNowFrom(srv.fake.Address(), srv.fake.Port(), true) == 0; }
  // The flags of a Message-ID in the message-ID index; -1 when not there.
  static long Flags(const std::string& id) {
    // tree_nr is a global that selects which index TreeFind and TreeFlags work on; 1 is the
    // message-ID index.
    tree_nr = 1;
    long r = TreeFind(id);
    // A positive result means the ID was found; only then are its flags read.
    return r > 0 ? static_cast<long>(TreeFlags()) : -1;
  }
  static bool InCancelIndex(const std::string& id) {
    // Selects the cancel index (5), then puts back 1 so later Flags calls and code under test
    // search the message-ID index again.
    tree_nr = 5;
    long r = TreeFind(id);
    tree_nr = 1;
    return r > 0;
  }
  // Message-IDs chosen by the last pass of a group that had new lines.
  std::string Chosen() {
    std::string xlog;
    // xlog.txt holds the IDs chosen for fetching, so a cancel or a known article being absent from
    // it shows it was not chosen.
    ReadWholeFile(PathJoin(datadir, "xlog.txt"), xlog);
    return xlog;
  }
  // Today's list sits in msgdir under an eight-digit year, month and day name (tm_year counts from
  // 1900, tm_mon from 0). ".ids" is a pending list and ".idr" the name it gets once mode 5 files
  // it.
  std::string DayListPath(const char* ext = ".ids") {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char name[32];
    snprintf(name, sizeof name, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return PathJoin(msgdir, std::string(name) + ext);
  }
  std::string DayList(const char* ext = ".ids") {
    std::string text;
    ReadWholeFile(DayListPath(ext), text);
    return text;
  }
  std::vector<std::string> StoredIds(const std::string& group) {
    std::vector<std::string> ids;
    GroupEntry& g = grp_tab[static_cast<size_t>(GetGroupNumber(group))];
    ListCursor c;
    // Walks the group's header store from headmin to headmax. If the cursor cannot open, the
    // result is an empty list.
    if (!c.Open(group, ListKind::kHeaderStore, g.grp_headmin, g.grp_headmax)) return ids;
    long n;
    std::string_view t;
    while (c.Next(&n, &t)) ids.emplace_back(OverviewField(t, 4));
    return ids;
  }
  FILE* console_ = nullptr;
  CancelServer srv;
};

TEST_F(Cancels, OnlyTheSenderOfAKnownHeaderCancelsItByDefault) {
  // After the first pass the article is known only by its header, which carries the kMsgHeader
  // flag and nothing else.
  srv.Add("alt.test", "holiday pictures", "Alice <alice@x.example>", "<1@x.example>");
  ASSERT_TRUE(Pass());
  ASSERT_EQ(Flags("<1@x.example>"), static_cast<long>(kMsgHeader));

  // Someone else's cancel, in an ordinary group and in control.cancel.
  srv.Add("alt.test", "cancel <1@x.example>", "mallory@evil.example", "<c1@evil.example>");
  // The display name matches the sender but the address domain does not, so this cancel is refused
  // like mallory's.
  srv.Add("control.cancel", "cmsg cancel <1@x.example>", "Alice <alice@evil.example>", "<c2@evil.example>");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Flags("<1@x.example>"), static_cast<long>(kMsgHeader));
  EXPECT_EQ(DayList().find("X<1@x.example>"), std::string::npos) << DayList();

  // The sender's own, written another way.
  srv.Add("alt.test", "cancel <1@x.example>", "ALICE@X.example (Alice)", "<c3@x.example>");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Flags("<1@x.example>"), static_cast<long>(kMsgHeader | kMsgCancelled));
  // A honoured cancel seen in a header pass writes a C record for the cancel message, followed by
  // an X record for its target.
  EXPECT_NE(DayList().find("C<c3@x.example>\nX<1@x.example>\n"), std::string::npos) << DayList();
  // A cancel message is not itself fetched, and cancels stay out of the
  // header store of control.cancel.
  EXPECT_EQ(Chosen().find("<c3@x.example>"), std::string::npos);
  EXPECT_TRUE(StoredIds("control.cancel").empty());

  // The same article offered again is skipped; a new one is chosen.
  srv.Add("alt.test", "holiday pictures", "Alice <alice@x.example>", "<1@x.example>");
  srv.Add("alt.test", "more pictures", "bob@x.example", "<2@x.example>");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Chosen().find("<1@x.example>"), std::string::npos) << Chosen();
  EXPECT_NE(Chosen().find("<2@x.example>"), std::string::npos) << Chosen();
}

TEST_F(Cancels, UnknownTargetsAreCancelledInAdvanceOnlyWhenEveryCancelIsHonoured) {
  // Both policies run on one fixture, so each turn uses its own target and cancel IDs, and the day
  // list builds up across the turns.
  for (long policy : {1L, 0L}) {
    SCOPED_TRACE(policy);
    cancel_policy = policy;
    const std::string target = "<early" + std::to_string(policy) + "@x.example>";
    srv.Add("alt.test", "cancel " + target, "mallory@evil.example", "<c" + std::to_string(policy) + "@evil>");
    ASSERT_TRUE(Pass());
    // An unknown target is listed with P under either policy, but only policy 0 puts it in the
    // cancel index, and neither gives it flags.
    EXPECT_NE(DayList().find("P" + target + "\n"), std::string::npos) << DayList();
    EXPECT_EQ(InCancelIndex(target), policy == 0);
    EXPECT_EQ(Flags(target), -1);
    // The target's header arrives later.
    srv.Add("alt.test", "the article", "alice@x.example", target);
    ASSERT_TRUE(Pass());
    // Under policy 0 the cancel-index entry marks the header as cancelled when it arrives and
    // keeps it from being chosen. Under policy 1 it arrives as an ordinary header.
    if (policy == 0) {
      EXPECT_EQ(Flags(target) & kMsgCancelled, static_cast<long>(kMsgCancelled));
      EXPECT_EQ(Chosen().find(target), std::string::npos) << Chosen();
    } else {
      EXPECT_EQ(Flags(target), static_cast<long>(kMsgHeader));
      EXPECT_NE(Chosen().find(target), std::string::npos) << Chosen();
    }
  }
}

TEST_F(Cancels, IgnoringCancelsTouchesNothing) {
  cancel_policy = 2;
  srv.Add("alt.test", "pictures", "alice@x.example", "<1@x.example>");
  ASSERT_TRUE(Pass());
  srv.Add("alt.test", "cancel <1@x.example>", "alice@x.example", "<c1@x.example>");
  srv.Add("alt.test", "cancel <9@x.example>", "alice@x.example", "<c9@x.example>");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Flags("<1@x.example>"), static_cast<long>(kMsgHeader));
  EXPECT_FALSE(InCancelIndex("<9@x.example>"));
  // CancelMessage still reports a well-formed line with 0 even though the policy makes it change
  // nothing and write no list.
  EXPECT_EQ(CancelMessage("Control: cancel <1@x.example>", "<d@x>", "alice@x.example", "alt.test"), 0);
  EXPECT_EQ(Flags("<1@x.example>"), static_cast<long>(kMsgHeader));
  EXPECT_FALSE(FileExists(DayListPath()));
  // A list written earlier is filed but not applied.
  ASSERT_TRUE(WriteFileAtomic(DayListPath(), "P<1@x.example>\n"));
  // Mode 5 moves the pending list to its ".idr" name without applying its P record.
  EXPECT_EQ(ReadMessageIds(5), 0);
  EXPECT_EQ(Flags("<1@x.example>"), static_cast<long>(kMsgHeader));
  EXPECT_TRUE(FileExists(DayListPath(".idr")));
}

TEST_F(Cancels, ControlLinesOfDownloadedArticles) {
  // A stored article: its From comes from the article file.
  std::string src = PathJoin(msgdir, "in.ntx");
  ASSERT_TRUE(WriteFileAtomic(src, "From: Alice <alice@x.example>\r\nNewsgroups: alt.test\r\nSubject: s\r\n"
                                   "Message-ID: <art@x.example>\r\n\r\nbody\r\n"));
  // Storing a full article sets kMsgGroupFile, so the sender check must read From from the article
  // file rather than from a header line.
  ASSERT_EQ(XmanAddArticle("alt.test", src, "<art@x.example>"), 0);
  const long stored = Flags("<art@x.example>");
  ASSERT_TRUE(stored & kMsgGroupFile);

  // Result codes as this table expects them: 1 for a control line that is not a cancel, 2 for a
  // target with no '<', 3 for a missing '>', and 0 for a well-formed cancel whether or not it is
  // honoured.
  struct Case {
    const char* line;
    const char* from;
    int result;
    bool cancelled_after;
  } cases[] = {
      {"Control: newgroup alt.test", "alice@x.example", 1, false},
      {"Control: cancel art@x.example", "alice@x.example", 2, false},
      {"Control: cancel <art@x.example", "alice@x.example", 3, false},
      {"Control: cancel <art@x.example>", "mallory@evil.example", 0, false},
      {"Control: cancel <art@x.example>", "\"A.\" <Alice@X.Example>", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CancelMessage(c.line, "<ctl@x.example>", c.from, "control.cancel"), c.result);
    EXPECT_EQ((Flags("<art@x.example>") & kMsgCancelled) != 0, c.cancelled_after);
  }
  // Only the honoured cancel is listed, with D for the control message and Y for its target;
  // refused or malformed lines leave no record.
  EXPECT_EQ(DayList(), "D<ctl@x.example>\nY<art@x.example>\n");

  // An unknown target: listed under the default, recorded in advance only
  // when every cancel is honoured.
  EXPECT_EQ(CancelMessage("Control: cancel <later@x>", "<ctl2@x>", "a@x", "alt.test"), 0);
  EXPECT_EQ(Flags("<later@x>"), -1);
  EXPECT_FALSE(InCancelIndex("<later@x>"));
  EXPECT_NE(DayList().find("Y<later@x>\n"), std::string::npos);
  cancel_policy = 0;
  EXPECT_EQ(CancelMessage("Control: cancel <later@x>", "<ctl3@x>", "a@x", "alt.test"), 0);
  EXPECT_EQ(Flags("<later@x>"), static_cast<long>(kMsgCancelled));
  EXPECT_TRUE(InCancelIndex("<later@x>"));
}

TEST_F(Cancels, ModeFiveAppliesTheListsAndFilesThem) {
  cancel_policy = 0;
  srv.Add("alt.test", "pictures", "alice@x.example", "<1@x.example>");
  ASSERT_TRUE(Pass());
  // A list mixing all four record types: X and Y cancel the known article, P enters the unknown ID
  // in the cancel index, and C and D are only filed.
  ASSERT_TRUE(WriteFileAtomic(DayListPath(), "C<c@x>\nX<1@x.example>\nP<new@x>\nD<d@x>\nY<1@x.example>\n"));
  EXPECT_EQ(ReadMessageIds(5), 0);
  EXPECT_EQ(Flags("<1@x.example>"), static_cast<long>(kMsgHeader | kMsgCancelled));
  EXPECT_TRUE(InCancelIndex("<new@x>"));
  EXPECT_FALSE(FileExists(DayListPath()));
  EXPECT_EQ(DayList(".idr"), "C<c@x>\nX<1@x.example>\nP<new@x>\nD<d@x>\nY<1@x.example>\n");

  // The same day's later list joins the one filed before.
  ASSERT_TRUE(WriteFileAtomic(DayListPath(), "P<newer@x>\n"));
  // A second list on the same day is appended to the existing ".idr" file rather than replacing
  // it.
  EXPECT_EQ(ReadMessageIds(5), 0);
  EXPECT_TRUE(InCancelIndex("<newer@x>"));
  EXPECT_FALSE(FileExists(DayListPath()));
  EXPECT_EQ(DayList(".idr"), "C<c@x>\nX<1@x.example>\nP<new@x>\nD<d@x>\nY<1@x.example>\nP<newer@x>\n");

  // A record of no known type ends the run and the list stays.
  ASSERT_TRUE(WriteFileAtomic(PathJoin(msgdir, "20200101.ids"), "Q<x@x>\n"));
  // An older list whose record type is unknown makes mode 5 return -2 and leaves that list in
  // place under its ".ids" name.
  EXPECT_EQ(ReadMessageIds(5), -2);
  EXPECT_TRUE(FileExists(PathJoin(msgdir, "20200101.ids")));
}

}  // namespace
