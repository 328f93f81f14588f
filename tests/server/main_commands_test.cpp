/*
 * Runs the numbered main-menu commands in-process and checks what each one does. Each test gets a
 * temporary start directory with a data subdirectory and a fresh event loop. Commands are called
 * through Run, which puts RunMenuCommand between UiCaptureBegin and UiCaptureEnd: the notes the
 * command makes come back as text, and any question it asks is answered by the yes flag. TearDown
 * deletes the directory and restores the saved directories, the console stream, the download stop
 * switch and the loop, so the globals the commands change do not reach the next test.
 */
#include "server/main_commands.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/loop.h"
#include "store/base.h"
#include "upstream/feed.h"
#include "upstream/session.h"

namespace {

class MainCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-mc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Saved before they are overwritten, so TearDown can put back the values the rest of the
    // process expects.
    saved_ = {startdir, datadir};
    startdir = tmpl;
    datadir = startdir + "/data";
    std::system(("mkdir -p " + datadir).c_str());
    ConsoleSetStream(nullptr);
    LoopReset();
    LoopInit();
  }
  void TearDown() override {
    // The path is quoted so rm -rf gets it as one argument. This must run before startdir is
    // restored, because the temporary path is read from it.
    std::system(("rm -rf '" + startdir + "'").c_str());
    startdir = saved_[0];
    datadir = saved_[1];
    ConsoleSetStream(stdout);
    // Several commands flip the download stop switch. Zeroing it keeps a later test from starting
    // with downloads stopped.
    stop_sucking = 0;
    LoopReset();
  }
  // What the command noted, as the control channel collects it: a line per
  // note.
  static std::string Run(int number, bool yes = false) {
    // Capture has to begin before the command and end after it. UiCaptureEnd returns the collected
    // notes, and yes answers any question the command asks.
    UiCaptureBegin(yes);
    RunMenuCommand(number);
    return UiCaptureEnd();
  }
  std::vector<std::string> saved_;
};

// A signal, the fatal-log hook and `menu N` reach the commands by number:
// a number wired to the wrong command would quit on a reload.
TEST_F(MainCommands, NumbersNameTheirCommands) {
  const struct {
    int number;
    MainCommand command;
  } kCases[] = {
      {kMenuQuickExit, QuickExit},      {kMenuReloadSettings, ReloadSettings}, {104, ExitInOrder},
      {120, StartListeners},            {119, StopListeners},                  {122, Login},
      {103, LoginFetchHeaders},         {212, LoginFetchMessages},             {136, DeleteMarkedList},
      {141, DeleteMissingList},         {130, FetchAllAgain},                  {235, VerifyIntensive},
      {237, VerifyAndRepair},           {238, ExpireMessageIdIndex},           {241, RebuildMessageIdIndex},
      {153, SchedulerOff},              {154, SchedulerOn},                    {155, SchedulerReload},
      {230, FullAutoOff},               {231, FullAutoOn},                     {140, DownloadsFullSpeed},
      {151, DownloadsNormalSpeed},
  };
  for (const auto& c : kCases) EXPECT_EQ(MainCommandByNumber(c.number), c.command) << c.number;
  // A number with no command gives a null pointer, not a default command.
  EXPECT_EQ(MainCommandByNumber(99), nullptr);
}

TEST_F(MainCommands, WhatACommandByNumberSays) {
  // Commands 140, 161 and 165 change these process-wide speed settings, so they are saved here and
  // restored at the end.
  const long saved_speed = send_bytes;
  const int saved_fullspeed = flag_down_fullspeed;
  const struct {
    int number;
    int stopped_before;  // stop_sucking
    const char* says;
    int stopped_after;
  } kCases[] = {
      {143, 1, "Downloads enabled.\n", 0},
      {124, 1, "Downloads enabled.\n", 0},  // the stop switch, when stopped
      {140, 0, "Downloads at full speed.\n", 0},
      {161, 0, "Output Speed is set to: \n 1460 Bytes per second.\n", 0},
      {165, 0, "Output Speed is set to: \n 7300 Bytes per second.\n", 0},
      {350, 0, "This dialog is not available: edit the settings file and reload.\n", 0},
      {998, 0, "This dialog is not available: edit the settings file and reload.\n", 0},
      {5, 0, "Unknown command.\n", 0},
      {999, 0, "Unknown command.\n", 0},
  };
  for (const auto& c : kCases) {
    stop_sucking = c.stopped_before;
    EXPECT_EQ(Run(c.number), c.says) << c.number;
    EXPECT_EQ(stop_sucking, c.stopped_after) << c.number;
  }
  // Only the last speed command run is still in effect: 165 leaves 7300 bytes per second in place
  // of the 1460 that 161 set.
  EXPECT_EQ(send_bytes, 7300);
  send_bytes = saved_speed;
  flag_down_fullspeed = saved_fullspeed;
}

// The two list deletions ask first, and each deletes its own list only.
TEST_F(MainCommands, ListDeletionsAskAndDeleteTheirOwnList) {
  const struct {
    int number;
    bool yes;
    bool marked_left, missing_left;
  } kCases[] = {
      {136, false, true, true},
      {141, false, true, true},
      {136, true, false, true},
      {141, true, true, false},
  };
  const std::string marked = datadir + "/DownFile.txt", missing = datadir + "/DownMiss.txt";
  for (const auto& c : kCases) {
    std::ofstream(marked) << "<a@b>\r\n";
    std::ofstream(missing) << "<c@d>\r\n";
    // With yes false the question is refused and both files stay. With yes true, 136 removes only
    // DownFile.txt and 141 removes only DownMiss.txt.
    Run(c.number, c.yes);
    EXPECT_EQ(access(marked.c_str(), F_OK) == 0, c.marked_left) << c.number << " yes " << c.yes;
    EXPECT_EQ(access(missing.c_str(), F_OK) == 0, c.missing_left) << c.number << " yes " << c.yes;
  }
}

TEST_F(MainCommands, FeedStopLevelsRiseEachTheirOwn) {
  // Both levels start at zero so each command's single step shows. 176 raises feed_defstop to 1
  // without a note and leaves feed_stop alone; then 214 raises feed_stop.
  feed_stop = feed_defstop = 0;
  EXPECT_EQ(Run(176), "");
  EXPECT_EQ(feed_defstop, 1);
  EXPECT_EQ(feed_stop, 0);
  Run(214);
  EXPECT_EQ(feed_stop, 1);
  feed_stop = feed_defstop = 0;
}

}  // namespace
