// A start directory with a target directory "out" for the decoder, the
// decoder's globals reset, and the wanted file types read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "../foundation/start_dir_fixture.h"
#include "binaries/decode.h"
#include "encoders.h"

namespace brisel_test {

class DecodeTest : public StartDirTest {
 protected:
  void SetUp() override {
    StartDirTest::SetUp();
    out_ = InStart("out");
    ad_despath = out_;
    ReadFileTypes();
    ResetDecoder();
  }
  void TearDown() override {
    ResetDecoder();
    StartDirTest::TearDown();
  }
  static void ResetDecoder() {
    ad_errflag = 0;
    rb_picdup = rb_picerr = 0;
    ad_crcmode = ad_cleanmode = ad_automatic = ad_manual = 0;
    ad_cleanbuf.clear();
    ad_cleanoverflow = 0;
    attname.clear();
    ad_crcname.clear();
  }

  int Decode(const std::string& article, const std::string& name = "in.ntx") {
    Spit(InStart(name), article);
    return AutoDecodeFile(InStart(name));
  }
  std::vector<std::string> Out() const { return ListDir(out_); }
  std::string OutFile(const std::string& name) const { return Slurp(PathJoin(out_, name)); }
  void ClearOut() const {
    for (const std::string& n : Out()) RemoveFile(PathJoin(out_, n));
  }
  // Every regular file under the start directory, relative to it.
  std::vector<std::string> AllFiles() const {
    std::vector<std::string> r;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_))
      if (e.is_regular_file()) r.push_back(std::filesystem::relative(e.path(), root_).string());
    return r;
  }

  std::string out_;
};

inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

}  // namespace brisel_test
