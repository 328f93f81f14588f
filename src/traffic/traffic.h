// Traffic accounting and the per-host volumes.
#pragma once

void TrafficSecond();
void VolumeReadAll();
void VolumeWriteAll();
