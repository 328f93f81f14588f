// Peer sharing: logins at root servers and their link lists.
#pragma once

int RequestHost(int mode);
int LogOutAll(int quiet);
