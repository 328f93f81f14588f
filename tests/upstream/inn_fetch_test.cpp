// INN as the real upstream: articles ordered through the queue arrive from it
// byte for byte (only the Path line gains this server's element), with and
// without a login.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_fixture.h"
#include "store/groups.h"
#include "tests/common/inn_server.h"
#include "tests/common/line_client.h"

namespace {

namespace ft = brisel_test;

class InnFetch : public Upstream {
 protected:
  // What a reader of this server must get for an article INN serves: the
  // same bytes in wire form, with "testhost-brisel!" at the head of Path.
  static std::string Expected(const std::string& inn_text) {
    std::string want = ft::StuffBody(inn_text);
    size_t p = want.find("Path: ");
    if (p == 0 || (p != std::string::npos && want.compare(p - 2, 2, "\r\n") == 0))
      want.insert(p + 6, "testhost-brisel!");
    return want;
  }
  void FetchAndCompare(ft::InnServer& inn, const std::string& group, const std::vector<std::string>& ids) {
    ASSERT_EQ(AddNewGroup(group, 1, 0, 0), 0);
    for (const auto& id : ids) ASSERT_EQ(OrderDownload(group, id, 10), 0) << id;
    ASSERT_TRUE(PumpUntil(
        [&] {
          for (const auto& id : ids)
            if (!Stored(id)) return false;
          return true;
        },
        30000));
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      auto text = inn.ArticleBytes(id);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(Served(id), Expected(*text));
    }
  }
  static std::string Body(int lines) {
    std::string b;
    for (int i = 0; i < lines; ++i) {
      if (i % 50 == 0) b += ".";
      if (i == 7) b += ".\n";
      b += "=y" + std::string(120, static_cast<char>('A' + i % 26)) + "\n";
    }
    return b;
  }
};

TEST_F(InnFetch, OrderedArticlesArriveByteForByte) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string group = "brisel.fetch.plain";
  ASSERT_TRUE(inn->AddGroup(group));
  const std::vector<std::string> ids{"<small@inn.test>", "<dots@inn.test>", "<big@inn.test>"};
  ASSERT_TRUE(inn->Post(group, ids[0], "small", "hello\n"));
  ASSERT_TRUE(inn->Post(group, ids[1], "dots", ".\n..\n.x\n\nlast\n"));
  ASSERT_TRUE(inn->Post(group, ids[2], "big", Body(3000)));
  Host(inn->Address(), inn->Port());
  FetchAndCompare(*inn, group, ids);
}

TEST_F(InnFetch, ALoginThatTheServerAsksFor) {
  ft::InnServer inn;
  ft::InnOptions o;
  o.address = "127.0.0.3";
  o.groups = {"brisel.fetch.auth"};
  o.user = "reader";
  o.password = "Pa55-word";
  if (!inn.Start(o)) GTEST_SKIP() << "INN not available: " << inn.Error();
  ASSERT_TRUE(inn.Post("brisel.fetch.auth", "<auth@inn.test>", "auth", Body(40)));
  Host(inn.Address(), inn.Port(), "reader", "Pa55-word");
  FetchAndCompare(inn, "brisel.fetch.auth", {"<auth@inn.test>"});
}

TEST_F(InnFetch, AReaderWaitingForAnArticleGetsItAsINNServesIt) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string group = "brisel.fetch.proxy";
  ASSERT_TRUE(inn->AddGroup(group));
  ASSERT_TRUE(inn->Post(group, "<relay@inn.test>", "relay", Body(2000)));
  Host(inn->Address(), inn->Port());
  ASSERT_EQ(AddNewGroup(group, 1, 0, 0), 0);
  HeaderOnly("<relay@inn.test>", group);
  flag_loc_proxy = 1;
  int fd = Reader();
  Send(fd, "group " + group + "\r\narticle <relay@inn.test>\r\n");
  EXPECT_EQ(Line(fd).substr(0, 4), "211 ");
  auto text = inn->ArticleBytes("<relay@inn.test>");
  ASSERT_TRUE(text.has_value());
  // As INN has it, Path and all, while the stored copy carries this server.
  EXPECT_EQ(Block(fd, 20000), "220 0 <relay@inn.test> head and body follows\r\n" + ft::StuffBody(*text) + ".\r\n");
  ASSERT_TRUE(PumpUntil([&] { return Stored("<relay@inn.test>"); }));
  EXPECT_EQ(Served("<relay@inn.test>"), Expected(*text));
}

}  // namespace
