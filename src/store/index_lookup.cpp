#include "store/index_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "store/groups.h"

namespace {

constexpr size_t kProbeBlock = 4096;      // one read of a binary-search probe
constexpr size_t kStreamBlock = 65536;    // one read of a range
constexpr size_t kMaxLine = 1u << 20;     // longer lines are garbage: skipped
constexpr int kMaxDigits = 18;

const char* ListName(ListKind kind) {
  switch (kind) {
    case ListKind::kArticleIndex: return "!index.txt";
    case ListKind::kLocalOverview: return "!xoverloc.txt";
    case ListKind::kHeaderStore: return "x-head.dat";
  }
  return "";
}

// Splits a raw line (no line end) of a list: its number and its text from the
// number on. False for a deleted or malformed line.
bool ParseLine(ListKind kind, std::string_view line, long* number, std::string_view* text) {
  if (kind == ListKind::kHeaderStore) {
    if (line.empty() || line[0] != '+') return false;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    line.remove_prefix(tab + 1);
  }
  const char sep = kind == ListKind::kArticleIndex ? ',' : '\t';
  size_t d = 0;
  long n = 0;
  while (d < line.size() && line[d] >= '0' && line[d] <= '9' && d < kMaxDigits) n = n * 10 + (line[d++] - '0');
  if (d == 0 || d >= line.size() || line[d] != sep) return false;
  *number = n;
  *text = line;
  return true;
}

std::string_view StripCr(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

bool ReadAt(int fd, int64_t off, size_t want, std::string* out) {
  out->resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd, out->data() + got, want - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return got > 0;
}

// A sorted list ("!index.txt", "!xoverloc.txt") open for lookups by number.
struct SortedList {
  ListKind kind;
  int fd = -1;
  int64_t size = 0;
  std::string block;

  // The first line start at or after `p`.
  int64_t LineStartFrom(int64_t p) {
    if (p <= 0) return 0;
    int64_t at = p - 1;
    while (at < size) {
      if (!ReadAt(fd, at, kProbeBlock, &block)) return size;
      const void* nl = memchr(block.data(), '\n', block.size());
      if (nl) return at + (static_cast<const char*>(nl) - block.data()) + 1;
      at += static_cast<int64_t>(block.size());
    }
    return size;
  }

  // The line starting at `start`: its raw text and the start of the next.
  bool LineAt(int64_t start, std::string* line, int64_t* next) {
    line->clear();
    int64_t at = start;
    while (at < size) {
      if (!ReadAt(fd, at, kProbeBlock, &block)) break;
      const void* nl = memchr(block.data(), '\n', block.size());
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - block.data()) : block.size();
      if (line->size() < kMaxLine) line->append(block, 0, std::min(take, kMaxLine - line->size()));
      at += static_cast<int64_t>(take);
      if (nl) {
        *next = at + 1;
        return true;
      }
    }
    *next = size;
    return at > start;
  }

  // The first live line starting in [start, limit): its number, start and end.
  bool LiveFrom(int64_t start, int64_t limit, long* number, std::string* text, int64_t* at, int64_t* next) {
    std::string line;
    while (start < limit && start < size) {
      int64_t after;
      if (!LineAt(start, &line, &after)) return false;
      std::string_view t;
      if (ParseLine(kind, StripCr(line), number, &t)) {
        *text = std::string(t);
        *at = start;
        *next = after;
        return true;
      }
      start = after;
    }
    return false;
  }

  // The start of the first live line whose number is at least `n` (size
  // when none). Every live line before `lo` is below n; the first live line
  // at or after `hi` is n or above, or there is none.
  int64_t LowerBound(long n) {
    int64_t lo = 0, hi = size;
    std::string text;
    while (lo < hi) {
      int64_t mid = lo + (hi - lo) / 2;
      int64_t q = LineStartFrom(mid);
      long m;
      int64_t at, next;
      if (q >= hi || !LiveFrom(q, hi, &m, &text, &at, &next)) {
        hi = mid;
      } else if (m < n) {
        lo = next;
      } else {
        hi = mid;
      }
    }
    return LineStartFrom(lo);
  }

  // The last live line that starts before `p`.
  bool LiveBefore(int64_t p, long* number, std::string* text) {
    int64_t end = std::min(p, size);
    std::string line;
    while (end > 0) {
      // The line ending just before `end` begins after the previous LF.
      int64_t start = 0, scan = end - 1;  // byte end-1 is that line's LF
      bool found = false;
      while (scan > 0 && !found) {
        int64_t from = std::max<int64_t>(0, scan - static_cast<int64_t>(kProbeBlock));
        if (!ReadAt(fd, from, static_cast<size_t>(scan - from), &block)) return false;
        for (size_t i = block.size(); i-- > 0;)
          if (block[i] == '\n') {
            start = from + static_cast<int64_t>(i) + 1;
            found = true;
            break;
          }
        scan = from;
        if (end - scan > static_cast<int64_t>(kMaxLine)) {
          start = scan;  // a giant line: take a piece, it will not parse
          found = true;
        }
      }
      int64_t next;
      if (!LineAt(start, &line, &next)) return false;
      std::string_view t;
      if (ParseLine(kind, StripCr(line), number, &t)) {
        *text = std::string(t);
        return true;
      }
      end = start;
    }
    return false;
  }
};

// Positions in "x-head.dat" of header numbers, from "x-idx.dat".
struct HeaderIndex {
  std::optional<CFile> f;
  long entries = 0;
  long lowest = 0;
  bool Open(const std::string& group, long* lo, long* hi) {
    int g = GetGroupNumber(group);
    if (g <= 0) return false;
    const GroupEntry& e = grp_tab[static_cast<size_t>(g)];
    *lo = e.grp_headmin;
    *hi = e.grp_headmax;
    lowest = e.grp_headmin;
    f.emplace(PathJoin(GroupDir(group), "x-idx.dat"), "rb");
    struct stat sb;
    if (!*f || fstat(fileno(f->get()), &sb) != 0) return false;
    entries = static_cast<long>(sb.st_size / 4);
    return true;
  }
  // The entries of header numbers [from, from + count) clipped to the file.
  std::vector<int32_t> Read(long from, long count) {
    std::vector<int32_t> out;
    long k = from - lowest;
    if (k < 0) return out;
    count = std::min(count, entries - k);
    if (count <= 0) return out;
    std::string raw;
    if (!ReadAt(fileno(f->get()), static_cast<int64_t>(k) * 4, static_cast<size_t>(count) * 4, &raw)) return out;
    for (size_t i = 0; i + 4 <= raw.size(); i += 4)
      out.push_back(static_cast<int32_t>(
          GetLe32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()) + i, 4))));
    return out;
  }
  // The first position at or above `min_pos` of the numbers from..to, or -1.
  // Entries of expired headers hold -1 and never send a reader back.
  int64_t FirstValid(long from, long to, int64_t min_pos) {
    for (long n = from; n <= to;) {
      long count = std::min<long>(16384, to - n + 1);
      std::vector<int32_t> e = Read(n, count);
      if (e.empty()) return -1;
      for (int32_t v : e)
        if (v >= 0 && v >= min_pos) return v;
      n += count;
    }
    return -1;
  }
  int32_t At(long n) {
    std::vector<int32_t> e = Read(n, 1);
    return e.empty() ? -1 : e[0];
  }
};

// The header line at `pos` of "x-head.dat", when it is live and numbered n.
bool HeaderLineAt(int fd, int64_t pos, long n, std::string* text) {
  std::string block, line;
  int64_t at = pos;
  for (;;) {
    if (!ReadAt(fd, at, kProbeBlock, &block)) break;
    const void* nl = memchr(block.data(), '\n', block.size());
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - block.data()) : block.size();
    line.append(block, 0, take);
    at += static_cast<int64_t>(take);
    if (nl || line.size() > kMaxLine) break;
  }
  long m;
  std::string_view t;
  if (!ParseLine(ListKind::kHeaderStore, StripCr(line), &m, &t) || m != n) return false;
  *text = std::string(t);
  return true;
}

}  // namespace

bool ListCursor::Open(const std::string& group, ListKind kind, long first, long last) {
  kind_ = kind;
  first_ = first;
  last_ = last;
  buf_.clear();
  off_ = 0;
  long_.clear();
  eof_ = false;
  truncated_ = false;
  done_ = true;
  end_ = -1;
  file_.reset();
  if (kind == ListKind::kHeaderStore) {
    HeaderIndex idx;
    long lo, hi;
    if (!idx.Open(group, &lo, &hi)) return false;
    first_ = std::max(first, lo);
    last_ = std::min(last, hi);
    file_.emplace(PathJoin(GroupDir(group), "x-head.dat"), "rb");
    if (!*file_) return false;
    if (first_ > last_) return true;
    int64_t start = idx.FirstValid(first_, last_, 0);
    if (start < 0) return true;
    int64_t end = idx.FirstValid(last_ + 1, lo + idx.entries - 1, start + 1);
    struct stat sb;
    int64_t size = fstat(fileno(file_->get()), &sb) == 0 ? sb.st_size : 0;
    if (start > size) return true;
    pos_ = start;
    end_ = end < 0 || end > size ? size : end;
    done_ = false;
    return true;
  }
  file_.emplace(PathJoin(GroupDir(group), ListName(kind)), "rb");
  if (!*file_) return false;
  if (first_ > last_) return true;
  struct stat sb;
  SortedList list{kind, fileno(file_->get()), fstat(fileno(file_->get()), &sb) == 0 ? sb.st_size : 0, {}};
  pos_ = list.LowerBound(first_);
  end_ = list.size;
  done_ = pos_ >= end_;
  return true;
}

// Reads the next block of the range behind what buf_ holds; false at its end.
bool ListCursor::Fill() {
  if (eof_) return false;
  int64_t at = pos_ + static_cast<int64_t>(buf_.size());
  size_t want = kStreamBlock;
  if (end_ >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), end_ - at));
  std::string piece;
  if (want == 0 || !ReadAt(fileno(file_->get()), at, want, &piece)) {
    if (end_ >= 0 && at < end_) truncated_ = true;
    eof_ = true;
    return false;
  }
  // Drop what was consumed before growing the buffer.
  if (off_ > 0) {
    buf_.erase(0, off_);
    pos_ += static_cast<int64_t>(off_);
    off_ = 0;
  }
  buf_ += piece;
  return true;
}

bool ListCursor::Next(long* number, std::string_view* text) {
  while (!done_) {
    const char* start = buf_.data() + off_;
    const void* nl = off_ < buf_.size() ? memchr(start, '\n', buf_.size() - off_) : nullptr;
    std::string_view line;
    if (nl) {
      line = std::string_view(start, static_cast<size_t>(static_cast<const char*>(nl) - start));
      off_ += line.size() + 1;
    } else {
      if (buf_.size() - off_ > kMaxLine) {
        // Garbage without line ends: skip it.
        pos_ += static_cast<int64_t>(buf_.size());
        buf_.clear();
        off_ = 0;
      }
      if (Fill()) continue;
      if (off_ >= buf_.size()) {
        done_ = true;
        return false;
      }
      // The range's last line without its line end.
      line = std::string_view(start, buf_.size() - off_);
      off_ = buf_.size();
    }
    long n;
    std::string_view t;
    if (!ParseLine(kind_, StripCr(line), &n, &t)) continue;
    if (n < first_) continue;
    if (n > last_) {
      // The sorted lists end the range here; header lines each carry their
      // own number, so only those asked for are taken.
      if (kind_ != ListKind::kHeaderStore) done_ = true;
      if (done_) return false;
      continue;
    }
    *number = n;
    *text = t;
    return true;
  }
  return false;
}

bool HeaderNumberCursor::Open(const std::string& group, long first, long last) {
  int g = GetGroupNumber(group);
  if (g <= 0) return false;
  const GroupEntry& e = grp_tab[static_cast<size_t>(g)];
  lowest_ = e.grp_headmin;
  next_ = std::max(first, e.grp_headmin);
  last_ = std::min(last, e.grp_headmax);
  file_.emplace(PathJoin(GroupDir(group), "x-idx.dat"), "rb");
  struct stat sb;
  if (!*file_ || fstat(fileno(file_->get()), &sb) != 0) return false;
  entries_ = static_cast<long>(sb.st_size / 4);
  last_ = std::min(last_, lowest_ + entries_ - 1);
  block_.clear();
  at_ = 0;
  return true;
}

bool HeaderNumberCursor::Next(long* number) {
  for (;;) {
    if (at_ >= block_.size()) {
      if (next_ > last_) return false;
      long count = std::min<long>(16384, last_ - next_ + 1);
      std::string raw;
      if (!ReadAt(fileno(file_->get()), static_cast<int64_t>(next_ - lowest_) * 4, static_cast<size_t>(count) * 4, &raw))
        return false;
      block_.clear();
      for (size_t i = 0; i + 4 <= raw.size(); i += 4)
        block_.push_back(static_cast<int32_t>(
            GetLe32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()) + i, 4))));
      if (block_.empty()) return false;
      block_first_ = next_;
      next_ += static_cast<long>(block_.size());
      at_ = 0;
    }
    size_t i = at_++;
    if (block_[i] >= 0) {
      *number = block_first_ + static_cast<long>(i);
      return true;
    }
  }
}

int FindListLine(const std::string& group, ListKind kind, long number, std::string* text) {
  if (kind == ListKind::kHeaderStore) {
    HeaderIndex idx;
    long lo, hi;
    if (!idx.Open(group, &lo, &hi)) return -1;
    if (number < lo || number > hi) return -2;
    int32_t pos = idx.At(number);
    if (pos < 0) return -2;
    CFile head(PathJoin(GroupDir(group), "x-head.dat"), "rb");
    if (!head) return -1;
    return HeaderLineAt(fileno(head.get()), pos, number, text) ? 0 : -2;
  }
  CFile f(PathJoin(GroupDir(group), ListName(kind)), "rb");
  if (!f) return -1;
  struct stat sb;
  SortedList list{kind, fileno(f.get()), fstat(fileno(f.get()), &sb) == 0 ? sb.st_size : 0, {}};
  int64_t at = list.LowerBound(number), p, next;
  long m;
  if (!list.LiveFrom(at, list.size, &m, text, &p, &next) || m != number) return -2;
  return 0;
}

int StepListLine(const std::string& group, ListKind kind, long number, int dir, long lowest, long highest,
                 long* found, std::string* text) {
  if (kind == ListKind::kHeaderStore) {
    HeaderIndex idx;
    long lo, hi;
    if (!idx.Open(group, &lo, &hi)) return -1;
    CFile head(PathJoin(GroupDir(group), "x-head.dat"), "rb");
    if (!head) return -1;
    lo = std::max(lo, lowest);
    hi = std::min(hi, highest);
    if (dir > 0) {
      ListCursor c;
      std::string_view t;
      if (number + 1 > hi || !c.Open(group, kind, number + 1, hi) || !c.Next(found, &t)) return -2;
      *text = std::string(t);
      return 0;
    }
    // Backwards a block of index entries at a time.
    for (long n = std::min(number - 1, hi); n >= lo;) {
      long from = std::max(lo, n - 16383);
      std::vector<int32_t> e = idx.Read(from, n - from + 1);
      for (size_t i = e.size(); i-- > 0;) {
        long m = from + static_cast<long>(i);
        if (e[i] >= 0 && HeaderLineAt(fileno(head.get()), e[i], m, text)) {
          *found = m;
          return 0;
        }
      }
      n = from - 1;
    }
    return -2;
  }
  CFile f(PathJoin(GroupDir(group), ListName(kind)), "rb");
  if (!f) return -1;
  struct stat sb;
  SortedList list{kind, fileno(f.get()), fstat(fileno(f.get()), &sb) == 0 ? sb.st_size : 0, {}};
  if (dir > 0) {
    int64_t at = list.LowerBound(number + 1), p, next;
    if (!list.LiveFrom(at, list.size, found, text, &p, &next) || *found > highest) return -2;
    return 0;
  }
  if (!list.LiveBefore(list.LowerBound(number), found, text) || *found < lowest) return -2;
  return 0;
}

std::string_view OverviewField(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

std::string_view ListLineMessageId(ListKind kind, std::string_view text) {
  if (kind == ListKind::kArticleIndex) {
    size_t comma = text.find(',');
    return comma == std::string_view::npos ? std::string_view() : StripCr(text.substr(comma + 1));
  }
  std::string_view id = OverviewField(text, 4);
  while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
  return id;
}
