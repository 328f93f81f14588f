// The upstream engine over real sockets: the reader service and an article
// base in a start directory (so that fetched articles are stored and readers
// can wait for them), the engine's messages routed by the main window, and
// the one-second tick driven by the test.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "platform/files.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "store/btree.h"
#include "store/groups.h"
#include "tests/common/fake_nntp.h"
#include "tests/server/listener_fixture.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "connections/slot_table.h"

namespace {

class Upstream : public ReaderService {
 protected:
  void SetUp() override {
    ReaderService::SetUp();
    msgdir = dir_ + "/msg";
    bagdir = dir_ + "/bags";
    MakeDir(msgdir);
    MakeDir(bagdir);
    to200 = 5;
    to_response_article = 30;
    to_receive_article = 30;
    down_idle_time = 300;
    vfyTimer6 = 0;
    HostTableReset();
    stop_sucking = 0;
    if (getenv("BRISEL_TEST_LOG")) ConsoleSetStream(stderr);
  }
  void TearDown() override {
    for (int i = 1; i < kSlotCount; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1 && slots[static_cast<size_t>(i)].sMode == MODE_UPSTREAM) AsKill(i);
    DownloadManager(0);
    HostTableReset();
    ReaderService::TearDown();
  }
  // Runs the loop until done() or ms; the one-second tick runs every
  // tick_ms meanwhile (0: never).
  bool PumpUntil(const std::function<bool()>& done, int ms = 10000, int tick_ms = 0) {
    int64_t end = LoopNowMs() + ms;
    int64_t next_tick = tick_ms ? LoopNowMs() + tick_ms : INT64_MAX;
    while (!done()) {
      if (LoopNowMs() > end) return false;
      Pump(2);
      if (LoopNowMs() >= next_tick) {
        SlotTimers();
        next_tick += tick_ms;
      }
    }
    return true;
  }
  // A direct action that logs in (bits 7) to the fake; direct_result.
  int Direct(const brisel_test::FakeNntp& fake, int authflag = 0, const std::string& user = "",
             const std::string& pass = "", int tick_ms = 0) {
    post_hostname = fake.Address();
    post_ip = NetAddr{};
    post_port = fake.Port();
    post_authflag = authflag;
    post_authuser = user;
    post_authpass = pass;
    post_servernumber = 0;
    am_downmode = 7;
    direct_result = direct_error = 0;
    if (StartUpstreamAction(ACT_DIRECT) != 0) return direct_result;
    PumpUntil([] { return direct_result != 0; }, 15000, tick_ms);
    return direct_result;
  }
  int UpstreamSlots() const {
    int n = 0;
    for (int i = 1; i < kSlotCount; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1 && slots[static_cast<size_t>(i)].sMode == MODE_UPSTREAM) ++n;
    return n;
  }
  bool Stored(const std::string& id) {
    tree_nr = 1;
    return TreeFind(id) > 0 && (TreeFlags() & (kMsgGroupFile | kMsgDataFile));
  }
  // The article as this server sends it to a reader, in wire form, without
  // its status line and the final ".".
  std::string Served(const std::string& id) {
    int fd = Reader();
    Send(fd, "article " + id + "\r\n");
    std::string b = Block(fd);
    size_t nl = b.find("\r\n");
    if (b.compare(0, 4, "220 ") != 0 || nl == std::string::npos || b.size() < nl + 5) return "reply: " + b;
    return b.substr(nl + 2, b.size() - nl - 2 - 3);
  }
  // A header-only record in a group: the reader sees the header, the body
  // is upstream.
  void HeaderOnly(const std::string& id, const std::string& group = "alt.test") {
    uint8_t rec[16] = {};
    std::span<uint8_t> r(rec);
    PutLe32(r.subspan(0, 4), kMsgHeader);
    PutLe32(r.subspan(4, 4), static_cast<uint32_t>(grp_tab[static_cast<size_t>(GetGroupNumber(group))].grp_code));
    tree_nr = 1;
    ASSERT_EQ(TreeAddRecord(id, rec), 0);
  }
  // A host of the table for a server (upstream kind, no settings file).
  int Host(const std::string& address, int port, const std::string& user = "", const std::string& pass = "") {
    int h = HostAdd(address, address, port, "Usenet", HM_USENET);
    AHOST2& r = host[static_cast<size_t>(h)];
    r.auth = user.empty() ? 0 : 1;
    r.user = user;
    r.pass = pass;
    return h;
  }
};

}  // namespace
