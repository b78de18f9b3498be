// The program's version string, fixed at build time ("dev" when the build does not set it).
#pragma once

#include <string>

namespace tarvo::ver {

std::string Version();

}  // namespace tarvo::ver
