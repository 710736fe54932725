/*
 * Runs one session; in one-line form the exit status tells only whether a value came.
 */
#include "tools/agent_driver/driver.h"

#include "tools/agent_driver/session.h"

namespace agent_driver {

int Run(const Options& options) {
  Session session(options);
  int status = session.Run();
  if (options.oneLine) return session.gotValue() ? kExitOk : kExitNoValue;
  return status;
}

}  // namespace agent_driver
