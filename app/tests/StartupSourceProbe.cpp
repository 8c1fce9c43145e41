// Put into fixture bundles by the tests: exits 0 when the running code is
// authorised for guarded driver writes, 1 when not.
#include "app/StartupSource.h"

int main() {
  return ostrel::app::runningAppAuthorizedForGuardedDriverWrites() ? 0 : 1;
}
