// The article-text helpers on real article files and overview lines.
#include "store/article.h"

#include "../foundation/start_dir_fixture.h"

namespace {

using brisel_test::Spit;

class ArticleText : public brisel_test::StartDirTest {};

// Every case writes the same file, 00000012.ntx, so each overview line starts with "12", the
// number taken from the file name.
TEST_F(ArticleText, OverviewLineOfAnArticleFile) {
  struct Case {
    const char* what;
    std::string text;
    std::string line;  // after the number and before the length
    // The Message-ID left in xMsgId; in the last case it differs from the field shown in the line.
    std::string msgid;
  };
  const Case cases[] = {
      {"header on the first line, any case",
       "subject: First\r\nFROM: x@y\r\nDate: d\r\nmessage-id: <1@x>\r\n\r\nbody\r\n",
       "\tFirst\tx@y\td\t<1@x>\t\t", "<1@x>"},
      {"headers after the body are not headers",
       "From: x@y\r\nMessage-ID: <2@x>\r\n\r\nSubject: not me\r\nLines: 99\r\n", "\t\tx@y\t\t<2@x>\t\t", "<2@x>"},
      {"no Message-ID, tabs in a value", "Subject: a\tb\r\n\r\n", "\ta_b\t\t\t<-No Message-ID->\t\t",
       "<-No Message-ID->"},
      {"a value without a line end", "Subject: s\r\nMessage-ID: <3@x>", "\ts\t\t\t<no-lf>\t\t", "<NotFound12@locahost>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = InStart("00000012.ntx");
    Spit(path, c.text);
    ASSERT_EQ(ReadMsgXover(path), 0);
    EXPECT_EQ(sBuf.substr(0, 2 + c.line.size()), "12" + c.line);
    EXPECT_EQ(xMsgId, c.msgid);
    // xMsgLen counts every byte of the file, CR LF pairs included.
    EXPECT_EQ(xMsgLen, static_cast<long>(c.text.size()));
    EXPECT_EQ(sBuf.substr(sBuf.size() - 2), "\r\n");
  }
  // A name with no digits gives the number 0. The length 59 is 28 for the Newsgroups line, 10 for
  // Lines, 19 for Message-ID and 2 for the blank line.
  Spit(InStart("x.ntx"), "Newsgroups: comp.moderated\r\nLines: 7\r\nMessage-ID: <m@x>\r\n\r\n");
  ASSERT_EQ(ReadMsgXover(InStart("x.ntx")), 0);
  // Exactly the fields LIST OVERVIEW.FMT announces: the last is the full
  // Xref field, empty without one.
  EXPECT_EQ(sBuf, "0\t\t\t\t<m@x>\t\t59\t7\t\r\n");
  EXPECT_EQ(xNonApproved, -1);
  EXPECT_EQ(xMsgGroup, "comp.moderated");
  Spit(InStart("y.ntx"), "Message-ID: <y@x>\r\nXref: here a.b:3 c.d:9\r\nLines: 1\r\n\r\nb\r\n");
  ASSERT_EQ(ReadMsgXover(InStart("y.ntx")), 0);
  // The Xref header goes into the last field whole, name included. The length 58 is 19 + 24 + 10 +
  // 2 + 3 bytes of body.
  EXPECT_EQ(sBuf, "0\t\t\t\t<y@x>\t\t58\t1\tXref: here a.b:3 c.d:9\r\n");
  Spit(InStart("e.ntx"), "");
  // An empty file and a missing file give different codes: 3 and 1.
  EXPECT_EQ(ReadMsgXover(InStart("e.ntx")), 3);
  EXPECT_EQ(ReadMsgXover(InStart("missing.ntx")), 1);
}

TEST_F(ArticleText, HeaderScanAndReaderOverview) {
  // The text opens with a bare line feed and pads the Message-ID value with extra spaces. The
  // group name comes back lower-cased, and the From after the blank line is body, so the default
  // sender is kept.
  ScanHeader("\nMessage-ID:   <a@b>\r\nNewsgroups: Alt.TEST\r\nSubject: s\r\n\r\nFrom: body\r\n");
  EXPECT_EQ(sc_msgid, "<a@b>");
  EXPECT_EQ(sc_newsgroup, "alt.test");
  EXPECT_EQ(sc_subject, "s");
  EXPECT_EQ(sc_from, "no sender (bag)");
  EXPECT_EQ(sc_lines, "000");

  std::string path = InStart("00000007.ntx");
  std::string text = "Message-ID: <r@x>\r\nDate: D\r\nLines: 4\r\n\r\nbody\r\n";
  Spit(path, text);
  ASSERT_EQ(ReadHeader(path), 0);
  // Missing Subject and From get placeholders, the number 7 comes from the file name, and the Date
  // value appears a second time after the line count.
  EXPECT_EQ(sBuf, "7\t<no subject>\t<no from>\tD\t<r@x>\t\t" + std::to_string(text.size()) + "\t4\tD\t\t\r\n");
  Spit(path, "Subject: none\r\n\r\n");
  // Without a Message-ID the header read fails with 1.
  EXPECT_EQ(ReadHeader(path), 1);
}

TEST_F(ArticleText, OverviewLineCheck) {
  struct Case {
    std::string line;
    int result;
    const char* error;
    long number, lines, flags;
    const char* msgid;
  };
  // A leading "+" field moves the number to the next field, and the two digits after "+" become
  // the flags: 01 gives 1, 08 gives 8. On failure the error names the first field with no tab
  // behind it, and what was parsed before it stays in fx.
  const Case cases[] = {
      {"5\ts\tf\td\t<m>\tr\t100\t7\t\r\n", 0, "", 5, 7, 0, "<m>"},
      {"+010000000\t6\ts\tf\td\t<m>\tr\t100\t7\tx\ty\tz", 0, "", 6, 7, 1, "<m>"},
      {"+080000000\t6\ts\tf\td\t<m>\tr\t100\t7\t", 0, "", 6, 7, 8, "<m>"},
      {"5\ts\tf\td\t<m>\tr\t100\t7", 1, "No tab behind lines", 5, 0, 0, "<m>"},
      {"5\ts\tf", 1, "No tab behind from", 5, 0, 0, ""},
      {"+000000000", 1, "No tab behind infoblock", 0, 0, 0, ""},
      {std::string(9000, 'x'), 1, "Line longer than 8192 chars", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    XoverFields fx;
    std::string err;
    EXPECT_EQ(ScanXover(c.line, &fx, &err), c.result);
    if (c.result) {
      EXPECT_EQ(err, c.error);
    }
    EXPECT_EQ(fx.number, c.number);
    EXPECT_EQ(fx.lines, c.lines);
    EXPECT_EQ(fx.flags, c.flags);
    EXPECT_EQ(fx.msgid, c.msgid);
  }
  XoverFields fx;
  // The literal is split so that "\x1e" cannot swallow the digits after it. Past that separator
  // the text is read as sx_creation.
  ASSERT_EQ(ScanXover("1\ts\tf\td\t<m>\t\t9\t2\te1\te2\x1e" "12345\t", &fx), 0);
  EXPECT_EQ(fx.sx_ext1, "e1");
  EXPECT_EQ(fx.sx_creation, 12345);
  EXPECT_TRUE(fx.sx_deleted == false);
}

TEST_F(ArticleText, DateConversion) {
  struct Case {
    const char* text;
    const char* converted;
  };
  // Dates become DD.MM.YYYY hh:mm:ss in GMT. The +0130 offset is subtracted (10:20:30 gives
  // 08:50:30), while EST adds five hours and crosses into 2000. A text that does not match is
  // returned unchanged.
  const Case cases[] = {
      {"Mon, 3 Feb 2003 10:20:30 GMT", "03.02.2003 10:20:30"},
      {"3 Feb 2003 10:20:30 +0130", "03.02.2003 08:50:30"},
      {"1 Mar 2004 00:10:00 +0100", "29.02.2004 23:10:00"},
      {"31 Dec 99 23:30:00 EST", "01.01.2000 04:30:00"},
      {"15 Jun 1925 12:00:00", "15.06.2025 12:00:00"},
      {"1 Jan 2001 00:00:00 -0030", "01.01.2001 00:30:00"},
      {"no date at all", "no date at all"},
      {"3 Feb 2003 10:20", "3 Feb 2003 10:20"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertDate(c.text), c.converted) << c.text;
  // With MET taken as one hour ahead, midnight falls back into 1999 at hour 23, and cd_year and
  // cd_hour keep those parts.
  ConvertDate("1 Jan 2000 00:00:00 MET");
  EXPECT_EQ(cd_year, 1999);
  EXPECT_EQ(cd_hour, 23);
}

}  // namespace
