// The INN fixture itself: articles go in and come back byte for byte, and the
// credentials option really makes INN demand AUTHINFO.
#include "tests/common/inn_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/line_client.h"

namespace brisel_test {
namespace {

TEST(InnServer, PostedArticlesReadBackExactly) {
  InnServer* inn = InnServer::Shared();
  // Uses the shared INN instance and skips the test when INN cannot be started.
  if (!inn) GTEST_SKIP() << "INN not available: " << InnServer::SharedError();
  ASSERT_TRUE(inn->AddGroup("brisel.test.readback")) << inn->Error();

  // A yEnc-like body with lines that must be dot-stuffed on the wire,
  // including a line of exactly "..", and a last line without an end.
  const std::string body =
      "=ybegin line=128 size=20 name=a.bin\n"
      ".leading dot\r\n"
      "..\n"
      ".\n"
      "plain \x01\x7f\xe9 bytes\n"
      "=yend size=20";
  // Posts three articles so the group reports 3 articles numbered 1 to 3.
  ASSERT_TRUE(inn->Post("brisel.test.readback", "<one@brisel.test>", "one", "first\n")) << inn->Error();
  ASSERT_TRUE(inn->Post("brisel.test.readback", "<two@brisel.test>", "two", body)) << inn->Error();
  ASSERT_TRUE(inn->Post("brisel.test.readback", "<three@brisel.test>", "three", "third\n")) << inn->Error();

  // By hand, as a reader would: GROUP then ARTICLE <id>.
  LineClient c;
  ASSERT_TRUE(c.Connect(inn->Address(), inn->Port()));
  ASSERT_EQ(c.ReadCode(), 200);
  std::string reply;
  ASSERT_EQ(c.Command("GROUP brisel.test.readback", &reply), 211);
  EXPECT_EQ(reply, "211 3 1 3 brisel.test.readback");
  ASSERT_EQ(c.Command("ARTICLE <two@brisel.test>", &reply), 220) << reply;
  auto got = c.ReadBlock();
  ASSERT_TRUE(got);
  // Every line comes back ended by CRLF, including the unterminated last line and the line already
  // ending in CRLF, and lines that start with a dot read back as posted.
  const std::string want_body =
      "=ybegin line=128 size=20 name=a.bin\r\n"
      ".leading dot\r\n"
      "..\r\n"
      ".\r\n"
      "plain \x01\x7f\xe9 bytes\r\n"
      "=yend size=20\r\n";
  size_t sep = got->find("\r\n\r\n");
  ASSERT_NE(sep, std::string::npos);
  EXPECT_EQ(got->substr(sep + 4), want_body);
  EXPECT_NE(got->find("Message-ID: <two@brisel.test>\r\n"), std::string::npos);
  // The fixture's own reader returns the same bytes as the session made by hand.
  EXPECT_EQ(inn->ArticleBytes("<two@brisel.test>"), got);
  // An unknown message-id gets 430.
  EXPECT_EQ(c.Command("ARTICLE <none@brisel.test>"), 430);
}

TEST(InnServer, BulkFeedAndStopLeavesNothing) {
  InnServer inn;
  InnOptions opts;
  opts.address = "127.0.0.3";
  opts.groups = {"brisel.test.bulk"};
  if (!inn.Start(opts)) GTEST_SKIP() << "INN not available: " << inn.Error();
  std::string dir = inn.Dir();
  // Article i has a body of 1000 + i 'x' followed by a ".dot" line, plus an X-Part header, so
  // article 49 carries 1049 'x'.
  ASSERT_TRUE(inn.PostMany(50, [](size_t i) {
    return InnArticle{"brisel.test.bulk", "<bulk" + std::to_string(i) + "@brisel.test>", "bulk",
                      std::string(1000 + i, 'x') + "\n.dot\n", "X-Part: " + std::to_string(i) + "\n"};
  })) << inn.Error();
  auto last = inn.ArticleBytes("<bulk49@brisel.test>");
  ASSERT_TRUE(last);
  EXPECT_NE(last->find("\r\nX-Part: 49\r\n"), std::string::npos);
  EXPECT_NE(last->find("\r\n\r\n" + std::string(1049, 'x') + "\r\n.dot\r\n"), std::string::npos);
  // Open a reader so an nnrpd child is running when we stop.
  LineClient reader;
  ASSERT_TRUE(reader.Connect(inn.Address(), inn.Port()));
  ASSERT_EQ(reader.ReadCode(), 200);
  // Stop must remove the working directory and also end the connection of the reader still open.
  inn.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(reader.ReadLine()) << "nnrpd survived Stop()";
}

TEST(InnServer, CredentialsAreRequired) {
  InnServer inn;
  InnOptions opts;
  opts.groups = {"brisel.test.auth"};
  opts.user = "reader";
  opts.password = "s3cret";
  if (!inn.Start(opts)) GTEST_SKIP() << "INN not available: " << inn.Error();

  LineClient c;
  ASSERT_TRUE(c.Connect(inn.Address(), inn.Port()));
  ASSERT_EQ(c.ReadCode(), 200);
  // With credentials set, GROUP before a login gets 480; 381 asks for the password, and a wrong
  // one gets 481.
  EXPECT_EQ(c.Command("GROUP brisel.test.auth"), 480);
  EXPECT_EQ(c.Command("AUTHINFO USER reader"), 381);
  EXPECT_EQ(c.Command("AUTHINFO PASS wrong"), 481);

  // A fresh connection logs in with 281 and may then enter the group.
  LineClient d;
  ASSERT_TRUE(d.Connect(inn.Address(), inn.Port()));
  ASSERT_EQ(d.ReadCode(), 200);
  EXPECT_EQ(d.Command("AUTHINFO USER reader"), 381);
  EXPECT_EQ(d.Command("AUTHINFO PASS s3cret"), 281);
  EXPECT_EQ(d.Command("GROUP brisel.test.auth"), 211);

  // Posting through the fixture still works while the server demands a login.
  ASSERT_TRUE(inn.Post("brisel.test.auth", "<auth@brisel.test>", "a", "body\n")) << inn.Error();
  auto art = inn.ArticleBytes("<auth@brisel.test>");
  ASSERT_TRUE(art);
  EXPECT_NE(art->find("\r\n\r\nbody\r\n"), std::string::npos);
}

}  // namespace
}  // namespace brisel_test
