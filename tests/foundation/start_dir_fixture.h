// A throw-away start directory with data/ and log/ below it, the directory
// globals pointed into it, the console captured, and every global that the
// foundation layer touches put back afterwards: the test binary shares them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace brisel_test {

// Reads the whole file in binary mode, so CR LF and bare CR come back exactly as stored; a file
// that cannot be opened gives an empty string.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and writes in binary mode, so a test decides every line-end byte the code under test
// will see.
inline void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class StartDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything below changes a global, so Restore in TearDown puts back the values
    // the binary had before this test.
    saved_ = Globals::Capture();
    char tmpl[] = "/tmp/brisel_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // datadir and logdir are keys of the table too: reset before pointing them.
    SettingsResetDefaults();
    startdir = root_;
    datadir = PathJoin(root_, "data");
    logdir = PathJoin(root_, "log");
    LogName = PathJoin(root_, "log.tmp");
    tempdir = PathJoin(root_, "temp");
    hostdir = PathJoin(root_, "hosts");
    // Only data and log are created; temp and hosts are named but left for the code under test to
    // make.
    ASSERT_TRUE(MakeDir(datadir));
    ASSERT_TRUE(MakeDir(logdir));
    ininame = "brisel.ini";
    error_active = 0;
    // An anonymous read-write stream that takes the console output and that Console() reads back;
    // fclose in TearDown makes it go away.
    console_ = tmpfile();
    ASSERT_NE(console_, nullptr);
    ConsoleSetStream(console_);
    // Called here after the globals have moved, and again in TearDown after they are restored.
    ProfileFlushCache();
  }

  void TearDown() override {
    // Only a log opened through StartLog and not closed through StopLog is stopped here.
    if (log_open_) LogStop();
    // The console goes back to stdout before the capture stream is closed, so later output never
    // reaches a closed FILE.
    ConsoleSetStream(stdout);
    if (console_) fclose(console_);
    SettingsResetDefaults();
    saved_.Restore();
    ProfileFlushCache();
    std::error_code ec;
    // Owner permissions are put back first so remove_all can enter anything a test made
    // unreadable; the error_code overloads keep TearDown from throwing.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  // The main log is filed by TearDown when a test leaves it open.
  void StartLog() {
    ASSERT_EQ(LogStart(), 0);
    log_open_ = true;
  }
  void StopLog() {
    ASSERT_EQ(LogStop(), 0);
    log_open_ = false;
  }

  // Returns everything written since SetUp, not only what is new; the final seek to the end makes
  // later writes append instead of overwriting from the start.
  std::string Console() {
    fflush(console_);
    std::string out;
    rewind(console_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, console_)) > 0) out.append(buf, n);
    fseek(console_, 0, SEEK_END);
    return out;
  }

  std::string InStart(const std::string& name) const { return PathJoin(root_, name); }
  std::string EventLog() const { return Slurp(InStart("!event.log")); }
  std::string WarningLog() const { return Slurp(InStart("!warning.log")); }
  // Removes the side logs so a later EventLog or WarningLog call shows only what follows.
  void ForgetSideLogs() const {
    for (const char* n : {"!event.log", "!warning.log", "!connect.log"}) RemoveFile(InStart(n));
  }

  std::string root_;
  FILE* console_ = nullptr;
  bool log_open_ = false;

 private:
  // A by-value copy of every global the fixture or the foundation layer changes; the atomics
  // error_active and ecounter are stored as their loaded values and assigned back in Restore.
  struct Globals {
    std::string startdir, datadir, logdir, LogName, LogName2, tempdir, hostdir, ininame, gpp_name,
        online_ignore, defAutoPostDir;
    unsigned long subnet_ip;
    std::vector<std::string> ftypes, xtypes, box_name, auto_key;
    int error_active;
    long ecounter;

    static Globals Capture() {
      return Globals{::startdir, ::datadir,  ::logdir,        ::LogName,        ::LogName2,
                     ::tempdir,  ::hostdir,  ::ininame,       ::gpp_name,       ::online_ignore,
                     ::defAutoPostDir, ::subnet_ip, ::ftypes, ::xtypes, ::box_name, ::auto_key,
                     ::error_active.load(), ::ecounter.load()};
    }
    void Restore() const {
      ::startdir = startdir;
      ::datadir = datadir;
      ::logdir = logdir;
      ::LogName = LogName;
      ::LogName2 = LogName2;
      ::tempdir = tempdir;
      ::hostdir = hostdir;
      ::ininame = ininame;
      ::gpp_name = gpp_name;
      ::online_ignore = online_ignore;
      ::defAutoPostDir = defAutoPostDir;
      ::subnet_ip = subnet_ip;
      ::ftypes = ftypes;
      ::xtypes = xtypes;
      ::box_name = box_name;
      ::auto_key = auto_key;
      ::error_active = error_active;
      ::ecounter = ecounter;
    }
  };
  Globals saved_;
};

}  // namespace brisel_test
