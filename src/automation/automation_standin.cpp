#include "automation/automation.h"

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/resolver.h"

uint32_t GetHostID(int nodsp) {
  // The listener's own IPv4 address when it has one; "::" and the IPv6
  // addresses leave the choice to the interfaces.
  NetAddr bound;
  if (ParseAddr(bind_nntp, &bound) && bound.is_v4() && bound.v4() != 0) return bound.v4();
  std::vector<uint32_t> all = LocalAddresses();
  if (!nodsp && aDsp)
    for (uint32_t a : all) print("IP-Address: %s\r\n", IpToText(a).c_str());
  if (all.empty()) return 0x0100007F;  // 127.0.0.1
  return all.front();
}
int ReadSchedule(int) { return 0; }
void SchedulerCall() {}
void ScheduleNow() {}
bool ScheduleEntries() { return false; }
void FullAutoTick() {}
void FullAutoStartup() {}
void SetFullAuto(int) {}
