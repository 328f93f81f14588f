/*
 * Empty bodies for the header browser calls; each does nothing.
 */
#include "browser/browser.h"

void XoverCreate() {}
void HeaderListForgetGroup(int) {}
void XoverNewArticle(const std::string&, const std::string&, long) {}
