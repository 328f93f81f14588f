// Parts of the main loop that are checked in-process: the exit that is
// refused, and the peer list across restarts.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "server/main_commands.h"
#include "platform/profile.h"
#include "platform/resolver.h"
#include "server/mainloop.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"

namespace {

// Each test gets a temporary start directory with a data subdirectory and the settings name
// brisel.ini. Tests write that file under startdir and call ProfileFlushCache so its new contents
// are read.
class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-m-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    saved_ = {startdir, datadir, ininame};
    startdir = tmpl;
    datadir = startdir + "/data";
    ininame = "brisel.ini";
    std::system(("mkdir -p " + datadir).c_str());
    ConsoleSetStream(nullptr);
    LoopReset();
    LoopInit();
  }
  void TearDown() override {
    std::system(("rm -rf '" + startdir + "'").c_str());
    startdir = saved_[0];
    datadir = saved_[1];
    ininame = saved_[2];
    // The profile cache is flushed after the directory is gone, so settings cached from this
    // test's brisel.ini are not seen by later tests.
    ProfileFlushCache();
    ConsoleSetStream(stdout);
    // ExitInOrder sets these flags. Clearing them keeps the next test from starting in the middle
    // of an exit.
    window_exitflag = 0;
    stop_sucking = 0;
    LoopReset();
  }
  std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::vector<std::string> saved_;
};

TEST_F(MainLoop, RefusedExitGivesDownloadsBack) {
  // The profile answers the shutdown question with abort, so the exit is refused while threads
  // remain.
  std::ofstream(startdir + "/brisel.ini") << "[questions]\r\nshutdown.threads=abort\r\n";
  ProfileFlushCache();
  stop_sucking = 1;  // the operator had stopped downloads before
  ExitInOrder();
  ASSERT_EQ(window_exitflag, 1);
  // While the exit waits, stop_sucking reads 2. After the refusal it must go back to the
  // operator's 1, not to 0.
  ASSERT_EQ(stop_sucking, 2);
  // With one live thread, WaitForThreads returns false, clears window_exitflag and gives back the
  // earlier stop state.
  thread_counter = 1;
  EXPECT_FALSE(WaitForThreads());
  thread_counter = 0;
  EXPECT_EQ(window_exitflag, 0);
  EXPECT_EQ(stop_sucking, 1);
  // With no thread left the exit goes ahead.
  ExitInOrder();
  EXPECT_TRUE(WaitForThreads());
}

TEST_F(MainLoop, FetchAllAgainForgetsTheHostsHighWaterMarks) {
  // The yes answer in the profile lets FetchAllAgain go ahead without a prompt.
  std::ofstream(startdir + "/brisel.ini") << "[questions]\r\nconfirm.fetch-all-again=yes\r\n";
  ProfileFlushCache();
  std::string saved_hostdir = hostdir;
  hostdir = startdir + "/hosts";
  std::system(("mkdir -p " + hostdir).c_str());
  HostTableReset();
  int h = HostAdd("news.high.example", "UseNet-1", 119, "Usenet", HM_USENET);
  ASSERT_GT(h, 0);
  // HighSet writes a high-water file for the host. Asserting that the file exists makes its later
  // absence show that FetchAllAgain deleted it.
  ASSERT_EQ(HighSet(h, "alt.test", 100, 1), 0);
  ASSERT_EQ(access(HighFilePath(h).c_str(), F_OK), 0);
  FetchAllAgain();
  EXPECT_NE(access(HighFilePath(h).c_str(), F_OK), 0);
  EXPECT_EQ(HighGet(h, "High", "alt.test"), 0);
  // StopDownload and HostTableReset undo the download state and the host table this test set up;
  // hostdir is restored last.
  StopDownload();
  HostTableReset();
  hostdir = saved_hostdir;
}

TEST_F(MainLoop, PeersOfTheSavedListGetTheirVolumes) {
  std::string saved_hostdir = hostdir;
  hostdir = startdir + "/hosts";
  std::system(("mkdir -p " + hostdir).c_str());
  HostTableReset();
  // Written before LoggingRead so the peer named in logging.txt can take its volumes from
  // Vol-peer-a.ini. The values 123.000000 and 4.000000 come back as 123 and 4.
  std::ofstream(hostdir + "/Vol-peer-a.ini", std::ios::binary) << "[peer-a]\r\nin=123.000000\r\nout=4.000000\r\n";
  std::ofstream(datadir + "/logging.txt", std::ios::binary) << "/10.0.0.5|peer-a:1119\\Brisel\r\n";
  LoggingRead();
  ASSERT_EQ(MAXHOST, 1);
  EXPECT_EQ(host[1].name, "peer-a");
  EXPECT_EQ(host[1].volin, 123);
  EXPECT_EQ(host[1].volout, 4);
  HostTableReset();
  hostdir = saved_hostdir;
}

TEST_F(MainLoop, PeerListSurvivesARestart) {
  HostTableReset();
  MyName = "me";
  MyNNTP = 119;
  vfyTimer8 = 2;
  // Four lines: a peer with a port and two software names, a junk line, a peer without a port, and
  // this host's own name and port.
  std::ofstream(datadir + "/logging.txt", std::ios::binary)
      << "/10.0.0.5|peer-a:1119\\Brisel,Other\r\n"
      << "junk line\r\n"
      << "/10.0.0.6|peer-b\\Brisel\r\n"
      << "/127.0.0.1|me:119\\Brisel\r\n";
  LoggingRead();
  // LoggingRead moves the file aside to logging.txt.old, so a new logging.txt exists only once
  // LoggingWrite has written it.
  EXPECT_FALSE(std::ifstream(datadir + "/logging.txt").good());
  EXPECT_TRUE(std::ifstream(datadir + "/logging.txt.old").good());
  LoggingWrite();
  std::string text = Read(datadir + "/logging.txt");
  EXPECT_NE(text.find("/10.0.0.5|peer-a:1119\\Brisel,Other\r\n"), std::string::npos) << text;
  // peer-b had no port in the file and is written back with portNntp.
  EXPECT_NE(text.find("/10.0.0.6|peer-b:" + std::to_string(portNntp) + "\\Brisel\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("junk"), std::string::npos);
  HostTableReset();
  // With an empty host table, LoggingWrite creates no file at all.
  LoggingWrite();
  EXPECT_FALSE(std::ifstream(datadir + "/logging.txt").good()) << "no peers: no file";
  vfyTimer8 = 0;
  MyName.clear();
}

}  // namespace
