// The header browser.
#pragma once

#include <string>

void XoverCreate();
// Closes the header list and its trees when they belong to group n (the
// group is being deleted).
void HeaderListForgetGroup(int n);
// Tells the open header list that an article of the group is now local.
void XoverNewArticle(const std::string& group, const std::string& msgid, long number);
