// The per-second traffic walk over the connection slots and the per-host
// volumes with their limits. It sits beside the slot and host tables it
// reads; the rings, scale rules and file forms it uses are traffic/traffic.h.
//
// Files: "volume.dat" in the data directory (hosts from server settings
// files) and "Vol-<name>.ini" in the hosts directory (hosts that exist only
// at run time), the name made safe for a file name as the high-water files'.
#pragma once

#include <string>

// The one-second tick: moves every slot's sTrafin/sTrafout into the rings,
// the hosts' seconds and their volumes; saves the volumes every 300 seconds
// when some byte was counted ("volume.dat" at once, the "Vol-" files of
// changed run-time hosts eight a second after it). 0.
int TrafficSecond();

// 0, or -1 when "volume.dat" cannot be opened (all volumes stay as they are).
// Every host read gets the limit test.
int VolumeRead();
// 0, or -1 when "volume.dat" cannot be written; then every run-time host's
// "Vol-" file.
int VolumeSave();
// "volume.dat" alone (the tick writes the "Vol-" files over the next
// seconds, a few a second). 0 or -1.
int VolumeSaveDat();
// One run-time host's "Vol-" file; hosts from settings files are skipped.
void VolumeReadHost(int host);
// Writes one host's volume file (the host is being switched off). 0.
int VolumeSaveHost(int host);

// Start-up: the initial traffic state and the saved volumes.
void VolumeReadAll();
// Shutdown: the volumes to disk.
void VolumeWriteAll();

// 1 when the host has used up its inbound allowance (`ilimit` megabytes of
// 2^20 bytes; reaching it counts), else 0. No limit below 1.
int VolumeOver(int host);

// The operator's view: the last 300 seconds, hour and day buckets of the
// whole system (host 0), or one host's seconds and volumes.
std::string TrafficReport(int host);
