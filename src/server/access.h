// Access control: the access file and the peer lists.
#pragma once

#include <string>

// 1 when the peer's name is in the list of friends ("acc_good.txt"); quiet
// suppresses the error for a missing list.
int CheckFriends(int slot, const std::string& name, int quiet);
