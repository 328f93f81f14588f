// A start directory with a server directory, a base directory, an open
// message-ID index and groups added through the group list.
#pragma once

#include <array>
#include <string>

#include "../foundation/start_dir_fixture.h"
#include "store/base.h"
#include "store/btree.h"
#include "platform/loop.h"
#include "store/groups.h"
#include "store/xover.h"

namespace brisel_test {

class StoreTest : public StartDirTest {
 protected:
  void SetUp() override {
    StartDirTest::SetUp();
    serverdir = InStart("server");
    basedir = InStart("Base");
    ASSERT_TRUE(MakeDir(serverdir));
    ASSERT_TRUE(MakeDir(basedir));
    MakeDir(tempdir);
    group_anz = 0;
    grp_tab.assign(1, GroupEntry{});
    grp_reco.clear();
    GroupCodesForget();
    tree_nr = 1;
    ASSERT_EQ(TreeStart(0), 0);
    BaseInit();
  }
  void TearDown() override {
    long_job_turn_hook = nullptr;  // a test that failed half-way leaves none behind
    BaseShutdown();
    TreeStop();
    group_anz = 0;
    grp_tab.assign(1, GroupEntry{});
    grp_reco.clear();
    GroupCodesForget();
    StartDirTest::TearDown();
  }
  int AddGroup(const std::string& name, bool data_store = false) {
    EXPECT_EQ(AddNewGroup(name, 1, 0, 1), 0);
    int n = GetGroupNumber(name);
    grp_tab[static_cast<size_t>(n)].grp_base = data_store;
    return n;
  }
  GroupEntry& Group(const std::string& name) { return grp_tab[static_cast<size_t>(GetGroupNumber(name))]; }
  // Writes an article file in the temporary directory.
  std::string Article(const std::string& msgid, const std::string& body, const std::string& extra = "") {
    std::string path = PathJoin(tempdir, "in" + std::to_string(++made_) + ".ntx");
    Spit(path, "From: a@b.example\r\nSubject: test " + msgid + "\r\nNewsgroups: alt.test\r\nMessage-ID: " + msgid +
                   "\r\n" + extra + "Lines: 3\r\n\r\n" + body);
    return path;
  }
  // The record of a Message-ID: flags, where, number, servers (flags -1 when absent).
  std::array<long, 4> Record(const std::string& msgid) {
    tree_nr = 1;
    if (TreeFind(msgid) <= 0) return {-1, 0, 0, 0};
    return {static_cast<long>(TreeFlags()), TreeInfoField(4), TreeInfoField(8), TreeInfoField(12)};
  }
  // Reads the article back by Message-ID.
  std::string Fetch(const std::string& msgid, const std::string& group, int* result = nullptr) {
    int r = DataGetArticle(2, msgid, 0, group);
    if (result) *result = r;
    if (r != 0) return "<none>";
    std::string out(static_cast<size_t>(base_length), '\0');
    size_t n = fread(out.data(), 1, out.size(), base_fp);
    out.resize(n);
    cclose(base_fp);
    base_fp = nullptr;
    return out;
  }
  // A fresh overview file in the group directory.
  std::string Xov(const std::string& group, const std::string& name, const std::string& lines,
                  const std::string& server = "news.example") {
    std::string path = PathJoin(GroupDir(group), name);
    Spit(path, "Server: " + server + "\r\nNewsgroup: " + group + "\r\n" + lines);
    return path;
  }
  int made_ = 0;
};

}  // namespace brisel_test
