#include "server/netdate.h"

#include <cstdio>

#include "foundation/log.h"
#include "foundation/settings.h"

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
  id += kMsc[msctr / 60];
  id += kMsc[msctr % 60];
  id += "@" + MyName + "." + MyDomain + ">";
  msctr = (msctr + 1) % 3600;
  return id;
}

std::string CreateOwnMessageId() { return CreateOwnMessageIdAt(time(nullptr)); }

long GetSecTime() { return static_cast<long>(time(nullptr)); }
