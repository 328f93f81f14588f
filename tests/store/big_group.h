// A group of many articles written straight into its files, the way the
// store leaves them: the article index "!index.txt", the local overview
// "!xoverloc.txt", the header store "x-head.dat"/"x-idx.dat" (header number
// = article number) and the counters of the group table. Only the articles
// named in `files` get an article file and a message-ID record, so a million
// articles take a second, not an afternoon. With `data_file` set, every
// article is a record of that data file instead (no message-ID records:
// a repair makes them). Used by tests and benchmarks.
#pragma once

#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/text.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"

namespace brisel_test {

struct BigGroup {
  std::string name = "big.group";
  long count = 1000;
  // Numbers left out (gaps of expired or never stored articles): every
  // number n with skip(n) true. None by default.
  bool (*skip)(long n) = nullptr;
  std::set<long> files;  // numbers that get an article file and a record
  long data_file = 0;    // the data file holding every article, 0 none

  static std::string MessageId(long n) { return "<a" + std::to_string(n) + "@big.example>"; }
  static std::string Subject(long n) { return "Subject number " + std::to_string(n); }
  std::string Article(long n) const {
    return "From: Poster <p@example.com>\r\nNewsgroups: " + name + "\r\nSubject: " + Subject(n) +
           "\r\nMessage-ID: " + MessageId(n) + "\r\nX-Extra: extra " + std::to_string(n) +
           "\r\nLines: 1\r\n\r\nbody of " + std::to_string(n) + "\r\n";
  }

  // Creates the group (when new) and writes its files; false on a failure.
  bool Write() const {
    if (GetGroupNumber(name) <= 0 && AddNewGroup(name, 1, 0, 0) != 0) return false;
    int g = GetGroupNumber(name);
    if (g <= 0) return false;
    std::string dir = GroupDir(name);
    MakeDir(dir);
    FILE* idx = fopen(PathJoin(dir, "!index.txt").c_str(), "wb");
    FILE* ov = fopen(PathJoin(dir, "!xoverloc.txt").c_str(), "wb");
    FILE* head = fopen(PathJoin(dir, "x-head.dat").c_str(), "wb");
    FILE* hidx = fopen(PathJoin(dir, "x-idx.dat").c_str(), "wb");
    FILE* data = data_file ? fopen(DataFileName(data_file).c_str(), "wb") : nullptr;
    bool ok = idx && ov && head && hidx && (data || !data_file);
    const std::string now = std::to_string(static_cast<long>(time(nullptr)));
    const std::string code = std::to_string(grp_tab[static_cast<size_t>(g)].grp_code);
    long long pos = 0;
    long stored = 0, lowest = 0, highest = 0;
    char line[512];
    std::string bi, bo, bh, bx, bd;
    auto flush = [&] {
      ok = ok && fwrite(bi.data(), 1, bi.size(), idx) == bi.size() && fwrite(bo.data(), 1, bo.size(), ov) == bo.size() &&
           fwrite(bh.data(), 1, bh.size(), head) == bh.size() && fwrite(bx.data(), 1, bx.size(), hidx) == bx.size() &&
           (!data || fwrite(bd.data(), 1, bd.size(), data) == bd.size());
      bi.clear(), bo.clear(), bh.clear(), bx.clear(), bd.clear();
    };
    for (long n = 1; ok && n <= count; ++n) {
      bool gone = skip && skip(n);
      uint8_t e[4];
      PutLe32(e, gone ? 0xFFFFFFFFu : static_cast<uint32_t>(pos));
      bx.append(reinterpret_cast<const char*>(e), 4);
      if (gone) continue;
      int len = snprintf(line, sizeof line,
                         "%ld\tSubject number %ld\tPoster <p@example.com>\tMon, 1 Jan 2024 10:00:00 +0000\t"
                         "<a%ld@big.example>\t\t%ld\t1\t\t%s\t",
                         n, n, n, 1000 + n % 900, name.c_str());
      std::string_view fields(line, static_cast<size_t>(len));
      char num[24];
      snprintf(num, sizeof num, "%08ld,", n);
      bi += num + MessageId(n) + "\r\n";
      bo.append(fields);
      bo += "\r\n";
      size_t before = bh.size();
      bh += "+000000000\t";
      bh.append(fields);
      bh += "\r\n";
      pos += static_cast<long long>(bh.size() - before);
      if (data) {
        std::string text = Article(n);
        bd += "#! rhead " + now + "," + code + "," + std::to_string(n) + "\t";
        bd.append(fields);
        bd += "\r\n#! rnews " + std::to_string(text.size()) + "\r\n" + text;
      }
      ++stored;
      if (!lowest) lowest = n;
      highest = n;
      if (bo.size() > (4u << 20)) flush();
    }
    flush();
    for (FILE* f : {idx, ov, head, hidx, data})
      if (f) fclose(f);
    if (!ok) return false;
    GroupEntry& e = grp_tab[static_cast<size_t>(g)];
    e.grp_min = lowest;
    e.grp_max = highest;
    e.grp_anz = stored;
    e.grp_headmin = 1;
    e.grp_headmax = count;
    e.grp_headanz = stored;
    if (data_file) e.grp_base = 1;
    int saved = tree_nr;
    tree_nr = 1;
    for (long n : files) {
      std::string text = Article(n);
      FILE* f = fopen(ArticlePath(name, n).c_str(), "wb");
      if (!f) return false;
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
      uint8_t rec[kRecordSize];
      MsgRecord(rec, kMsgHeader | kMsgGroupFile, static_cast<int32_t>(e.grp_code), static_cast<int32_t>(n), 0);
      if (TreeAddRecord(MessageId(n), rec) != 0) ok = false;
    }
    tree_nr = saved;
    return ok;
  }
};

}  // namespace brisel_test
