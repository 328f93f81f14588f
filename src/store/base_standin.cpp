#include "store/base.h"

int BaseInit() { return 0; }
void BaseShutdown() {}
