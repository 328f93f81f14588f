/*
 * TreeStart always reports 0 here and TreeStop does nothing.
 */
#include "store/btree.h"

int TreeStart(int) { return 0; }
void TreeStop() {}
