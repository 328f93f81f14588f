/*
 * Defines AutoPostRun and MainUpload to return 0 at once, doing nothing else.
 */
#include "posting/autopost.h"

int AutoPostRun(int) { return 0; }
int MainUpload() { return 0; }
