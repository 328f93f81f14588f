#include "server/netdate.h"

#include <cstdio>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "store/btree.h"

int msctr = 0;

namespace {
const char kMsc[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
}

std::string CreateNetDateAt(time_t t) { return UsenetDate(t); }

std::string CreateNetDate() { return CreateNetDateAt(time(nullptr)); }

std::string CreateOwnMessageIdAt(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  char b[32];
  snprintf(b, sizeof b, "<%02d%02d", tm.tm_sec, tm.tm_min);
  std::string id = b;
  id += kMsc[tm.tm_hour];
  id += '.';
  id += kMsc[tm.tm_mday];
  id += kMsc[tm.tm_mon + 1];
  id += kMsc[((year - 1880) % 60 + 60) % 60];
  id += kMsc[((year - 1880) / 60) % 60];
  // The message-ID index compares keys without regard to case, so the
  // counter is written in lower-case digits only: "a" and "A" would name
  // the same article there and a busy second would refuse every other post.
  id += kMsc[msctr / 1296];
  id += kMsc[msctr / 36 % 36];
  id += kMsc[msctr % 36];
  id += "@" + MyName + "." + MyDomain + ">";
  msctr = (msctr + 1) % kMsgIdsPerSecond;
  return id;
}

std::string CreateOwnMessageId() {
  // A restart within the same second starts the counter again: skip what
  // the index already holds.
  time_t now = time(nullptr);
  std::string id = CreateOwnMessageIdAt(now);
  int saved = tree_nr;
  tree_nr = 1;
  for (int i = 0; i < kMsgIdsPerSecond && TreeFind(id) > 0; ++i) id = CreateOwnMessageIdAt(now);
  tree_nr = saved;
  return id;
}

long GetSecTime() { return static_cast<long>(time(nullptr)); }
