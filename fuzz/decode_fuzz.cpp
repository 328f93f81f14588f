// Articles with uuencoded, yEnc and base64 MIME attachments, and subjects
// that may name files. Every decoded file must land inside the target
// directory; the directory is emptied after each input.
#include <dirent.h>

#include <cstdint>
#include <string>

#include "binaries/decode.h"
#include "fuzz/fuzz_common.h"

namespace {

void EmptyDir(const std::string& dir) {
  for (const std::string& n : ListDir(dir)) RemoveFile(PathJoin(dir, n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brisel_fuzz::StartDir();
  brisel_fuzz::Tidy();
  if (size > 512 * 1024) return 0;
  static const std::string out = [] {
    std::string d = PathJoin(brisel_fuzz::StartDir(), "out");
    MakeDir(d);
    ReadFileTypes();
    return d;
  }();
  ad_despath = out;
  ad_errflag = 0;
  ad_crcmode = (size & 1) ? 1 : 0;  // both ways of naming the result
  ad_cleanmode = 0;
  ad_automatic = 1;
  ad_manual = 0;
  attname.clear();
  ad_filename.clear();
  std::string file = brisel_fuzz::InputFile("in.ntx", data, size);
  AutoDecodeFile(file);
  // Nothing may be written beside the target directory.
  for (const std::string& n : ListDir(brisel_fuzz::StartDir()))
    if (n != "out" && n != "in.ntx" && n != "data" && n != "log" && n != "log.tmp" && n != "temp" &&
        n != "hosts" && n != "server" && n.rfind("!", 0) != 0)
      brisel_fuzz::Broken("file written outside the target directory", n);
  EmptyDir(out);
  std::string_view text = brisel_fuzz::AsText(data, size);
  CheckForFilenames(0, text.substr(0, 1000));
  std::string name(text.substr(0, 300));
  CleanFilename(name);
  if (name.find('/') != std::string::npos || name == "." || name == "..")
    brisel_fuzz::Broken("cleaned name leaves the directory", name);
  return 0;
}
