// Overview lines as they come from a header store or an upstream server:
// every field view must lie inside the line, and a line that scans whole
// must say so without an error text.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "store/article.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brisel_fuzz::StartDir();
  brisel_fuzz::Tidy();
  std::string_view line = brisel_fuzz::AsText(data, size);
  XoverFields f;
  std::string error;
  int r = ScanXover(line, &f, &error);
  if (r == 0 && !error.empty()) brisel_fuzz::Broken("complete line with an error text", error);
  for (std::string_view v : {f.subject, f.from, f.date, f.msgid, f.references, f.sx_ext1, f.sx_ext2}) {
    if (v.empty()) continue;
    if (v.data() < line.data() || v.data() + v.size() > line.data() + line.size())
      brisel_fuzz::Broken("field outside the line");
  }
  ConvertDate(f.date);
  return 0;
}
