// A running NNTP listener in this process, and blocking test clients that
// call from any 127.0.0.x address while the loop runs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "server/access.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "store/btree.h"
#include "store/groups.h"
#include "tests/common/free_port.h"

namespace {

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-s-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = {startdir, datadir, hostdir};
    SettingsResetDefaults();
    startdir = dir_;
    datadir = dir_ + "/data";
    // Switching a host off writes its volume file there: never into the
    // current directory.
    hostdir = dir_ + "/hosts";
    std::system(("mkdir -p " + datadir + " " + hostdir).c_str());
    ConsoleSetStream(nullptr);
    MyName = "testhost";
    MyDomain = "test.invalid";
    subnet_ip = IpsToIp("10.9.8.0");
    local_ip = IpsToIp("10.9.8.7");
    local_ips = "10.9.8.7";
    port_ = FreePort();
    MyNNTP = port_;
    MyHTTP = 0;
    portSmtp = 0;
    bind_nntp = "127.0.0.1";
    LoopReset();
    LoopInit();
    ResetAllSockets();
    sMax = 90;
    ASSERT_EQ(StartServer(), 0);
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    StopServer();
    for (int i = 1; i < kSlotCount; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1) {
        ws_abort(static_cast<SOCKET>(slots[static_cast<size_t>(i)].sId));
        FreeSocket(i);
      }
    ResetAllSockets();
    ws_reset_all();
    LoopReset();
    SettingsResetDefaults();
    subnet_ip = 0;
    local_ip = 0;
    startdir = saved_[0];
    datadir = saved_[1];
    hostdir = saved_[2];
    std::system(("rm -rf '" + dir_ + "'").c_str());
    ConsoleSetStream(stdout);
  }
  void Pump(int ms) {
    int64_t end = LoopNowMs() + ms;
    do {
      LoopPoll(2);
      LoopPumpAll();
    } while (LoopNowMs() < end);
  }
  int Connect(const char* from) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = inet_addr(from);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    clients_.push_back(fd);
    return fd;
  }
  // One line from the server, running the loop meanwhile; "" on timeout,
  // "<eof>" when the server closed.
  std::string Line(int fd, int ms = 3000) {
    std::string& buf = pending_[fd];
    int64_t end = LoopNowMs() + ms;
    while (LoopNowMs() < end) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        return l;
      }
      char b[512];
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n > 0) {
        buf.append(b, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return "<eof>";
      Pump(2);
    }
    return "";
  }
  void Send(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
  std::string Greeting() {
    return "200 Brisel <testhost> ver2007 bw" + std::to_string(send_bytes) + ",";
  }

  std::string dir_;
  std::vector<std::string> saved_;
  uint16_t port_ = 0;
  std::vector<int> clients_;
  std::map<int, std::string> pending_;
};

// The reader service on that listener, over an empty article base in the
// start directory (server, temp and base directories, the message-ID index,
// the group list): the common ground of the reader tests.
class ReaderService : public Listener {
 protected:
  void SetUp() override {
    Listener::SetUp();
    serverdir = dir_ + "/server";
    tempdir = dir_ + "/temp";
    basedir = dir_ + "/Base";
    MakeDir(serverdir);
    MakeDir(tempdir);
    MakeDir(basedir);
    flag_all_headers = 0;
    flag_lan_headers = 0;
    share_max = 40;
    ASSERT_EQ(TreeStart(0), 0);
    ReadGroupList();
  }
  void TearDown() override {
    TreeStop();
    Listener::TearDown();
  }
  // A reply line and, for multi-line replies, the lines up to ".".
  std::string Block(int fd, int ms = 3000) {
    std::string out, l;
    while (!(l = Line(fd, ms)).empty() && l != "<eof>") {
      out += l;
      if (l == ".\r\n") break;
    }
    return out;
  }
  std::string Ask(int fd, const std::string& cmd, int ms = 3000) {
    Send(fd, cmd + "\r\n");
    return Line(fd, ms);
  }
  // A reader connected from `from`, past its greeting.
  int Reader(const char* from = "127.0.0.1") {
    int fd = Connect(from);
    EXPECT_EQ(Line(fd).substr(0, 3), "200");
    return fd;
  }
};

}  // namespace
