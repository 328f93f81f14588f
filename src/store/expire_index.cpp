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

// 0 done (or stopped, the old index untouched), 1 an entry could not be
// added, -3 no new file, -4/-5 the old file cannot be read, -6 the swap
// failed (the old index stays open).
int RunRebuild(const Rebuild& r) {
  int fd = open(r.dat.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    eprint("%s: Cannot re-open the old tree (%s)\r\n", r.label, r.dat.c_str());
    return -4;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::vector<uint8_t> block(kTreeBlock);
  if (pread(fd, block.data(), kTreeBlock, 0) != kTreeBlock) {
    eprint("%s: Cannot read the control-block from the old tree (%s)!\r\n", r.label, r.dat.c_str());
    return -5;
  }
  int infolen = static_cast<int>(Le(block, 8));
  if (infolen == 0) infolen = 4;
  if (infolen < 0 || infolen > 240) {
    eprint("%s: Cannot read the control-block from the old tree (%s)!\r\n", r.label, r.dat.c_str());
    return -5;
  }
  struct stat st;
  fstat(fd, &st);
  print("Size of %s: %.3f MB\r\n", r.dat.c_str(), static_cast<double>(st.st_size) / 1048576.0);
  RemoveFile(r.fresh);
  tree_nr = kBuildSlot;
  if (TreeNew2(r.fresh, infolen) != 0) {
    tree_nr = 1;
    eprint("%s: Cannot create the new tree (%s)\r\n", r.label, r.fresh.c_str());
    return -3;
  }
  tree_nr = 1;
  auto abandon = [&] {
    tree_nr = kBuildSlot;
    TreeClose();
    tree_nr = 1;
    RemoveFile(r.fresh);
  };
  HookGuard hook(r.slot);
  int result = 0;
  auto add = [&](std::span<const uint8_t> info, std::string_view key) {
    tree_nr = kBuildSlot;
    int a = TreeAddRecord(key, info);
    tree_nr = 1;
    if (a == 1) {
      eprint("Duplicate key in %s: [%.*s] skipped.\r\n", r.dat.c_str(), static_cast<int>(key.size()), key.data());
    } else if (a != 0) {
      eprint("Cannot add item to new tree (%.*s) [code:%d]\r\n", static_cast<int>(key.size()), key.data(), a);
      result = 1;
    }
  };
  Pacer pacer;
  long blocks = 0;
  // Blocks appended meanwhile are reported as written and read at the end:
  // the scan has a fixed end, however busy the writers are.
  int64_t size = st.st_size - st.st_size % kTreeBlock;
  exp_sum = exp_done = exp_percent = 0;
  exp_sum = static_cast<long>(size / kTreeBlock);
  for (int64_t pos = kTreeBlock; pos + kTreeBlock <= size && result == 0; pos += kTreeBlock) {
    if (pread(fd, block.data(), kTreeBlock, pos) != kTreeBlock) {
      eprint("%s: Cannot read the old tree (%s) at %lld\r\n", r.label, r.dat.c_str(), static_cast<long long>(pos));
      abandon();
      return -5;
    }
    int v = VisitBlock(block, infolen, [&](std::span<const uint8_t> info, std::string_view key) {
      if (result == 0 && r.keep(info, key)) add(info, key);
    });
    if (v < 0)
      eprint("%s: Illegal actlength of block: %ld ($%lx). Block skipped\r\n", r.label,
             static_cast<long>(static_cast<int32_t>(Le(block, 0))), static_cast<unsigned long>(pos));
    Progress();
    if ((++blocks & 15) == 0 && iDsp && aDsp) print("%s: %ld %% (%lld kB)\r\n", r.label, exp_percent, static_cast<long long>(pos / 1024));
    if (pacer.Step()) {
      print("%s: stopped; the index stays as it was.\r\n", r.label);
      abandon();
      return 0;
    }
  }
  if (result != 0) {
    abandon();
    return result;
  }
  // From here on the loop does not run until the new index is in place.
  // Blocks written while it ran are read again: their entries as they are
  // now replace what the scan took.
  std::sort(g_dirty.begin(), g_dirty.end());
  g_dirty.erase(std::unique(g_dirty.begin(), g_dirty.end()), g_dirty.end());
  if (fstat(fd, &st) == 0) size = st.st_size - st.st_size % kTreeBlock;
  for (int64_t pos : g_dirty) {
    if (pos < kTreeBlock || pos + kTreeBlock > size) continue;
    if (pread(fd, block.data(), kTreeBlock, pos) != kTreeBlock) continue;
    VisitBlock(block, infolen, [&](std::span<const uint8_t> info, std::string_view key) {
      if (result != 0) return;
      bool stays = r.keep(info, key);
      tree_nr = kBuildSlot;
      long f = TreeFind(key);
      if (f == 0) {
        tree_nr = 1;
        if (stays) add(info, key);
        return;
      }
      if (f > 0) {
        std::span<const uint8_t> now = TreeInfoBytes();
        if (!std::equal(now.begin(), now.end(), info.begin(), info.end()))
          for (int off = 0; off + 4 <= infolen; off += 4)
            TreeUpdatePos(key, static_cast<long>(static_cast<int32_t>(Le(info, static_cast<size_t>(off)))), off);
      }
      tree_nr = 1;
    });
  }
  if (result != 0) {
    abandon();
    return result;
  }
  tree_nr = kBuildSlot;
  TreeClose();
  if (expire_step_hook) expire_step_hook(1);
  tree_nr = r.slot;
  long c = TreeClose();
  if (c) print("! TreeClose(%d) failed(%ld) !\r\n", r.slot, c);
  int out = 0;
  if (!SwapIn(r.dat, r.fresh, r.old)) {
    eprint("%s: Cannot rename new tree to act one: (%s)->(%s) [code:%d]\r\n", r.label, r.fresh.c_str(), r.dat.c_str(),
           errno);
    out = -6;
  }
  tree_nr = r.slot;
  if (TreeOpen(r.dat) != 0) {
    eprint("%s: Cannot open the new actual tree (%s)\r\n", r.label, r.dat.c_str());
    // The old index is still beside it: it takes its place again.
    if (FileExists(r.old) && rename(r.old.c_str(), r.dat.c_str()) == 0) TreeOpen(r.dat);
    out = -6;
  }
  tree_nr = 1;
  return out;
}

}  // namespace

int ExpireMainTree() {
  RunGuard guard;
  print("ExpireHistoryTree (%s). \r\n", NowText().c_str());
  if (CreateReco() != 0) {
    eprint("ExpireHistoryTree(): Cannot create group codes.\r\n");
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
            "ExpireHistoryTree", keep};
  int result = RunRebuild(r);
  print("ExpireHistoryTree:  Entries: %ld  messages.\r\n", entries);
  print("ExpireHistoryTree:  Expired: %ld,  Kept: %ld  header.\r\n", head_exp, head_kept);
  print("ExpireHistoryTree:  Expired: %ld,  Kept: %ld, messages.\r\n", art_exp, art_kept);
  if (errors) print("ExpireHistoryTree:  Errors: %ld  messages.\r\n", errors);
  if (result == 0) print("ExpireHistoryTree: done (%s)\r\n", NowText().c_str());
  return result;
}

int ExpireCancelTree() {
  RunGuard guard;
  print("ExpireCancelTree. Age: %.2f days\r\n", can_expire / 24.0);
  if (!tree5_flag) {
    print("ExpireCancelTree: No Cancel-Tree available. Funktion skipped.\r\n");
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
            "ExpireCancelTree", keep};
  int result = RunRebuild(r);
  print("ExpireCancelTree:  Expired: %ld,  Kept: %ld  messages.\r\n", expired, kept);
  return result == 1 ? 2 : result;
}
