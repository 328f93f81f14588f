#include "store/verify.h"

#include "foundation/log.h"

int vfy_extreme = 0;
int VerifyDataStart(int intensive, int, int silent) {
  print("Verification (%d, silent %d): nothing to verify yet.\r\n", intensive, silent);
  return 0;
}
int Repair(int) { return 0; }
