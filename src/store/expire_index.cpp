// Rebuilds of the message-ID index and the cancel index without their dead
// entries. The old file is read block by block in file order (blocks are
// never freed, so every entry is seen once) while the loop keeps running;
// blocks written meanwhile are read again before the swap, so nothing a
// handler recorded during the rebuild is lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <span>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/expire.h"
#include "store/expire_internal.h"
#include "store/groups.h"

using namespace expire_detail;

namespace {

constexpr int kBuildSlot = 9;

std::vector<int64_t> g_dirty;
int g_dirty_slot = 0;

void OnTreeWrite(int slot, int64_t pos) {
  if (slot == g_dirty_slot) g_dirty.push_back(pos - pos % kTreeBlock);
}

struct HookGuard {
  explicit HookGuard(int slot) {
    g_dirty.clear();
    g_dirty_slot = slot;
    tree_write_hook = OnTreeWrite;
  }
  ~HookGuard() {
    tree_write_hook = nullptr;
    g_dirty_slot = 0;
  }
};

struct Rebuild {
  int slot;
  std::string dat, fresh, old;
  const char* label;
  // Whether an entry stays.
  std::function<bool(std::span<const uint8_t> info, std::string_view key)> keep;
};

// One rebuild, in steps: the old file's control block, the new file, the
// scan of every block with the loop running, the blocks written meanwhile,
// the swap. A step returns false when the rebuild ends early, its result
// in `result_`.
class IndexRebuild {
 public:
  explicit IndexRebuild(const Rebuild& r) : r_(r), block_(kTreeBlock) {}
  ~IndexRebuild() {
    if (fd_ >= 0) close(fd_);
  }
  IndexRebuild(const IndexRebuild&) = delete;
  IndexRebuild& operator=(const IndexRebuild&) = delete;

  // 0 done (or stopped, the old index untouched), 1 an entry could not be
  // added, -3 no new file, -4/-5 the old file cannot be read, -6 the swap
  // failed (the old index stays open).
  int Run() {
    if (!OpenOld() || !CreateNew()) return result_;
    HookGuard hook(r_.slot);
    if (!Scan() || !Reread()) {
      Abandon();
      return result_;
    }
    return Swap();
  }

 private:
  bool OpenOld() {
    fd_ = open(r_.dat.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      eprint("%s: Cannot re-open the old tree (%s)\r\n", r_.label, r_.dat.c_str());
      result_ = -4;
      return false;
    }
    if (pread(fd_, block_.data(), kTreeBlock, 0) != kTreeBlock) {
      eprint("%s: Cannot read the control-block from the old tree (%s)!\r\n", r_.label, r_.dat.c_str());
      result_ = -5;
      return false;
    }
    infolen_ = static_cast<int>(Le(block_, 8));
    if (infolen_ == 0) infolen_ = 4;
    if (infolen_ < 0 || infolen_ > 240) {
      eprint("%s: Cannot read the control-block from the old tree (%s)!\r\n", r_.label, r_.dat.c_str());
      result_ = -5;
      return false;
    }
    struct stat st;
    fstat(fd_, &st);
    print("Size of %s: %.3f MB\r\n", r_.dat.c_str(), static_cast<double>(st.st_size) / 1048576.0);
    // Blocks appended meanwhile are reported as written and read at the
    // end: the scan has a fixed end, however busy the writers are.
    size_ = st.st_size - st.st_size % kTreeBlock;
    return true;
  }

  bool CreateNew() {
    RemoveFile(r_.fresh);
    tree_nr = kBuildSlot;
    if (TreeNew2(r_.fresh, infolen_) != 0) {
      tree_nr = 1;
      eprint("%s: Cannot create the new tree (%s)\r\n", r_.label, r_.fresh.c_str());
      result_ = -3;
      return false;
    }
    tree_nr = 1;
    return true;
  }

  void Abandon() {
    tree_nr = kBuildSlot;
    TreeClose();
    tree_nr = 1;
    RemoveFile(r_.fresh);
  }

  void Add(std::span<const uint8_t> info, std::string_view key) {
    tree_nr = kBuildSlot;
    int a = TreeAddRecord(key, info);
    tree_nr = 1;
    if (a == 1) {
      eprint("Duplicate key in %s: [%.*s] skipped.\r\n", r_.dat.c_str(), static_cast<int>(key.size()), key.data());
    } else if (a != 0) {
      eprint("Cannot add item to new tree (%.*s) [code:%d]\r\n", static_cast<int>(key.size()), key.data(), a);
      result_ = 1;
    }
  }

  // Every block of the old file as it was when the rebuild began; the loop
  // runs between blocks.
  bool Scan() {
    Pacer pacer;
    long blocks = 0;
    exp_sum = exp_done = exp_percent = 0;
    exp_sum = static_cast<long>(size_ / kTreeBlock);
    for (int64_t pos = kTreeBlock; pos + kTreeBlock <= size_ && result_ == 0; pos += kTreeBlock) {
      if (pread(fd_, block_.data(), kTreeBlock, pos) != kTreeBlock) {
        eprint("%s: Cannot read the old tree (%s) at %lld\r\n", r_.label, r_.dat.c_str(), static_cast<long long>(pos));
        result_ = -5;
        return false;
      }
      int v = VisitBlock(block_, infolen_, [&](std::span<const uint8_t> info, std::string_view key) {
        if (result_ == 0 && r_.keep(info, key)) Add(info, key);
      });
      if (v < 0)
        eprint("%s: Illegal actlength of block: %ld ($%lx). Block skipped\r\n", r_.label,
               static_cast<long>(static_cast<int32_t>(Le(block_, 0))), static_cast<unsigned long>(pos));
      Progress();
      if ((++blocks & 15) == 0 && iDsp && aDsp) print("%s: %ld %% (%lld kB)\r\n", r_.label, exp_percent, static_cast<long long>(pos / 1024));
      if (pacer.Step()) {
        print("%s: stopped; the index stays as it was.\r\n", r_.label);
        result_ = 0;
        return false;
      }
    }
    return result_ == 0;
  }

  // From here on the loop does not run until the new index is in place.
  // Blocks written while it ran are read again: their entries as they are
  // now replace what the scan took.
  bool Reread() {
    std::sort(g_dirty.begin(), g_dirty.end());
    g_dirty.erase(std::unique(g_dirty.begin(), g_dirty.end()), g_dirty.end());
    struct stat st;
    if (fstat(fd_, &st) == 0) size_ = st.st_size - st.st_size % kTreeBlock;
    for (int64_t pos : g_dirty) {
      if (pos < kTreeBlock || pos + kTreeBlock > size_) continue;
      if (pread(fd_, block_.data(), kTreeBlock, pos) != kTreeBlock) continue;
      VisitBlock(block_, infolen_, [&](std::span<const uint8_t> info, std::string_view key) {
        if (result_ != 0) return;
        bool stays = r_.keep(info, key);
        tree_nr = kBuildSlot;
        long f = TreeFind(key);
        if (f == 0) {
          tree_nr = 1;
          if (stays) Add(info, key);
          return;
        }
        if (f > 0) {
          std::span<const uint8_t> now = TreeInfoBytes();
          if (!std::equal(now.begin(), now.end(), info.begin(), info.end()))
            for (int off = 0; off + 4 <= infolen_; off += 4)
              TreeUpdatePos(key, static_cast<long>(static_cast<int32_t>(Le(info, static_cast<size_t>(off)))), off);
        }
        tree_nr = 1;
      });
    }
    return result_ == 0;
  }

  int Swap() {
    tree_nr = kBuildSlot;
    TreeClose();
    if (expire_step_hook) expire_step_hook(1);
    tree_nr = r_.slot;
    long c = TreeClose();
    if (c) print("! TreeClose(%d) failed(%ld) !\r\n", r_.slot, c);
    int out = 0;
    if (!SwapIn(r_.dat, r_.fresh, r_.old)) {
      eprint("%s: Cannot rename new tree to act one: (%s)->(%s) [code:%d]\r\n", r_.label, r_.fresh.c_str(),
             r_.dat.c_str(), errno);
      out = -6;
    }
    tree_nr = r_.slot;
    if (TreeOpen(r_.dat) != 0) {
      eprint("%s: Cannot open the new actual tree (%s)\r\n", r_.label, r_.dat.c_str());
      // The old index is still beside it: it takes its place again.
      if (FileExists(r_.old) && rename(r_.old.c_str(), r_.dat.c_str()) == 0) TreeOpen(r_.dat);
      out = -6;
    }
    tree_nr = 1;
    return out;
  }

  const Rebuild& r_;
  std::vector<uint8_t> block_;
  int fd_ = -1;
  int infolen_ = 4;
  int64_t size_ = 0;
  int result_ = 0;
};

int RunRebuild(const Rebuild& r) { return IndexRebuild(r).Run(); }

}  // namespace

int ExpireMainTree() {
  RunGuard guard;
  print("Message-ID index expiry (%s).\r\n", NowText().c_str());
  if (CreateReco() != 0) {
    eprint("Message-ID index expiry: Cannot create group codes.\r\n");
    return -1;
  }
  SetPhase("message-ID index");
  long entries = 0, art_exp = 0, art_kept = 0, head_exp = 0, head_kept = 0, errors = 0;
  auto keep = [&](std::span<const uint8_t> info, std::string_view key) {
    ++entries;
    uint32_t flags = Le(info, kRecFlags);
    if (flags == 0x7FFFFFFF) flags = 0;
    int32_t where = static_cast<int32_t>(Le(info, kRecWhere)), number = static_cast<int32_t>(Le(info, kRecNumber));
    auto error = [&](const char* fmt, long v) {
      if (aDsp) print(fmt, v);
      ++errors;
    };
    if (flags & kMsgExpired) {
      ++((flags & (kMsgGroupFile | kMsgDataFile)) ? art_exp : head_exp);
      return false;
    }
    if (flags & kMsgDataFile) {
      ++art_kept;
      return true;
    }
    if (flags & (kMsgGroupFile | kMsgHeader)) {
      bool article = flags & kMsgGroupFile;
      // A code is valid while its group exists (codes grow without bound).
      int g = where >= 1 ? GroupByCode(where) : 0;
      if (g == 0) {
        if (aDsp) print(article ? "a%d " : "h%d ", where);
        ++(article ? art_exp : head_exp);
        return false;
      }
      const GroupEntry& e = grp_tab[static_cast<size_t>(g)];
      long lo = article ? e.grp_min : e.grp_headmin, hi = article ? e.grp_max : e.grp_headmax;
      if (number > hi) {
        // Counters behind the files (a crash before they were written):
        // the entry may name a live article, so it stays.
        error(article ? "Eaa%ld " : "Ehg%ld ", number);
      } else if (number < lo) {
        if (aDsp && !article) print("Ehi(a:%d min:%ld) ", number, lo);
        ++(article ? art_exp : head_exp);
        return false;
      }
      ++(article ? art_kept : head_kept);
      return true;
    }
    (void)key;
    error("ET($%04lx) ", static_cast<long>(flags));
    return false;
  };
  Rebuild r{1, PathJoin(datadir, "msg-tree.dat"), PathJoin(datadir, "msg-tree.new"), PathJoin(datadir, "msg-tree.old"),
            "Message-ID index expiry", keep};
  int result = RunRebuild(r);
  print("Message-ID index expiry: Entries: %ld  messages.\r\n", entries);
  print("Message-ID index expiry: Expired: %ld,  Kept: %ld  header.\r\n", head_exp, head_kept);
  print("Message-ID index expiry: Expired: %ld,  Kept: %ld, messages.\r\n", art_exp, art_kept);
  if (errors) print("Message-ID index expiry: Errors: %ld  messages.\r\n", errors);
  if (result == 0) print("Message-ID index expiry: done (%s)\r\n", NowText().c_str());
  return result;
}

int ExpireCancelTree() {
  RunGuard guard;
  print("Cancel index expiry. Age: %.2f days\r\n", can_expire / 24.0);
  if (!tree5_flag) {
    print("Cancel index expiry: there is no cancel index; skipped.\r\n");
    return 0;
  }
  SetPhase("cancel index");
  const long long limit = static_cast<long long>(can_expire) * 3600;
  const time_t now = time(nullptr);
  long expired = 0, kept = 0;
  auto keep = [&](std::span<const uint8_t> info, std::string_view) {
    uint32_t t = Le(info, 0);
    if (t == 0x7FFFFFFF) t = 0;
    if (static_cast<long long>(now) - static_cast<long long>(t) > limit) {
      ++expired;
      return false;
    }
    ++kept;
    return true;
  };
  Rebuild r{5, PathJoin(datadir, "cantree.dat"), PathJoin(datadir, "cantree.new"), PathJoin(datadir, "cantree.old"),
            "Cancel index expiry", keep};
  int result = RunRebuild(r);
  print("Cancel index expiry: Expired: %ld,  Kept: %ld  messages.\r\n", expired, kept);
  return result == 1 ? 2 : result;
}
