/*
 * Defines CheckFriends to return 0 for every slot, name and quiet value.
 */
#include "server/access.h"

int CheckFriends(int, const std::string&, int) { return 0; }
