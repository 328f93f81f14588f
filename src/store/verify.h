// Verification and repair of the article base.
#pragma once

extern int vfy_extreme;
// intensive: 0 quick, 1 intensive, 2 with repair; silent: no closing questions.
int VerifyDataStart(int intensive, int group, int silent);
int Repair(int group);
// Expiry of all groups and of the message-ID index.
int ExpireAll();
int ExpireIndex();
