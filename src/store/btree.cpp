#include "store/btree.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"

int tree_nr = 1;
int tree_stkptr = 0;
int32_t tree_filepos[100];
int32_t tree_blkpos[100];
uint8_t tree_info[512];
char tree_newname[1024];
int tree1_flag = 0;
int tree5_flag = 0;
void (*tree_write_hook)(int slot, int64_t pos) = nullptr;

namespace {

// Reads and writes go through a shared mapping of the whole addressable
// range, so a search costs no system call and no copy, and neither does a
// block written in place (the page cache holds it as it would a pwrite's,
// so a killed process loses nothing more). A block appended grows the file
// by pwrite. The file never grows past kTreeMaxFile, so one mapping serves
// for the life of the open tree.
constexpr size_t kMapLen = static_cast<size_t>(kTreeMaxFile) + kTreeBlock;

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

struct Tree {
  int fd = -1;
  std::string name;
  int infolen = 4;
  int32_t root = kTreeBlock;
  int64_t size = 0;
  uint8_t* map = nullptr;

  ~Tree() {
    if (map) munmap(map, kMapLen);
    if (fd >= 0) close(fd);
  }
  bool ValidPtr(int64_t p) const { return p >= kTreeBlock && p % kTreeBlock == 0 && p + kTreeBlock <= size; }
  // Only for positions that passed ValidPtr.
  Bytes Block(int32_t pos) const { return {map + pos, static_cast<size_t>(kTreeBlock)}; }
  int MaxKey() const { return 253 - infolen; }
};

std::unique_ptr<Tree> g_slots[kTreeSlots];
int8_t g_collate[256];
bool g_collate_ready = false;

// The 32-bit field at byte `at` of a block; a field that does not lie inside
// the block reads as 0 and is never written.
int32_t Field(Bytes b, int at) {
  if (at < 0 || static_cast<size_t>(at) + 4 > b.size()) return 0;
  return static_cast<int32_t>(GetLe32(b.subspan(static_cast<size_t>(at), 4)));
}
void SetField(MutBytes b, int at, int32_t v) {
  if (at < 0 || static_cast<size_t>(at) + 4 > b.size()) return;
  PutLe32(b.subspan(static_cast<size_t>(at), 4), static_cast<uint32_t>(v));
}

void Fatal(int code, const char* text) {
  eprint("\r\n");
  eprint("Tree (tree#%d): Fatal Error: %d [%s]\r\n", tree_nr, code, text);
}

Tree* Cur() {
  if (tree_nr < 0 || tree_nr >= kTreeSlots) return nullptr;
  return g_slots[tree_nr].get();
}

// Keys are C strings: anything after a NUL is not part of the key.
std::string_view CKey(std::string_view key) {
  size_t z = key.find('\0');
  return z == std::string_view::npos ? key : key.substr(0, z);
}

bool WriteAt(Tree& t, const uint8_t* data, size_t len, int64_t pos) {
  if (tree_write_hook) tree_write_hook(tree_nr, pos);
  if (t.map && pos >= 0 && pos + static_cast<int64_t>(len) <= t.size) {
    std::memmove(t.map + pos, data, len);
    return true;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(t.fd, data + done, len - done, pos + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteBlock(Tree& t, const uint8_t* block, int32_t pos) {
  if (!WriteAt(t, block, kTreeBlock, pos)) {
    Fatal(1310, "Cant write the write block");
    return false;
  }
  return true;
}

// Appends a block; its position, or -1.
int32_t AppendBlock(Tree& t, const uint8_t* block) {
  if (t.size + kTreeBlock > kTreeMaxFile) return -1;
  int32_t pos = static_cast<int32_t>(t.size);
  if (!WriteAt(t, block, kTreeBlock, pos)) return -1;
  t.size += kTreeBlock;
  return pos;
}

void DumpBlock(Bytes b) {
  for (size_t i = 0; i < 257 && i < b.size(); ++i) print("%02d ", static_cast<int>(static_cast<int8_t>(b[i])));
}

// Where the key of the entry at p ends (its NUL), or -1 for a malformed
// entry: one that runs into the final pointer at `fin`, or whose key is
// longer than any key a tree may hold (an entry never takes more than 258
// bytes, and the split and the parent's buffers rely on it).
int KeyEnd(const Tree& t, Bytes b, int p, int fin) {
  int k = p + 4 + t.infolen;
  if (p < 4 || k >= fin || static_cast<size_t>(fin) > b.size()) return -1;
  size_t len = static_cast<size_t>(std::min(fin - k, t.MaxKey() + 1));
  const void* z = std::memchr(b.data() + k, 0, len);
  if (!z) return -1;
  return static_cast<int>(static_cast<const uint8_t*>(z) - b.data());
}

// TreeKeyCompare of `key` (no NUL in it) and the key of the entry at p,
// read in one pass with the search for the entry's end: *ke as KeyEnd
// gives it (-1 for a malformed entry, the result then meaningless). Most
// keys differ early, and their end is then found by memchr alone.
int CompareEntryKey(const Tree& t, Bytes b, int p, int fin, std::string_view key, int* ke) {
  *ke = -1;
  int k = p + 4 + t.infolen;
  if (p < 4 || k >= fin || static_cast<size_t>(fin) > b.size()) return 0;
  const size_t len = static_cast<size_t>(std::min(fin - k, t.MaxKey() + 1));
  const uint8_t* y = b.data() + k;
  const unsigned char* x = reinterpret_cast<const unsigned char*>(key.data());
  const size_t n = key.size();
  size_t i = 0;
  int c = 0;
  for (; i < len; ++i) {
    const uint8_t yb = y[i];
    if (yb == 0) {
      *ke = k + static_cast<int>(i);
      if (i < n) return 1;  // the stored key is a prefix of the longer one sought
      if (n == 0) return 0;
      int d = std::memcmp(x, y, n);  // equal but for case: the bytes decide
      return (d > 0) - (d < 0);
    }
    if (i >= n) {
      c = -1;
      break;
    }
    int d = g_collate[x[i]] - g_collate[yb];
    if (d) {
      c = d;
      break;
    }
  }
  if (i >= len) return 0;
  const void* z = std::memchr(y + i, 0, len - i);
  if (!z) return 0;
  *ke = static_cast<int>(static_cast<const uint8_t*>(z) - b.data());
  return c;
}

// The used length of a block that holds entries: 8..1024, else 0.
int UsedLength(Bytes b) {
  int32_t used = Field(b, 0);
  return used >= 8 && used <= kTreeBlock ? used : 0;
}

// The search of TreeFind: fills the path; 1 found, 0 not found, -1 defective.
int Search(Tree& t, std::string_view key) {
  int32_t pos = t.root;
  int depth = 0;
  bool final_path = false;
  for (;;) {
    if (depth > kTreeMaxDepth) {
      eprint(final_path ? "TreeFind2(%d): Too many iterations (>90: tree defective)\r\n"
                        : "TreeFind(%d): Too many iterations (>90: tree defective)\r\n",
             tree_nr);
      return -1;
    }
    if (!t.ValidPtr(pos)) {
      eprint("TreeBlockRead(%d)[%d](pos:$%lx)(errno=%d): fread failed. Tree defective.\r\n", tree_nr, depth,
             static_cast<unsigned long>(static_cast<uint32_t>(pos)), 0);
      return -1;
    }
    Bytes b = t.Block(pos);
    int32_t raw_used = Field(b, 0);
    tree_stkptr = depth;
    tree_filepos[depth] = pos;
    if (raw_used == 0 && depth == 0) {
      tree_blkpos[0] = 4;
      return 0;
    }
    int used = UsedLength(b);
    if (!used) {
      eprint("\r\n TreeFind(%d): Illegal actlength of block ($%lx): %ld ($%lx)", tree_nr,
             static_cast<unsigned long>(static_cast<uint32_t>(pos)), static_cast<long>(raw_used),
             static_cast<unsigned long>(static_cast<uint32_t>(raw_used)));
      eprint("\r\n stkptr: %ld", static_cast<long>(depth));
      return -1;
    }
    int fin = used - 4;
    int p = 4;
    int32_t child = 0;
    for (;;) {
      if (p >= fin) {
        tree_blkpos[depth] = fin;
        child = Field(b, fin);
        final_path = true;
        break;
      }
      int ke = -1;
      int c = CompareEntryKey(t, b, p, fin, key, &ke);
      if (ke < 0) {
        eprint("TreeFind(%d): Malformed entry at $%lx+%d. Tree defective.\r\n", tree_nr,
               static_cast<unsigned long>(static_cast<uint32_t>(pos)), p);
        return -1;
      }
      if (c == 0) {
        tree_blkpos[depth] = p;
        std::memcpy(tree_info, b.data() + p + 4, static_cast<size_t>(t.infolen));
        return 1;
      }
      if (c < 0) {
        tree_blkpos[depth] = p;
        child = Field(b, p);
        final_path = false;
        break;
      }
      p = ke + 1;
    }
    if (child == 0) return 0;
    if (!t.ValidPtr(child)) {
      // Never "none": a pointer outside the file or off the block grid means
      // the tree is broken, and inserting below it would lose keys.
      eprint("TreeFind(%d): Illegal pointer ($%lx) in block ($%lx). Tree defective.\r\n", tree_nr,
             static_cast<unsigned long>(static_cast<uint32_t>(child)),
             static_cast<unsigned long>(static_cast<uint32_t>(pos)));
      return -1;
    }
    pos = child;
    ++depth;
  }
}

// A block an insertion may change: entries that end exactly at the final
// pointer, each no longer than the limit, and pointers that are all 0 (a
// leaf) or all blocks of the file (an inner block). The search only looked
// at the entries up to its place, but a split moves the others too.
bool BlockSound(const Tree& t, Bytes b, bool leaf) {
  int used = UsedLength(b);
  if (!used) return false;
  int fin = used - 4;
  for (int p = 4;;) {
    int32_t ptr = Field(b, p);
    if (leaf ? ptr != 0 : !t.ValidPtr(ptr)) return false;
    if (p >= fin) return p == fin;
    int ke = KeyEnd(t, b, p, fin);
    if (ke < 0) return false;
    p = ke + 1;
  }
}

bool KeyTooLong(const Tree& t, std::string_view key, const char* op) {
  if (static_cast<int>(key.size()) <= t.MaxKey()) return false;
  eprint("%s(%d): key too long (%d > %d characters), refused\r\n", op, tree_nr, static_cast<int>(key.size()),
         t.MaxKey());
  return true;
}

// Inserts an entry into the block at `depth`. In a leaf (right < 0) the new
// entry goes in at `place` with a zero left pointer; in an inner block the
// pointer at `place` stays as the new entry's left pointer and `right`
// follows its key. A block that outgrows 1024 bytes splits and passes its
// separator up. 0, 3 (write failed) or -1 (a block not as BlockSound wants,
// which TreeAdd has ruled out before the first write).
int InsBlock(Tree& t, int depth, int place, Bytes info, std::string_view key, int32_t right) {
  // Room for a full block, the largest entry and its pointer.
  uint8_t work_buf[kTreeBlock + kTreeMaxEntry + 8] = {};
  MutBytes work(work_buf);
  int32_t pos = tree_filepos[depth];
  Bytes cur = t.Block(pos);
  std::copy(cur.begin(), cur.end(), work.begin());
  int used = UsedLength(cur);
  int kl = static_cast<int>(key.size());
  int esz = 4 + t.infolen + kl + 1;
  if (!used || place < 4 || place > used - 4 || kl > t.MaxKey() || info.size() < static_cast<size_t>(t.infolen)) {
    eprint("\r\n Error in TreeInsBlock: ActLen illegal : $%lx",
           static_cast<unsigned long>(static_cast<uint32_t>(Field(cur, 0))));
    return -1;
  }
  int at = right < 0 ? place : place + 4;
  std::memmove(work.data() + at + esz, work.data() + at, static_cast<size_t>(used - at));
  int e = at;
  if (right < 0) {
    SetField(work, e, 0);
    e += 4;
  }
  std::copy_n(info.begin(), t.infolen, work.begin() + e);
  e += t.infolen;
  std::copy(key.begin(), key.end(), work.begin() + e);
  work[static_cast<size_t>(e + kl)] = 0;
  e += kl + 1;
  if (right >= 0) SetField(work, e, right);
  used += esz;
  SetField(work, 0, used);
  if (used <= kTreeBlock) {
    std::fill(work.begin() + used, work.begin() + kTreeBlock, 0);
    return WriteBlock(t, work.data(), pos) ? 0 : 3;
  }

  // Split at the last entry that starts at or before byte 512.
  int sep = -1, sep_end = -1;
  for (int p = 4; p < used - 4 && p <= kTreeBlock / 2;) {
    int ke = KeyEnd(t, work, p, used - 4);
    if (ke < 0) return -1;
    sep = p;
    sep_end = ke + 1;
    p = sep_end;
  }
  int upper_len = used - sep_end;
  if (sep < 0 || upper_len + 4 > kTreeBlock) return -1;
  int sep_key = sep + 4 + t.infolen;
  uint8_t upper[kTreeBlock] = {};
  SetField(upper, 0, upper_len + 4);
  std::memcpy(upper + 4, work.data() + sep_end, static_cast<size_t>(upper_len));
  int32_t upper_pos = AppendBlock(t, upper);
  if (upper_pos < 0) {
    eprint("TreeInsBlock: Error#31\r\n");
    return 3;
  }
  uint8_t sep_info[512];
  std::memcpy(sep_info, work.data() + sep + 4, static_cast<size_t>(t.infolen));
  std::string sep_name(reinterpret_cast<const char*>(work.data() + sep_key), static_cast<size_t>(sep_end - 1 - sep_key));
  std::memcpy(tree_info, sep_info, static_cast<size_t>(t.infolen));
  std::memcpy(tree_newname, sep_name.c_str(), sep_name.size() + 1);
  // The lower half keeps the separator's left pointer as its final pointer.
  SetField(work, 0, sep + 4);
  std::fill(work.begin() + sep + 4, work.begin() + kTreeBlock, 0);
  if (!WriteAt(t, work.data(), kTreeBlock, pos)) {
    eprint("TreeInsBlock: Error#6\r\n");
    return 3;
  }
  Bytes sep_bytes(sep_info, static_cast<size_t>(t.infolen));
  if (depth > 0) return InsBlock(t, depth - 1, tree_blkpos[depth - 1], sep_bytes, sep_name, upper_pos);

  uint8_t root[kTreeBlock] = {};
  int rused = static_cast<int>(sep_name.size()) + t.infolen + 13;
  SetField(root, 0, rused);
  SetField(root, 4, pos);
  std::memcpy(root + 8, sep_info, static_cast<size_t>(t.infolen));
  std::memcpy(root + 8 + t.infolen, sep_name.c_str(), sep_name.size() + 1);
  SetField(root, rused - 4, upper_pos);
  int32_t root_pos = AppendBlock(t, root);
  if (root_pos < 0) {
    eprint("TreeInsBlock: Error#6a\r\n");
    return 3;
  }
  uint8_t hdr[4];
  SetField(hdr, 0, root_pos);
  if (!WriteAt(t, hdr, 4, 0)) {
    eprint("TreeInsBlock: Error#6c\r\n");
    return 3;
  }
  t.root = root_pos;
  return 0;
}

int UpdateAt(std::string_view key, long info, int offset, const char* err91) {
  Tree* t = Cur();
  if (!t) return 3;
  key = CKey(key);
  if (KeyTooLong(*t, key, "TreeUpdate")) return kTreeKeyTooLong;
  if (offset < 0 || offset + 4 > t->infolen) {
    eprint("TreeUpdatePos(%d): offset %d outside the info (%d bytes)\r\n", tree_nr, offset, t->infolen);
    return 3;
  }
  int r = Search(*t, key);
  if (r < 0) {
    print("\r\n TreeUpdate(): error in TreeFind() !");
    return 3;
  }
  if (r == 0) {
    // Nothing of an earlier record may reach the new one.
    std::memset(tree_info, 0, sizeof tree_info);
    int a = TreeAdd(key, info);
    if (a != 0) print("\r\n TreeUpdate(): error in TreeAdd() --> %ld!", static_cast<long>(a));
    return a;
  }
  int32_t pos = tree_filepos[tree_stkptr];
  uint8_t work[kTreeBlock];
  Bytes cur = t->Block(pos);
  std::copy(cur.begin(), cur.end(), work);
  if (!UsedLength(cur)) {
    DumpBlock(cur);
    eprint("%s", err91);
    return -1;
  }
  // The search checked this entry: its info lies inside the block.
  SetField(work, tree_blkpos[tree_stkptr] + 4 + offset, static_cast<int32_t>(info));
  SetField(tree_info, offset, static_cast<int32_t>(info));
  return WriteBlock(*t, work, pos) ? 0 : 4;
}

}  // namespace

void stricmp_init() {
  for (int i = 0; i < 256; ++i) {
    int m = i;
    if (i >= 'A' && i <= 'Z') m = i + 32;
    if (i == 0x8E) m = 0x84;
    if (i == 0x99) m = 0x94;
    if (i == 0x9A) m = 0x81;
    if (i == 0xE1) m = 's';
    g_collate[i] = static_cast<int8_t>(static_cast<uint8_t>(m));
  }
  g_collate_ready = true;
}

int stricmp1(std::string_view a, std::string_view b) {
  if (!g_collate_ready) stricmp_init();
  size_t n = std::min(a.size(), b.size());
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
  for (size_t i = 0; i < n; ++i) {
    int d = g_collate[x[i]] - g_collate[y[i]];
    if (d) return d;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int TreeKeyCompare(std::string_view a, std::string_view b) {
  int c = stricmp1(a, b);
  if (c != 0 || a.empty()) return c;
  // Keys equal but for case: only their bytes tell them apart. Trees written
  // before never hold two such keys, so their order is this order too.
  int d = std::memcmp(a.data(), b.data(), a.size());
  return (d > 0) - (d < 0);
}

void TreeInit() { stricmp_init(); }

int TreeNew2(const std::string& name, int infolen) {
  if (infolen <= 0) infolen = 4;
  if (infolen > 240 || tree_nr < 0 || tree_nr >= kTreeSlots) {
    print("TreeNew1(%s): no memory\r\n", name.c_str());
    return -1;
  }
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Fatal(1300, "Cant create tree");
    return -2;
  }
  uint8_t block[kTreeBlock];
  std::memset(block, 0, sizeof block);
  SetField(block, 0, kTreeBlock);
  SetField(block, 4, kTreeBlock);
  SetField(block, 8, infolen);
  if (pwrite(fd, block, kTreeBlock, 0) != kTreeBlock) {
    close(fd);
    Fatal(1302, "Cant write header");
    return -3;
  }
  std::memset(block, 0, sizeof block);
  if (pwrite(fd, block, kTreeBlock, kTreeBlock) != kTreeBlock) {
    close(fd);
    Fatal(1302, "Cant write empty root");
    return -4;
  }
  if (close(fd) != 0) {
    Fatal(1303, "Cant close new tree");
    return -5;
  }
  return TreeOpen(name);
}

int TreeNew(const std::string& name) { return TreeNew2(name, 4); }

int TreeOpen(const std::string& name) {
  if (tree_nr < 0 || tree_nr >= kTreeSlots) {
    print("TreeOpen(%s): no memory\r\n", name.c_str());
    return -1;
  }
  if (!g_collate_ready) stricmp_init();
  g_slots[tree_nr].reset();
  auto t = std::make_unique<Tree>();
  t->name = name;
  t->fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (t->fd < 0) {
    Fatal(1300, "Cant open tree");
    return -1;
  }
  struct stat st;
  if (fstat(t->fd, &st) != 0 || st.st_size < 2 * kTreeBlock) {
    Fatal(1304, "Cant read header");
    return -1;
  }
  if (st.st_size > kTreeMaxFile) {
    Fatal(1304, "Cant read header");
    return -1;
  }
  t->size = st.st_size - st.st_size % kTreeBlock;
  void* m = mmap(nullptr, kMapLen, PROT_READ | PROT_WRITE, MAP_SHARED, t->fd, 0);
  if (m == MAP_FAILED) {
    print("TreeOpen2(%s): no memory\r\n", name.c_str());
    return -1;
  }
  t->map = static_cast<uint8_t*>(m);
  Bytes header(t->map, kTreeBlock);
  t->root = Field(header, 0);
  t->infolen = Field(header, 8);
  if (t->infolen == 0) t->infolen = 4;
  if (t->infolen < 0 || t->infolen > 240) {
    Fatal(1304, "Cant read header");
    return -1;
  }
  if (!t->ValidPtr(t->root)) {
    Fatal(1304, "Cant read root");
    return -1;
  }
  g_slots[tree_nr] = std::move(t);
  return 0;
}

int TreeClose() {
  if (tree_nr < 0 || tree_nr >= kTreeSlots || !g_slots[tree_nr]) {
    print("! TreeClose(): Tree was not open: (tree-#%d)(%p)\n", tree_nr, static_cast<void*>(nullptr));
    return 2;
  }
  Tree& t = *g_slots[tree_nr];
  int r = 0;
  munmap(const_cast<uint8_t*>(t.map), kMapLen);
  t.map = nullptr;
  if (close(t.fd) != 0) {
    print("! TreeClose(): error in fclose: %d (tree-#%d)(%p)\n", errno, tree_nr, static_cast<void*>(&t));
    Fatal(1301, "Cant close tree");
    r = 1;
  }
  t.fd = -1;
  g_slots[tree_nr].reset();
  return r;
}

long TreeFind(std::string_view key) {
  Tree* t = Cur();
  if (!t) return -1;
  key = CKey(key);
  // A key that could never have been stored is simply not there.
  if (static_cast<int>(key.size()) > t->MaxKey()) return 0;
  int r = Search(*t, key);
  if (r < 0) return -1;
  if (r == 0) {
    if (treeDsp) print("{%d:tn%d}", tree_nr, tree_stkptr);
    return 0;
  }
  if (treeDsp) print("{%d:tf%d}", tree_nr, tree_stkptr);
  int32_t v = Field(tree_info, 0);
  return v ? v : 0x7FFFFFFF;
}

int TreeAdd(std::string_view key, long info) {
  Tree* t = Cur();
  if (!t) return 2;
  key = CKey(key);
  if (KeyTooLong(*t, key, "TreeAdd")) return kTreeKeyTooLong;
  SetField(tree_info, 0, info ? static_cast<int32_t>(info) : 0x7FFFFFFF);
  uint8_t info_copy[512];
  std::memcpy(info_copy, tree_info, static_cast<size_t>(t->infolen));
  int r = Search(*t, key);
  if (r > 0) return 1;
  if (r < 0) {
    print("\r\n TreeAdd(): error in TreeFind() !");
    return 2;
  }
  // The search filled tree_info only on a hit; the caller's info is intact.
  std::memcpy(tree_info, info_copy, static_cast<size_t>(t->infolen));
  int depth = tree_stkptr;
  int32_t pos = tree_filepos[depth];
  if (depth == 0 && Field(t->Block(pos), 0) == 0) {
    uint8_t work[kTreeBlock] = {};
    int kl = static_cast<int>(key.size());
    SetField(work, 0, kl + t->infolen + 13);
    std::memcpy(work + 8, info_copy, static_cast<size_t>(t->infolen));
    std::memcpy(work + 8 + t->infolen, key.data(), static_cast<size_t>(kl));
    return WriteBlock(*t, work, pos) ? 0 : 3;
  }
  // Every block on the path may split and the root may grow a level: refuse
  // before anything is written rather than leave a half-split tree.
  if (t->size + static_cast<int64_t>(depth + 2) * kTreeBlock > kTreeMaxFile) {
    eprint("TreeAdd(%d): the tree file is full (%lld bytes), key refused\r\n", tree_nr,
           static_cast<long long>(t->size));
    return 3;
  }
  // A split may carry any entry of these blocks upwards: all of them must be
  // sound before the first byte is written.
  for (int d = depth; d >= 0; --d) {
    Bytes b = t->Block(tree_filepos[d]);
    if (BlockSound(*t, b, d == depth)) continue;
    int32_t used = Field(b, 0);
    if (!UsedLength(b))
      print("\r\n Error in TreeAdd: ActLen illegal : $%lx\r\n", static_cast<unsigned long>(static_cast<uint32_t>(used)));
    else
      print("\r\n Error in TreeAdd: block ($%lx) defective\r\n",
            static_cast<unsigned long>(static_cast<uint32_t>(tree_filepos[d])));
    DumpBlock(b);
    eprint("TreeAdd: Error#91\r\n");
    return -1;
  }
  if (treeDsp) print("{%d:ti%d}", tree_nr, depth);
  return InsBlock(*t, depth, tree_blkpos[depth], Bytes(info_copy, static_cast<size_t>(t->infolen)), key, -1);
}

int TreeUpdate(std::string_view key, long info) { return UpdateAt(key, info, 0, "TreeUpdate: Error#91\r\n"); }

int TreeUpdatePos(std::string_view key, long info, int offset) {
  return UpdateAt(key, info, offset, "TreeUpdatePos: Error#91\r\n");
}

int TreeStart(int mode) {
  if (mode == 0) TreeInit();
  int saved = tree_nr;
  int result = 0;
  struct IndexFile {
    int slot;
    const char* file;
    int infolen;
    int open_err, new_err;
    int* flag;
  } files[] = {{1, "msg-tree.dat", 16, -1, -2, &tree1_flag}, {5, "cantree.dat", 4, -11, -12, &tree5_flag}};
  for (const auto& s : files) {
    tree_nr = s.slot;
    std::string path = PathJoin(datadir, s.file);
    if (FileExists(path)) {
      if (TreeOpen(path) != 0) {
        result = s.open_err;
        break;
      }
    } else {
      long r = TreeNew2(path, s.infolen);
      if (treeDsp) print("New index file %s: %ld\r\n", path.c_str(), r);
      if (r != 0) {
        print("! TreeStart(): error in TreeNew(%s): %ld\r\n", path.c_str(), r);
        result = s.new_err;
        break;
      }
    }
    *s.flag = 1;
  }
  tree_nr = saved;
  return result;
}

void TreeStop() {
  int saved = tree_nr;
  if (tree1_flag) {
    tree_nr = 1;
    long r = TreeClose();
    if (r) print("! TreeClose(1=msg) failed(%ld) !\r\n", r);
    tree1_flag = 0;
  }
  if (tree5_flag) {
    tree_nr = 5;
    long r = TreeClose();
    if (r) print("! TreeClose(5=can) failed(%ld) !\r\n", r);
    tree5_flag = 0;
  }
  tree_nr = saved;
}

uint32_t TreeFlags() {
  uint32_t v = static_cast<uint32_t>(Field(tree_info, 0));
  return v == 0x7FFFFFFFu ? 0 : v;
}

int32_t TreeInfoField(int offset) {
  Tree* t = Cur();
  int len = t ? t->infolen : 4;
  if (offset < 0 || offset + 4 > len) return 0;
  return Field(tree_info, offset);
}

std::span<const uint8_t> TreeInfoBytes() {
  Tree* t = Cur();
  return {tree_info, static_cast<size_t>(t ? t->infolen : 4)};
}

int TreeAddRecord(std::string_view key, std::span<const uint8_t> info) {
  std::memset(tree_info, 0, sizeof tree_info);
  size_t n = std::min(info.size(), sizeof tree_info);
  std::memcpy(tree_info, info.data(), n);
  return TreeAdd(key, Field(tree_info, 0));
}

int TreeInfoLen() {
  Tree* t = Cur();
  return t ? t->infolen : 0;
}

int TreeMaxKey() {
  Tree* t = Cur();
  return t ? t->MaxKey() : 0;
}

long long TreeFileSize() {
  Tree* t = Cur();
  return t ? t->size : 0;
}

std::string TreeCheck(long* keys_out, int* depth_out) {
  Tree* t = Cur();
  if (!t) return "tree not open";
  long keys = 0;
  int leaf_depth = -1;
  struct Item {
    int32_t pos;
    int depth;
    std::string lo, hi;  // exclusive bounds; empty = open
    bool has_lo, has_hi;
  };
  std::vector<Item> stack{{t->root, 0, {}, {}, false, false}};
  std::unordered_set<int32_t> seen;
  auto fault = [](int32_t pos, const std::string& what) {
    char b[64];
    snprintf(b, sizeof b, "block $%lx: ", static_cast<unsigned long>(static_cast<uint32_t>(pos)));
    return std::string(b) + what;
  };
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (!t->ValidPtr(it.pos)) return fault(it.pos, "pointer outside the file or off the block grid");
    if (it.depth > kTreeMaxDepth) return fault(it.pos, "too deep");
    // A tree reaches every block once; a second way in would also let a
    // crafted file make this walk take forever.
    if (!seen.insert(it.pos).second) return fault(it.pos, "reached twice");
    Bytes b = t->Block(it.pos);
    int32_t used = Field(b, 0);
    if (used == 0 && it.depth == 0) {
      if (leaf_depth < 0) leaf_depth = 0;
      continue;
    }
    if (used < 8 || used > kTreeBlock) return fault(it.pos, "used length " + std::to_string(used));
    int fin = used - 4;
    std::string prev = it.lo;
    bool has_prev = it.has_lo;
    int nptr = 0, nzero = 0;
    for (int p = 4;;) {
      int32_t ptr = Field(b, p >= fin ? fin : p);
      std::string key;
      bool last = p >= fin;
      if (!last) {
        int ke = KeyEnd(*t, b, p, fin);
        if (ke < 0) return fault(it.pos, "malformed entry or key too long");
        key.assign(reinterpret_cast<const char*>(b.data() + p + 4 + t->infolen),
                   static_cast<size_t>(ke - (p + 4 + t->infolen)));
        if (has_prev && TreeKeyCompare(prev, key) >= 0) return fault(it.pos, "keys out of order: " + key);
        if (it.has_hi && TreeKeyCompare(key, it.hi) >= 0) return fault(it.pos, "key above its parent's bound: " + key);
        ++keys;
        p = ke + 1;
      }
      ++nptr;
      if (ptr == 0) {
        ++nzero;
      } else {
        Item child{ptr, it.depth + 1, prev, last ? it.hi : key, has_prev, last ? it.has_hi : true};
        stack.push_back(std::move(child));
      }
      if (last) break;
      prev = key;
      has_prev = true;
    }
    if (nzero != 0 && nzero != nptr) return fault(it.pos, "mixed leaf and inner pointers");
    if (nzero == nptr) {
      if (leaf_depth < 0) leaf_depth = it.depth;
      if (leaf_depth != it.depth) return fault(it.pos, "leaves at different depths");
    }
  }
  if (keys_out) *keys_out = keys;
  if (depth_out) *depth_out = leaf_depth + 1;
  return {};
}
