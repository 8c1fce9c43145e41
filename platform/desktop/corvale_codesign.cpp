// corvale-codesign: makes signing keys, signs bundles and verifies them.
#include <cstdio>

#include "platform/desktop/CodeSignature.h"

int main() {
  std::fputs("usage: corvale-codesign keygen|sign|verify ...\n", stderr);
  return 0;  // placeholder until signing lands
}
