#include "server/netdate.h"

#include <cstdio>

#include "foundation/settings.h"

int msctr = 0;

namespace {
const char kMsc[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
}

std::string CreateNetDateAt(time_t t) {
  static const char* mon = "JanFebMarAprMayJunJulAugSepOctNovDec";
  struct tm tm;
  if (!localtime_r(&t, &tm)) return "01 Jan 1970 00:00:00 +0000";
  long off = tm.tm_gmtoff / 60;  // minutes east of UTC
  // UTC itself is "+0000": "-0000" would claim the zone is unknown.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char b[64];
  snprintf(b, sizeof b, "%02d %.3s %04d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday, mon + 3 * tm.tm_mon,
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return b;
}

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
