// The header browser.
#pragma once

void XoverCreate();
void HeaderAnalysisTick();
