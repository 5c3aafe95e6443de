#include "status/agent_errors.h"

namespace vorel {

#define VOREL_FIXED_ERROR(name, text)       \
  const Error& name() {                     \
    static const Error err = fixedError(text); \
    return err;                             \
  }

VOREL_FIXED_ERROR(alreadyPairedError, "this computer is already paired")
VOREL_FIXED_ERROR(pairInProgressError, "a pairing attempt is already running")
VOREL_FIXED_ERROR(pairSaveFailedError, "paired, but the configuration could not be saved")
VOREL_FIXED_ERROR(listenerFailedError, "the DNS listener did not come up")
VOREL_FIXED_ERROR(listenerSlowError, "the DNS listener is still starting")
VOREL_FIXED_ERROR(noSystemDNSError, "no system DNS servers found — cannot capture bootstrap resolvers")
VOREL_FIXED_ERROR(agentStoppingError, "the agent is stopping")
VOREL_FIXED_ERROR(foreignServerError, "pairing with another service needs an administrator")
VOREL_FIXED_ERROR(notPairedError, "this computer isn't paired yet")
VOREL_FIXED_ERROR(timedPauseUnavailableError, "timed pause not available")
VOREL_FIXED_ERROR(noConnectionError, "pausing needs a connection to Vorel")
VOREL_FIXED_ERROR(resumeFailedError, "could not reach Vorel to turn it back on")
VOREL_FIXED_ERROR(pauseRefusedError, "timed pause refused")
VOREL_FIXED_ERROR(badPauseLengthError, "a pause is 15 or 60 minutes")
VOREL_FIXED_ERROR(listenerNotUpError, "the DNS listener isn't up yet")

#undef VOREL_FIXED_ERROR

}  // namespace vorel
