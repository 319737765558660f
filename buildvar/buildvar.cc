/*
 * Bakes the build's macro values into constants and describes the compiler and standard library
 * through predefined macros, so CurrentToolchainVersion gives the same text on each call.
 */
#include "buildvar/buildvar.h"

#include <fmt/format.h>

#include <version>

namespace diskmon::buildvar {

const std::string Version = DISKMON_VERSION;
const std::string BuildUser = DISKMON_BUILD_USER;
const std::string BuildDate = DISKMON_BUILD_DATE;
const std::string ProductName = DISKMON_PRODUCT_NAME;

// Stays empty until InitToolchainVersion runs, so a reader before that call sees no version text.
std::string ToolchainVersion;

std::string CurrentToolchainVersion() {
#if defined(__clang__)
  // Clang is tested first because it defines __GNUC__ as well.
  std::string compiler = fmt::format("clang++ {}", __clang_version__);
#elif defined(__GNUC__)
  std::string compiler = fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string compiler = "unknown compiler";
#endif
#if defined(__GLIBCXX__)
  return fmt::format("{}, libstdc++ {}", compiler, __GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  return fmt::format("{}, libc++ {}", compiler, _LIBCPP_VERSION);
#else
  return compiler;
#endif
}

void InitToolchainVersion() { ToolchainVersion = CurrentToolchainVersion(); }

}  // namespace diskmon::buildvar
