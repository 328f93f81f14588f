// Traffic accounting and the per-host volumes.
#pragma once

void TrafficSecond();
void VolumeReadAll();
void VolumeWriteAll();
// Writes one host's volume file (the host is being switched off).
int VolumeSaveHost(int host);
