// The scripted fake server itself, driven by a plain blocking client.
#include "tests/common/fake_nntp.h"

#include <gtest/gtest.h>

#include "tests/common/line_client.h"

namespace brisel_test {
namespace {

TEST(FakeNntp, ScriptsAndNewsDeskOverRealSockets) {
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  // Scripts are used in order, one per accepted connection: the first ends with Close, the second
  // expects a command that never comes, and the third holds the socket open.
  fake.Serve(std::vector<FakeScript>{
      {Send("200 hi\r\n"), Expect("mode reader"), SendChunks({"20", "0 ok\r", "\n"}, 20), Expect("GROUP"),
       Send("211 0 0 0 a\r\n"), Close()},
      {Send("200 hi\r\n"), Expect("AUTHINFO"), Send("never\r\n")},
      {Send("200 hi\r\n"), Hold()}});

  LineClient a;
  ASSERT_TRUE(a.Connect(fake.Address(), fake.Port()));
  EXPECT_EQ(a.ReadLine(), "200 hi");
  EXPECT_EQ(a.Command("MODE READER"), 200);
  EXPECT_EQ(a.Command("GROUP a"), 211);
  EXPECT_FALSE(a.ReadLine());  // closed by the script

  LineClient b;
  ASSERT_TRUE(b.Connect(fake.Address(), fake.Port()));
  EXPECT_EQ(b.ReadCode(), 200);
  b.SendLine("QUIT");
  // QUIT fails the second script's Expect, which closes the connection and records the failure
  // checked below.
  EXPECT_FALSE(b.ReadLine());  // a mismatch closes

  LineClient held;  // stays open until Stop()
  ASSERT_TRUE(held.Connect(fake.Address(), fake.Port()));
  EXPECT_EQ(held.ReadCode(), 200);
  held.SendLine("DATE");

  // Connections are numbered from 0 in order of acceptance, so the second one shows up as "conn 1"
  // in the failure text.
  EXPECT_EQ(fake.Lines(0), (std::vector<std::string>{"MODE READER", "GROUP a"}));
  EXPECT_EQ(fake.Failures(), (std::vector<std::string>{"conn 1: expected \"AUTHINFO\", got \"QUIT\""}));
  EXPECT_EQ(fake.Accepted(), 3);

  // Responder mode with the news desk, paced so the article arrives in pieces.
  NewsDesk desk;
  desk.user = "joe";
  desk.password = "pw";
  desk.require_auth = true;
  // The body has lines that start with '.', so the block the client reads back must come out
  // dot-unstuffed and equal the stored text.
  const std::string text = NewsDesk::MakeArticle("alt.test", "<a@b>", "s", "line\n.dot\n..\n.\nend\n");
  desk.AddArticle("alt.test", "<a@b>", text);
  desk.AddArticle("alt.test", "<c@b>", "shared", NewsDesk::Body(".x\n"));
  EXPECT_EQ(desk.Text("<a@b>"), text);
  fake.Serve(desk.Sessions());
  fake.SetPacing(7, 1);

  LineClient c;
  ASSERT_TRUE(c.Connect(fake.Address(), fake.Port()));
  EXPECT_EQ(c.ReadCode(), 200);
  // With require_auth set, GROUP is refused until a full AUTHINFO exchange succeeds; a wrong
  // password means starting again from USER.
  EXPECT_EQ(c.Command("GROUP alt.test"), 480);
  EXPECT_EQ(c.Command("AUTHINFO USER joe"), 381);
  EXPECT_EQ(c.Command("AUTHINFO PASS nope"), 481);
  EXPECT_EQ(c.Command("AUTHINFO USER joe"), 381);
  EXPECT_EQ(c.Command("AUTHINFO PASS pw"), 281);
  std::string reply;
  EXPECT_EQ(c.Command("GROUP alt.test", &reply), 211);
  EXPECT_EQ(reply, "211 2 1 2 alt.test");
  EXPECT_EQ(c.Command("ARTICLE <a@b>", &reply), 220);
  // An article fetched by message-ID is reported with number 0; fetched by number, it shows its
  // own number.
  EXPECT_EQ(reply, "220 0 <a@b>");
  EXPECT_EQ(c.ReadBlock(), text);
  EXPECT_EQ(c.Command("ARTICLE 1", &reply), 220);
  EXPECT_EQ(reply, "220 1 <a@b>");
  EXPECT_EQ(c.ReadBlock(), text);
  EXPECT_EQ(c.Command("BODY 2", &reply), 222);
  EXPECT_EQ(reply, "222 2 <c@b>");
  // The stored ".x\n" comes back with a CRLF line ending.
  EXPECT_EQ(c.ReadBlock(), ".x\r\n");
  EXPECT_EQ(c.Command("ARTICLE <none@b>"), 430);
  EXPECT_EQ(c.Command("QUIT"), 205);
  EXPECT_FALSE(c.ReadLine());

  fake.Stop();  // wakes the held connection
  // The held connection's DATE is recorded even though Hold never answered it.
  EXPECT_EQ(fake.Lines(2), (std::vector<std::string>{"DATE"}));
  EXPECT_EQ(fake.OpenConnections(), 0);
  EXPECT_FALSE(held.ReadLine());
}

}  // namespace
}  // namespace brisel_test
