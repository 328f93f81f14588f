// Stand-in until the body download lands. It refuses.
#include "upstream/batch_body.h"

#include "foundation/log.h"

int suck_result_incomplete = 0;

int SuckOnly(int mode) {
  print("Body download (mode %d) is not available in this build. The download list is kept.\r\n", mode);
  return 1;
}
