// The header browser.
#pragma once

void XoverCreate();
void HeaderAnalysisTick();
// Closes the header list and its trees when they belong to group n (the
// group is being deleted).
void HeaderListForgetGroup(int n);
