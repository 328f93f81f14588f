// The numbered lists of a group read by number, without reading them whole:
// the article index "!index.txt" and the local overview "!xoverloc.txt"
// (appended in storing order, so sorted by article number; a line whose
// first byte is "*" was deleted) and the header store "x-head.dat" (found
// through its position index "x-idx.dat"). Lookups cost a binary search or
// one index read; ranges are read front to back, a block at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log.h"

enum class ListKind {
  kArticleIndex,   // "%08ld,<id>"
  kLocalOverview,  // "%ld\t" and the overview fields
  kHeaderStore,    // "+000000000\t%ld\t" and the overview fields
};

// A forward reader of the live lines numbered first..last of one list.
class ListCursor {
 public:
  // False when the list cannot be read (a missing file); an empty range
  // opens and yields nothing.
  bool Open(const std::string& group, ListKind kind, long first, long last);
  // The next live line of the range: its number and its text from the number
  // on, without the line end (header store: without the flags field). The
  // view holds until the next call.
  bool Next(long* number, std::string_view* text);
  // The file ended inside the range the header index promised.
  bool Truncated() const { return truncated_; }

 private:
  bool Fill();
  std::optional<CFile> file_;
  ListKind kind_ = ListKind::kArticleIndex;
  long first_ = 0, last_ = -1;
  int64_t pos_ = 0;      // file offset of buf_[0]
  int64_t end_ = -1;     // where the range ends in the file (-1: end of file)
  std::string buf_;
  size_t off_ = 0;       // next unread byte of buf_
  bool eof_ = false, done_ = true, truncated_ = false;
  std::string long_;     // a line longer than one block, put together
};

// The header numbers first..last that still have a line in the header store
// (entries of expired headers hold -1), read from "x-idx.dat" alone.
class HeaderNumberCursor {
 public:
  bool Open(const std::string& group, long first, long last);
  bool Next(long* number);

 private:
  std::optional<CFile> file_;
  long lowest_ = 0, entries_ = 0, next_ = 0, last_ = -1;
  std::vector<int32_t> block_;
  size_t at_ = 0;
  long block_first_ = 0;
};

// The live line of `number`: 0 and its text (as ListCursor gives it), -2 no
// such line, -1 the list cannot be read.
int FindListLine(const std::string& group, ListKind kind, long number, std::string* text);
// The nearest live line after (dir > 0) or before (dir < 0) `number`, at
// most down to `lowest` / up to `highest`: 0 and its number and text, -2
// none, -1 the list cannot be read.
int StepListLine(const std::string& group, ListKind kind, long number, int dir, long lowest, long highest,
                 long* found, std::string* text);
// The Message-ID of a line as FindListLine gives it ("" when it has none).
std::string_view ListLineMessageId(ListKind kind, std::string_view text);
// The n-th tab-separated field of an overview line (0 = the number).
std::string_view OverviewField(std::string_view line, int n);
