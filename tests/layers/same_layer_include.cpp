// Compiled with the include directories of the base layer: its own headers
// are found (the probe of the upward include fails for the right reason).
#include "dev_log.h"
