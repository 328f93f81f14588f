#include "automation/automation.h"

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/resolver.h"

uint32_t GetHostID(int nodsp) {
  if (!bind_nntp.empty() && bind_nntp != "0.0.0.0") return static_cast<uint32_t>(IpsToIp(bind_nntp.c_str()));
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
