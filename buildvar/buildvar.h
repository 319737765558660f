// Build information, fixed when the binary is built (CMake cache variables
// DISKMON_VERSION, DISKMON_BUILD_USER, DISKMON_BUILD_DATE,
// DISKMON_PRODUCT_NAME), plus the toolchain's version read at start.
#pragma once

#include <string>

namespace diskmon::buildvar {

extern const std::string Version;
extern const std::string BuildUser;
extern const std::string BuildDate;
extern const std::string ProductName;

// Set once at program start by InitToolchainVersion.
extern std::string ToolchainVersion;

// The compiler and standard library this binary was built with, e.g.
// "g++ 12.2.0, libstdc++ 20220819".
std::string CurrentToolchainVersion();
void InitToolchainVersion();

}  // namespace diskmon::buildvar
