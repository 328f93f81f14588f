// Free space against the minimum, and the clean-up that deletes only what the
// operator named and never a file in use.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/diskspace.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"

namespace {

// Free block count that the fake probe reports; each test sets it before CheckDiskSpace or Clean
// reads the disk.
unsigned long long g_free_blocks = 0;
// Installed as disk_probe in SetUp. It reports 4096-byte blocks, so 256 free blocks make one MB in
// the tests' figures.
DiskMeasure Fake(const std::string&) { return {true, 4096, g_free_blocks, 1000000}; }

class Disk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-d-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // TearDown restores these by index, so this order must match its saved_[0] to saved_[5].
    saved_ = {startdir, datadir, logdir, bagdir, msgdir, filedir};
    startdir = dir_;
    // datadir, msgdir and filedir share dir_/x. logdir and bagdir get directories of their own on
    // the next two lines.
    datadir = logdir = bagdir = msgdir = filedir = dir_ + "/x";
    logdir = dir_ + "/log";
    bagdir = dir_ + "/bag";
    MakeDir(datadir);
    MakeDir(logdir);
    MakeDir(bagdir);
    ConsoleSetStream(nullptr);
    disk_probe = Fake;
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    startdir = saved_[0];
    datadir = saved_[1];
    logdir = saved_[2];
    bagdir = saved_[3];
    msgdir = saved_[4];
    filedir = saved_[5];
    min_disk_free = 100;
    ConsoleSetStream(stdout);
  }
  std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void Make(const std::string& p, size_t size) { std::ofstream(p, std::ios::binary) << std::string(size, 'x'); }
  std::string dir_;
  std::vector<std::string> saved_;
};

TEST_F(Disk, MinimumIsEnoughButJustBelowIsNot) {
  min_disk_free = 100;
  g_free_blocks = 100ull * 256;  // exactly 100 MB
  EXPECT_EQ(CheckDiskSpace(), 0);
  EXPECT_FLOAT_EQ(disk_free, 100.0f);
  // 100*256-26 = 25574 blocks of 4096 bytes is about 99.90 MB. That prints as 99.9, just under the
  // minimum of 100.
  g_free_blocks = 100ull * 256 - 26;  // 99.9 MB
  EXPECT_EQ(CheckDiskSpace(), -1);
  // The shortage is reported in !event.log under startdir, which is dir_ here.
  EXPECT_NE(Read(dir_ + "/!event.log").find("Disk Space too low !  (99.9 MB of"), std::string::npos);
}

TEST_F(Disk, CleanupDeletesOnlyConfirmedTopicsAndNeverOpenFiles) {
  // 2^20 free blocks is far above the minimum, so space is never the reason for what Cleanup does
  // here.
  g_free_blocks = 1u << 20;
  for (size_t sz : {0u, 1u, 4095u, 4096u}) Make(bagdir + "/b" + std::to_string(sz) + ".bag", sz);
  Make(logdir + "/log00001.txt", 10);
  aDsp = 0;
  cln_confirmed = 0;
  EXPECT_EQ(Cleanup(), 0);
  EXPECT_EQ(ListDir(bagdir, "*.bag").size(), 4u) << "unattended: nothing deleted";
  FILE* held = fopen((bagdir + "/b1.bag").c_str(), "rb");
  ASSERT_NE(held, nullptr);
  // Bit 4 names the bag files only. b1.bag stays open through this pass, so it must survive it.
  cln_confirmed = 1u << 4;
  EXPECT_EQ(Cleanup(), 0);
  cln_confirmed = 0;
  fclose(held);
  EXPECT_EQ(ListDir(bagdir, "*.bag"), std::vector<std::string>{"b1.bag"});
  EXPECT_TRUE(FileExists(logdir + "/log00001.txt")) << "topic 1 was not named";
}

// 0, 1, 4095 and 4096 bytes take 1, 1, 1 and 2 clusters.
TEST_F(Disk, ClusterAccounting) {
  g_free_blocks = 1u << 20;
  for (size_t sz : {0u, 1u, 4095u, 4096u}) Make(bagdir + "/b" + std::to_string(sz) + ".bag", sz);
  FILE* cap = tmpfile();
  ConsoleSetStream(cap);
  // Reads the fake's measure first; the expected cluster counts below assume its 4096-byte blocks.
  CheckDiskSpace();
  cln_path = bagdir;
  cln_mask = "*.bag";
  cln_text = "Bag files";
  Clean();
  ConsoleSetStream(nullptr);
  rewind(cap);
  std::string out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, cap)) > 0) out.append(b, n);
  fclose(cap);
  // The data is 0+1+4095+4096 = 8192 bytes, shown as 0.008 MB. The clusters are 1+1+1+2 = 5, and 5
  // × 4096 = 20480 bytes gives 0.020 MB reserved.
  EXPECT_NE(out.find("--- Found 4 files (0.008 MB data) {0.020 MB reserved - 5 seg)"), std::string::npos) << out;
}

}  // namespace
