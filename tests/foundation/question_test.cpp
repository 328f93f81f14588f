// The unattended answers, their overrides and explicit confirmations.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/profile.h"

namespace {

// Points startdir at a scratch directory and ininame at brisel.ini there, so Question reads its
// overrides from a file that each test writes. TearDown restores both names and flushes the
// profile cache.
class Questions : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-q-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    saved_start_ = startdir;
    saved_ini_ = ininame;
    startdir = tmpl;
    ininame = "brisel.ini";
    ConsoleSetStream(nullptr);
  }
  void TearDown() override {
    std::system(("rm -rf '" + startdir + "'").c_str());
    startdir = saved_start_;
    ininame = saved_ini_;
    ProfileFlushCache();
    ConsoleSetStream(stdout);
  }
  void Ini(const std::string& text) {
    std::ofstream(startdir + "/brisel.ini", std::ios::binary) << text;
    // Flushing the cache makes the next read see the file just written.
    ProfileFlushCache();
  }
  std::string saved_start_, saved_ini_;
};

TEST_F(Questions, UnattendedAnswersAreTheCautiousOnes) {
  // Known ids have fixed unattended answers. An unknown id takes the cautious button of its set:
  // No, Cancel or Abort.
  struct Case {
    const char* id;
    QButtons buttons;
    int answer;
  } cases[] = {
      {"startup.lock", MB_ABORTRETRYIGNORE, IDABORT},
      {"startup.dbtest", MB_YESNO, IDNO},
      {"shutdown.threads", MB_ABORTRETRYIGNORE, IDRETRY},
      {"shutdown.sending", MB_YESNO, IDYES},
      {"confirm.delete-downfile", MB_YESNO, IDNO},
      {"never.heard.of", MB_YESNO, IDNO},
      {"never.heard.of", MB_OKCANCEL, IDCANCEL},
      {"never.heard.of", MB_ABORTRETRYIGNORE, IDABORT},
  };
  for (const auto& c : cases) EXPECT_EQ(Question(c.id, "text", "title", c.buttons), c.answer) << c.id;
}

TEST_F(Questions, SettingsOverrideOnlyWithAnAnswerTheButtonsOffer) {
  // startup.dbtest gets Yes from the file, which overrides its unattended No.
  Ini("[questions]\r\nstartup.dbtest=Yes\r\nstartup.lock=yes\r\n");
  EXPECT_EQ(Question("startup.dbtest", "t", "t", MB_YESNO), IDYES);
  // "yes" is not among Abort, Retry and Ignore: the unattended answer stands.
  EXPECT_EQ(Question("startup.lock", "t", "t", MB_ABORTRETRYIGNORE), IDABORT);
}

TEST_F(Questions, ExplicitYesConfirmsOnlyConfirmations) {
  // true marks the command as given yes. Until UiCaptureEnd, confirm. ids answer Yes and every
  // other id keeps its unattended answer.
  UiCaptureBegin(true);
  EXPECT_EQ(Question("confirm.rebuild-index", "Rebuild?", "Brisel", MB_YESNO), IDYES);
  EXPECT_EQ(Question("startup.dbtest", "Run?", "Brisel", MB_YESNO), IDNO);
  Note("Done.\r\n");
  std::string reply = UiCaptureEnd();
  // The capture shows each question with its answer and each Note, with CRLF turned into plain
  // newlines.
  EXPECT_NE(reply.find("Rebuild?\n-> yes"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Done.\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find('\r'), std::string::npos);
  EXPECT_EQ(Question("confirm.rebuild-index", "Rebuild?", "Brisel", MB_YESNO), IDNO) << "the yes was for one command";
}

// A confirmation a command was not given says what to add, not how a
// dialog was answered.
TEST_F(Questions, AnUnconfirmedCommandSaysToAddYes) {
  // false marks a command without yes. The confirmation answers No, and the capture holds one line
  // saying how to confirm.
  UiCaptureBegin(false);
  EXPECT_EQ(Question("confirm.all-headers", "Fetch every header again?", "Brisel", MB_YESNO), IDNO);
  std::string reply = UiCaptureEnd();
  EXPECT_EQ(reply, "not done: Fetch every header again? (add yes to confirm)\n");
}

}  // namespace
