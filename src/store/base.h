// The article base: article files, data files and their counters.
#pragma once

int BaseInit();
void BaseShutdown();
