/*
 * Keeps one tree of known file names per group, reached through the btree's numbered slots, which
 * the global tree_nr selects. GetFileTreeName turns a group into its tree file. OpenFileTree,
 * FileTreeOpen and CloseFileTree keep a tree open in a slot across many lookups, so each
 * OpenFileTree needs its CloseFileTree on the same slot. AddFileName opens and closes its own slot
 * on every call, adds the cleaned, lower-cased name with info 1 and appends a record to a ".seq"
 * file beside the tree. Every slot switch goes through InSlot, which puts tree_nr back to 1
 * afterwards.
 */
#include "binaries/filenames.h"

#include <cstdio>
#include <ctime>

#include "binaries/decode.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "store/btree.h"
#include "store/groups.h"

namespace {

// A slot of its own, so adding a name never disturbs the trees kept open in slots 2 and 3.
constexpr int kAddSlot = 4;

// Runs f with tree_nr set to slot and puts it back to the message-ID index.
template <typename F>
auto InSlot(int slot, F f) {
  tree_nr = slot;
  auto r = f();
  tree_nr = 1;
  return r;
}

// Opens path in the current slot, creating an empty tree first when there
// is none: 0, 2 it cannot be created or opened.
int OpenOrCreate(const std::string& path, const char* new_fail) {
  // Creation is always logged with its code; both a failed creation and a failed open give 2.
  if (!FileExists(path)) {
    int r = TreeNew(path);
    print("File name list %s created (%ld)\r\n", path.c_str(), static_cast<long>(r));
    if (r != 0) {
      print(new_fail, path.c_str(), static_cast<long>(r));
      return 2;
    }
  }
  if (TreeOpen(path) != 0) {
    print("Could not open the FileNameTree(%s)\r\n", path.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

std::string GetFileTreeName(const std::string& group) {
  int n = GetGroupNumber(group);
  if (n <= 0) return "";
  const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  // 0 means the shared "!files.dat" in datadir, 1 a "!files.dat" in the group's directory, and 2
  // the group's own file name. A name containing a slash or backslash is taken as given; any other
  // name goes under datadir. Other values are logged and fall back to the default.
  switch (g.grp_ownfile) {
    case 0:
      break;
    case 1:
      return PathJoin(GroupDir(group), "!files.dat");
    case 2:
      if (g.grp_ownfilename.find_first_of("/\\") != std::string::npos) return g.grp_ownfilename;
      return PathJoin(datadir, g.grp_ownfilename);
    default:
      print("File name list of %s: Illegal value in flag grp_ownfile[%d]: [%d] - using default.\r\n", group.c_str(), n,
            g.grp_ownfile);
      break;
  }
  return PathJoin(datadir, "!files.dat");
}

int OpenFileTree(const std::string& group, int slot) {
  std::string path = GetFileTreeName(group);
  if (path.empty()) {
    print("File name list of %s: no such group\r\n", group.c_str());
    return 3;
  }
  // Reopening a slot closes its current tree first, so a slot never holds two trees.
  if (FileTreeOpen(slot)) CloseFileTree(slot);
  if (debug_header) print("Open FileNameTree(%s)\r\n", path.c_str());
  return InSlot(slot, [&] { return OpenOrCreate(path, "! TreeStart(): error in TreeNew(%s): %ld\r\n"); });
}

bool FileTreeOpen(int slot) {
  return InSlot(slot, [] { return TreeInfoLen() != 0; });
}

int CloseFileTree(int slot) {
  if (!FileTreeOpen(slot)) return 0;
  int r = InSlot(slot, [] { return TreeClose(); });
  if (r != 0) {
    print("! TreeClose(2=filenames) failed(%ld) !\r\n", static_cast<long>(r));
    return 1;
  }
  return 0;
}

int AddFileName(const std::string& group, const std::string& name_in) {
  print("File name list: %s, %s\r\n", group.c_str(), name_in.c_str());
  std::string name = name_in;
  CleanFilename(name);
  if (name.empty()) {
    print("File name list: illegal filename len=0 (%s) skipped.\r\n", name_in.c_str());
    return 4;
  }
  std::string path = GetFileTreeName(group);
  if (path.empty()) {
    print("File name list of %s: no such group\r\n", group.c_str());
    return 5;
  }
  // The key is the cleaned name in lower case; the record below keeps the cleaned spelling.
  std::string key = Lower(name);
  return InSlot(kAddSlot, [&] {
    if (OpenOrCreate(path, "! OpenFileTree(): error in TreeNew(%s): %ld\r\n") != 0) return 5;
    int result = 0;
    long found = TreeFind(key);
    // Negative means an index error, positive means already known. TreeAdd returning 1 means the
    // name exists there after all.
    if (found < 0) {
      print("File name list: Fatal error in TreeFind (%s) [%ld]\r\n", key.c_str(), found);
      result = 2;
    } else if (found > 0) {
      print("File name list: FileName exists already. Skipped. (%s) [code:%ld]\r\n", key.c_str(), found);
      result = 1;
    } else if (int a = TreeAdd(key, 1); a == 1) {
      print("File name list: Filename existed already in TreeAdd (%s) [%ld]\r\n", key.c_str(), static_cast<long>(a));
      result = 3;
    } else if (a != 0) {
      print("File name list: Fatal error in TreeAdd (%s) [%ld]\r\n", key.c_str(), static_cast<long>(a));
      result = 2;
    } else {
      print("Filename added: (%s) \r\n", name.c_str());
      // The record date is UTC, written as year-month-day.
      time_t now = time(nullptr);
      struct tm t {};
      gmtime_r(&now, &t);
      char date[32];
      snprintf(date, sizeof date, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
      std::string seq = path;
      // Only a dot after the last separator is taken as the extension: "data/!files.dat" gives
      // "data/!files.seq", "data.d/files" gives "data.d/files.seq".
      size_t slash = seq.find_last_of("/\\"), dot = seq.rfind('.');
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) seq.resize(dot);
      seq += ".seq";
      std::string rec = "N: " + name + "\r\nG: " + group + "\r\nD: " + date + "\r\n";
      FILE* f = fopen(seq.c_str(), "ab");
      bool ok = f && fwrite(rec.data(), 1, rec.size(), f) == rec.size();
      if (f && fclose(f) != 0) ok = false;
      // A record that cannot be written is only logged; the name stays added and the result stays
      // 0.
      if (!ok) print("File name list (%s, %s): Cannot extend SEQ file (%s)\r\n", group.c_str(), name.c_str(), seq.c_str());
    }
    if (debug_header) print("Closing filetreename()\r\n");
    // The tree is closed in every branch once opened, and a failed close turns any result into 6.
    if (int c = TreeClose(); c != 0) {
      print("! TreeClose(4=filenames) failed(%ld) !\r\n", static_cast<long>(c));
      return 6;
    }
    return result;
  });
}
