// The scheduler and full automatic mode with online detection.
#pragma once

#include <cstdint>

// This machine's IPv4 address in network order (from the interfaces, never
// from DNS). nodsp suppresses the address traces.
uint32_t GetHostID(int nodsp);
int ReadSchedule(int mode);
void SchedulerCall();
void ScheduleNow();
bool ScheduleEntries();
void FullAutoTick();
void FullAutoStartup();
void SetFullAuto(int mode);
