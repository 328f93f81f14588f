/*
 * Defines Repair so that it ignores its mode and always returns 0.
 */
#include "store/verify.h"

int Repair(int) { return 0; }
