/*
 * Defines the per-second traffic and volume file calls as empty bodies; VolumeSaveHost always
 * returns 0.
 */
#include "traffic/traffic.h"

void TrafficSecond() {}
void VolumeReadAll() {}
void VolumeWriteAll() {}
int VolumeSaveHost(int) { return 0; }
