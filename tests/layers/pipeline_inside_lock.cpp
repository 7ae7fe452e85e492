// Must not build: the lock sits below the pipeline, which uses it; a lock that reached up into the
// pipeline would close a circle.
#include "Pipeline/MainTask.h"
