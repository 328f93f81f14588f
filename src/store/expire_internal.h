// Shared between the expiry of articles and headers and the index rebuilds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "store/btree.h"

namespace expire_detail {

// Lets the loop serve the others between units of work, about every 20 ms.
// True when the operator asked the run to stop.
class Pacer {
 public:
  Pacer();
  // Call after each unit; pumps when the step time is up. True: stop.
  bool Step();
  // Whether the last Step let the loop run (handlers may have changed
  // anything the caller holds).
  bool Pumped() const { return pumped_; }

 private:
  int64_t last_;
  bool pumped_ = false;
};

// The phase shown by the status while a run is active.
void SetPhase(const std::string& phase);
// Counts one unit of progress.
void Progress(long units = 1);

// Marks a run active for its lifetime; false from Begin when one is active.
class RunGuard {
 public:
  RunGuard();
  ~RunGuard();
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  bool Owner() const { return owner_; }

 private:
  bool owner_ = false;
};

// Lines of a stream with the offset each starts at; lines come without
// their CR LF. Lines longer than `max` are cut there (`*cut` tells).
class LineStream {
 public:
  explicit LineStream(FILE* f, size_t max = 1 << 20) : f_(f), max_(max) {}
  bool Next(std::string* line, int64_t* off, bool* cut = nullptr) {
    line->clear();
    *off = base_ + static_cast<int64_t>(at_);
    bool got = false, over = false;
    for (;;) {
      if (at_ >= buf_.size()) {
        base_ += static_cast<int64_t>(buf_.size());
        buf_.resize(65536);
        size_t n = fread(buf_.data(), 1, buf_.size(), f_);
        buf_.resize(n);
        at_ = 0;
        if (n == 0) break;
      }
      got = true;
      const char* s = buf_.data() + at_;
      const void* nl = memchr(s, '\n', buf_.size() - at_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - s) : buf_.size() - at_;
      size_t room = line->size() < max_ ? max_ - line->size() : 0;
      if (take > room) over = true;
      line->append(s, std::min(take, room));
      at_ += take;
      if (nl) {
        ++at_;
        break;
      }
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (cut) *cut = over;
    return got;
  }

 private:
  FILE* f_;
  size_t max_;
  std::string buf_;
  size_t at_ = 0;
  int64_t base_ = 0;
};

// One little-endian field of a block; 0 past its end.
inline uint32_t Le(std::span<const uint8_t> b, size_t at) { return at + 4 <= b.size() ? GetLe32(b.subspan(at, 4)) : 0; }

// The entries of one block: 1 visited, 0 an empty root, -1 an illegal block.
template <typename Visit>
int VisitBlock(std::span<const uint8_t> b, int infolen, Visit visit) {
  int32_t used = static_cast<int32_t>(Le(b, 0));
  if (used == 0) return 0;
  if (used < 8 || used > kTreeBlock) return -1;
  int fin = used - 4;
  for (int p = 4; p < fin;) {
    int k = p + 4 + infolen;
    if (k >= fin) return -1;
    const void* z = memchr(b.data() + k, 0, static_cast<size_t>(fin - k));
    if (!z) return -1;
    int ke = static_cast<int>(static_cast<const uint8_t*>(z) - b.data());
    visit(b.subspan(static_cast<size_t>(p + 4), static_cast<size_t>(infolen)),
          std::string_view(reinterpret_cast<const char*>(b.data() + k), static_cast<size_t>(ke - k)));
    p = ke + 1;
  }
  return 1;
}

// The n-th tab-separated field (0 = the first).
std::string_view TabField(std::string_view line, int n);
std::string_view TrimId(std::string_view id);
// The leading decimal number of a line (-1 when it has none).
long LeadingNumber(std::string_view s);
// Marks the local overview lines of `numbers` (ascending) deleted, in one
// pass; how many were marked, -1 when the file cannot be opened.
// `where` (optional) receives each marked number with its line's offset,
// in file order.
long MarkXoverLines(const std::string& group, const std::vector<long>& numbers,
                    std::vector<std::pair<long, int64_t>>* where = nullptr);
// Takes the mark of MarkXoverLines back from the line at `offset`.
bool UnmarkXoverLine(const std::string& group, int64_t offset, long number);
// Marks the header-store lines whose Message-ID is in `ids` deleted, in one
// pass; how many were marked, -1 when the store cannot be opened.
long MarkHeaderLines(const std::string& group, const std::unordered_set<std::string>& ids);
// The default article age limit in hours.
long DefaultHours();
std::string NowText();
std::string Phase();
void PutEntry(std::string* out, int32_t v);
// Replaces `dat` by `fresh`, keeping the current file as `old`: the current
// one is linked aside first, so that at every moment `dat` names a whole
// file. False when `fresh` could not take its place.
bool SwapIn(const std::string& dat, const std::string& fresh, const std::string& old);

}  // namespace expire_detail
