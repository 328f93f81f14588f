// A start directory holding a base with one group, "test.group", of three
// stored articles indexed by Message-ID: what the reader service and the
// posting intake need to answer anything.
#pragma once

#include <cstdio>
#include <string>

#include "fuzz/fuzz_common.h"
#include "store/btree.h"
#include "store/groups.h"

namespace brisel_fuzz {

// Aborts when the file cannot be opened, fully written or closed, so a fixture that cannot be
// built stops the run.
inline void WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) abort();
}

inline void MakeBase() {
  // StartDir comes first because it points serverdir and the other directory globals into the
  // start directory.
  StartDir();
  MyName = "fuzzhost";
  MyDomain = "fuzz.invalid";
  flag_all_headers = 0;
  flag_lan_headers = 0;
  share_max = 20;
  if (TreeStart(0) != 0) abort();
  ReadGroupList();
  if (AddNewGroup("test.group", 1, 0, 0) != 0) abort();
  int g = GetGroupNumber("test.group");
  if (g <= 0) abort();
  std::string idx;
  for (int n = 1; n <= 3; ++n) {
    std::string id = "<art" + std::to_string(n) + "@test>";
    std::string text = "From: a@b\r\nNewsgroups: test.group\r\nSubject: number " + std::to_string(n) +
                       "\r\nMessage-ID: " + id + "\r\nDate: Sun, 13 Dec 2026 10:00:00 GMT\r\nLines: 2\r\n\r\n" +
                       "body line one\r\n..dotted\r\n";
    char name[32];
    // File names are zero-padded: n = 2 gives /00000002.ntx in the group's directory.
    snprintf(name, sizeof name, "/%08d.ntx", n);
    WriteText(serverdir + "/test.group" + name, text);
    idx += std::to_string(n) + "," + id + "\r\n";
    uint8_t rec[16] = {};
    long code = grp_tab[static_cast<size_t>(g)].grp_code;
    rec[0] = 2;
    // The group code is stored low byte first in bytes 4 and 5, and the article number goes in
    // byte 8, which can hold it because n is at most 3.
    rec[4] = static_cast<uint8_t>(code);
    rec[5] = static_cast<uint8_t>(code >> 8);
    rec[8] = static_cast<uint8_t>(n);
    tree_nr = 1;
    if (TreeAddRecord(id, rec) != 0) abort();
  }
  WriteText(serverdir + "/test.group/!index.txt", idx);
  // The number range and count are set to match the three files written.
  GroupEntry& e = grp_tab[static_cast<size_t>(g)];
  e.grp_min = 1;
  e.grp_max = 3;
  e.grp_anz = 3;
  CreateReco();
}

}  // namespace brisel_fuzz
