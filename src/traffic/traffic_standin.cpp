#include "traffic/traffic.h"

void TrafficSecond() {}
void VolumeReadAll() {}
void VolumeWriteAll() {}
