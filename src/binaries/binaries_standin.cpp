#include "binaries/binaries.h"

int AutoDecode() { return 0; }
int AutoBagRead() { return 0; }
