// Compiled by the tests only: with ORV_DROP_ERROR it drops an Error, which
// must be refused under -Werror; without it the same code must compile, so a
// failure of the first is the dropped error and nothing else.
#include "sdk/errs/errs.h"

namespace {

sdk::errs::Error check(int v) { return v < 0 ? sdk::errs::New("negative") : nullptr; }

}  // namespace

int probe(int v) {
#ifdef ORV_DROP_ERROR
  check(v);
#else
  (void)check(v);  // the one way to drop an error on purpose
#endif
  return v;
}
