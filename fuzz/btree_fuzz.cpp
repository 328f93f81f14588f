// B-tree files of any content: opened, checked, searched, added to and
// updated. Nothing may touch memory outside the file's blocks, and a tree
// that checks sound stays sound and finds every key it took.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "store/btree.h"

namespace {

// Keys the searches and insertions use: short ones, ones at the length limit
// of the smallest info, and some with the bytes the collation folds.
const std::string kKeys[] = {
    "<a@b>", "<part1of3.xyz@news.example>", "B", "m", "\x8E\x99\x9A\xE1", std::string(200, 'q'),
    std::string(249, 'z'), "", "zzzz", "<A@B>",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brisel_fuzz::StartDir();
  brisel_fuzz::Tidy();
  if (size > 256 * 1024) return 0;
  std::string file = brisel_fuzz::InputFile("fuzz-tree.dat", data, size);
  tree_nr = 3;
  if (TreeOpen(file) != 0) return 0;
  bool sound = TreeCheck().empty();
  long value = 1;
  for (const std::string& k : kKeys) {
    long before = TreeFind(k);
    int r = TreeAdd(k, value);
    if (sound) {
      if (before > 0 && r != 1) brisel_fuzz::Broken("found key added again", k);
      if (before == 0 && r == 0 && TreeFind(k) != value) brisel_fuzz::Broken("added key not found", k);
    }
    if (r == 0 || r == 1) TreeUpdatePos(k, value + 1000, 0);
    ++value;
  }
  if (sound) {
    std::string fault = TreeCheck();
    if (!fault.empty()) brisel_fuzz::Broken("insertions broke a sound tree", fault);
  }
  TreeClose();
  return 0;
}
