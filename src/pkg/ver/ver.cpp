/*
 * Gives the version string from TARVO_VERSION, or "dev" when it is undefined.
 */
#include "pkg/ver/ver.h"

#ifndef TARVO_VERSION
#define TARVO_VERSION "dev"
#endif

namespace tarvo::ver {

std::string Version() { return TARVO_VERSION; }

}  // namespace tarvo::ver
