// Compiled with the include directories of the base layer: the header of a
// layer above it must not be found.
#include "dev_sys.h"
