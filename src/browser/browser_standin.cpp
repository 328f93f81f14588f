#include "browser/browser.h"

void XoverCreate() {}
void HeaderAnalysisTick() {}
void HeaderListForgetGroup(int) {}
