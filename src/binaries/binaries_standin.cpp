/*
 * Bag reading at start-up does nothing here and always returns zero.
 */
#include "binaries/binaries.h"

int AutoBagRead() { return 0; }
