// Stand-ins until the body download lands. Each refuses.
#include "upstream/batch_body.h"

#include "foundation/log.h"

int SuckOnly(int mode) {
  print("Body download (mode %d) is not available in this build. The download list is kept.\r\n", mode);
  return 1;
}

int ReadMessageIds(int mode) {
  print("Cancel lists (mode %d) are not available in this build.\r\n", mode);
  return 1;
}
