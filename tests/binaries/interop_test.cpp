// Agreement with the uudeview package: what uuenview encodes decodes here to
// the original bytes, and postings built here decode to the same bytes with
// uudeview as with this decoder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "decode_fixture.h"

// posix_spawnp gets the test's own environment through this, so the tools see the same PATH that
// OnPath() searched.
extern char** environ;

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

// Falls back to "/usr/bin:/bin" when PATH is unset. Taking "/a:/b" as an example: the first ':' is
// at 2, so "/a" is checked and start becomes 3. No further ':' is found, so end is 5, "/b" is
// checked and start becomes 6. That is past size() and ends the loop. The <= lets an empty entry
// after a trailing ':' still be tried.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (access(PathJoin(dirs.substr(start, end - start), program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs a program with stdin from /dev/null, stdout into a file and stderr
// beside it (".err"); the exit status, or -1.
int RunTool(const std::vector<std::string>& words, const std::string& stdout_file) {
  // argv needs non-const char*, so the words are copied, and the copies must outlive the spawn.
  std::vector<std::string> w = words;
  std::vector<char*> argv;
  for (std::string& s : w) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These file actions run only in the child, so the test's own stdin, stdout and stderr stay as
  // they were.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (stdout_file + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Other tests let the kernel reap children; this one waits for its own.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, &old);
  pid_t pid = -1;
  int status = -1;
  // The tool's exit code is returned only for a normal exit. A failed spawn, a failed wait or
  // death by a signal all give -1.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid)
    status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  else
    status = -1;
  // The earlier SIGCHLD disposition is put back only after the child has been collected.
  sigaction(SIGCHLD, &old, nullptr);
  posix_spawn_file_actions_destroy(&fa);
  return status;
}

// Skipping in SetUp skips every test of the suite on machines without both tools, instead of
// failing them.
class Uudeview : public brisel_test::DecodeTest {
 protected:
  void SetUp() override {
    DecodeTest::SetUp();
    if (!OnPath("uuenview") || !OnPath("uudeview")) GTEST_SKIP() << "the uudeview package is not installed";
  }
};

TEST_F(Uudeview, FilesEncodedByUuenviewDecodeIdentically) {
  // The data is long random bytes followed by the AllBytes helper's output, and the fixed seed
  // makes runs repeatable.
  const std::string data = brisel_test::RandomBytes(300000, 21) + brisel_test::AllBytes(20000);
  const std::string src = InStart("pic.bin"), parts = InStart("parts"), enc = InStart("enc.txt");
  Spit(src, data);
  ASSERT_TRUE(MakeDir(parts));
  struct Case {
    const char* what;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {"yEnc", {"uuenview", "-y", src}},
      {"uuencode", {"uuenview", "-u", src}},
      {"base64 MIME", {"uuenview", "-b", "-a", src}},
      {"yEnc parts joined", {"uuenview", "-y", "-500", "-od", parts, src}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RunTool(c.command, enc), 0);
    std::string text = Slurp(enc);
    // Only the last case writes into parts, so the earlier cases find the directory empty and
    // decode stdout alone. The split case appends every part file to the text.
    std::vector<std::string> pieces = ListDir(parts);
    for (const std::string& p : pieces) text += Slurp(PathJoin(parts, p));
    // More than two part files carrying "=ypart" lines show that the multipart yEnc form was
    // really produced.
    if (!pieces.empty()) {
      EXPECT_GT(pieces.size(), 2u);
      EXPECT_NE(text.find("=ypart begin="), std::string::npos);
    }
    // Outputs and the error flag are reset for each case, so a case is judged only by its own
    // decode.
    ClearOut();
    ad_errflag = 0;
    EXPECT_EQ(Decode(text), 0);
    EXPECT_EQ(ad_errflag, 0);
    // Exactly one file comes out, named after the source's base name, whatever the encoding.
    ASSERT_EQ(Out(), std::vector<std::string>{"pic.bin"});
    EXPECT_TRUE(OutFile("pic.bin") == data);
  }
}

TEST_F(Uudeview, PostingsBuiltHereDecodeAlikeWithUudeview) {
  // Fixed seed 22 keeps the random half the same on every run.
  const std::string data = brisel_test::AllBytes(50000) + brisel_test::RandomBytes(50000, 22);
  const std::string theirs = InStart("theirs");
  ASSERT_TRUE(MakeDir(theirs));
  struct Case {
    const char* what;
    std::string article;
    std::string name;
  };
  const Case cases[] = {
      {"yEnc joined", brisel_test::YencJoined("y.bin", data, 30000), "y.bin"},
      {"yEnc lines of 61", brisel_test::YencSingle("s.bin", data, 61), "s.bin"},
      {"uuencode", brisel_test::Uuencode("begin 644 u.bin", data), "u.bin"},
      {"base64 MIME",
       "Mime-Version: 1.0\r\nContent-Type: application/octet-stream; name=\"b.bin\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n" +
           brisel_test::Base64(data),
       "b.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ad_errflag = 0;
    EXPECT_EQ(Decode(c.article), 0);
    EXPECT_EQ(ad_errflag, 0);
    // uudeview reads in.ntx from the start directory and writes into theirs/, where the trailing
    // '/' makes the path a directory. Its log and stderr go to uu.log and uu.log.err.
    ASSERT_EQ(RunTool({"uudeview", "-i", "-o", "-q", "-n", "-p", theirs + "/", InStart("in.ntx")}, InStart("uu.log")), 0);
    const std::string ours = OutFile(c.name), other = Slurp(PathJoin(theirs, c.name));
    // The first check shows this decoder restored the source. The second shows uudeview produced
    // the same bytes from the same article.
    EXPECT_TRUE(ours == data);
    EXPECT_TRUE(other == ours);
  }
}

}  // namespace
