// The fixed errors of the agent's actions (pairing, pausing, resuming, reconnecting). Each is one value made
// once and recognised by identity however deeply it is wrapped: the local API maps them to its
// refusals, and the command line to its exit texts.
#pragma once

#include "base/error.h"

namespace vorel {

// Pairing.
const Error& alreadyPairedError();       // "this computer is already paired"
const Error& pairInProgressError();      // "a pairing attempt is already running"
const Error& pairSaveFailedError();      // "paired, but the configuration could not be saved"
const Error& listenerFailedError();      // "the DNS listener did not come up"
const Error& listenerSlowError();        // "the DNS listener is still starting"
const Error& noSystemDNSError();         // "no system DNS servers found — cannot capture bootstrap resolvers"
const Error& agentStoppingError();       // "the agent is stopping"
const Error& foreignServerError();       // "pairing with another service needs an administrator"

// Pausing and resuming.
const Error& notPairedError();           // "this computer isn't paired yet"
const Error& timedPauseUnavailableError();  // "timed pause not available"
const Error& noConnectionError();        // "pausing needs a connection to Vorel"
const Error& resumeFailedError();        // "could not reach Vorel to turn it back on"
const Error& pauseRefusedError();        // "timed pause refused"
const Error& badPauseLengthError();      // "a pause is 15 or 60 minutes"

// Reconnect.
const Error& listenerNotUpError();       // "the DNS listener isn't up yet"

}  // namespace vorel
