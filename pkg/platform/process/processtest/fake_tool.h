// Test helpers for code that runs outside programs: small /bin/sh scripts
// written into a temporary folder (fstest::TempDir) as fake tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace diskmon::process::testing {

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out) << "can't write " << path;
}

// Writes an executable /bin/sh script with the given body.
inline void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// A script body that writes each of its arguments on a line of its own to
// out, then "fd0=", "fd1=", "fd2=" with the targets of its descriptors 0 to
// 2, then the signal mask and ignored set of the process ("SigBlk:\t...",
// "SigIgn:\t..."), then exits with status.
inline std::string RecordingScript(const std::string& out, int status) {
  // The signal sets are read first and with builtins only: while the shell
  // waits for a child it shows the mask of its wait, not the one it started
  // with. The descriptors are read before any redirection changes them.
  return "while read -r k v; do case $k in SigBlk:) blk=$v;; SigIgn:) ign=$v;; esac; "
         "done < /proc/$$/status\n"
         "out='" +
         out +
         "'\n"
         "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); "
         "f2=$(readlink /proc/$$/fd/2)\n"
         "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done >> \"$out\"\n"
         "printf 'fd0=%s\\nfd1=%s\\nfd2=%s\\n' \"$f0\" \"$f1\" \"$f2\" >> \"$out\"\n"
         "printf 'SigBlk:\\t%s\\nSigIgn:\\t%s\\n' \"$blk\" \"$ign\" >> \"$out\"\n"
         "exit " +
         std::to_string(status) + "\n";
}

}  // namespace diskmon::process::testing
