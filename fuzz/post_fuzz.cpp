// Articles as a reader posts them (or a peer offers them with IHAVE), after
// the transfer's dot lines were undone: the posting intake completes the
// head and stores the article in the one-group base.
#include <cstdint>
#include <string>

#include "fuzz/base_fixture.h"
#include "server/nntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (brisel_fuzz::MakeBase(), true);
  (void)ready;
  brisel_fuzz::Tidy();
  if (size > 256 * 1024) return 0;
  // The first byte says POST or IHAVE; the rest is the article.
  int ihave = size > 0 && (data[0] & 1);
  std::string file = brisel_fuzz::InputFile("post.txt", size ? data + 1 : data, size ? size - 1 : 0);
  NewArticle(file, ihave);
  RemoveFile(file);
  return 0;
}
