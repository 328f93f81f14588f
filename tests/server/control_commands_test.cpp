#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/control.h"
#include "platform/loop.h"
#include "server/mainloop.h"
#include "store/base.h"
#include "upstream/session.h"

namespace {

class ControlCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-cc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_dirs_ = {startdir, datadir};
    startdir = dir_;  // the event log of an unknown command lands here
    datadir = dir_ + "/data";
    ConsoleSetStream(nullptr);
    LoopReset();
    LoopInit();
    ASSERT_TRUE(ControlOpen(dir_ + "/brisel.sock", ControlDispatch));
  }
  void TearDown() override {
    ControlClose();
    LoopReset();
    ConsoleSetStream(stdout);
    boot_active = saved_boot_;
    startdir = saved_dirs_[0];
    datadir = saved_dirs_[1];
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Sends one command as brisel-ctl does and runs the loop until the reply
  // is in; the reply's text.
  std::string Call(const std::string& line) {
    std::string received;
    std::atomic<bool> done{false};
    std::thread client([&] {
      ControlCall(dir_ + "/brisel.sock", line, &received);
      done = true;
    });
    const int64_t end = LoopNowMs() + 20000;  // a safety net, not a measure
    while (!done && LoopNowMs() < end) {
      LoopPoll(10);
      LoopPumpAll();
    }
    if (!done) ControlClose();  // a client still waiting sees the end
    client.join();
    std::string text;
    ControlUnframe(received, &text);
    return text;
  }
  std::string dir_;
  std::vector<std::string> saved_dirs_;
  const int saved_boot_ = boot_active;
};

// A command of the main window runs on the loop's next turn: while the
// daemon still starts it is refused and does nothing; afterwards its notes
// are the reply, and a handler's errors stay its own.
TEST_F(ControlCommands, MainWindowCommandsAnswerWithTheirNotesAndWaitForTheStart) {
  const long saved_speed = send_bytes;
  const int saved_fullspeed = flag_down_fullspeed;
  const struct {
    int booting;
    const char* line;
    const char* reply;
    int fullspeed_after;
  } kCases[] = {
      {1, "fullspeed", "refused: still starting up\n", 0},
      {1, "menu 140", "refused: still starting up\n", 0},
      {0, "menu 161", "Output Speed is set to: \n 1460 Bytes per second.\n", 0},
      {0, "menu", "error: menu needs a command number\n", 0},
      {0, "menu 70000", "error: menu needs a command number\n", 0},
      {0, "menu 5", "Unknown command.\n", 0},
      {0, "download-enable", "Downloads enabled.\n", 0},
      {0, "fullspeed", "Downloads at full speed.\n", 1},
      {0, "normalspeed", "Downloads at normal speed.\n", 0},
      {0, "menu 140 yes", "Downloads at full speed.\n", 1},
  };
  for (const auto& c : kCases) {
    boot_active = c.booting;
    flag_down_fullspeed = 0;
    EXPECT_EQ(Call(c.line), c.reply) << c.line;
    EXPECT_EQ(flag_down_fullspeed, c.fullspeed_after) << c.line;
  }
  send_bytes = saved_speed;
  flag_down_fullspeed = saved_fullspeed;
  stop_sucking = 0;
}

// help lists every command with its arguments from the one table.
TEST_F(ControlCommands, HelpShowsEachCommandWithItsArguments) {
  boot_active = 0;
  const std::string help = Call("help");
  for (const char* line : {"menu N [yes] - any menu command by number\n", "reload - read the server configuration again\n",
                           "socket-kill SLOT - end a connection at once\n",
                           "verify [quick|intensive|everything|extreme] [GROUP] | stop - test the article base\n"})
    EXPECT_NE(help.find(line), std::string::npos) << line;
}

}  // namespace
