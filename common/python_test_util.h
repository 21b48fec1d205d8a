// run_python: runs a script with the system's Python, the one that has
// numpy, for tests that check files against what numpy writes and reads.
#ifndef ZORV_COMMON_PYTHON_TEST_UTIL_H_
#define ZORV_COMMON_PYTHON_TEST_UTIL_H_

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zorv {

// Runs `script` with /usr/bin/python3, the folder `dir` as its argument.
// Returns what it printed; a failing script adds its exit status.
inline std::string run_python(const std::filesystem::path& dir,
                              const std::string& script) {
  const std::filesystem::path file = dir / "script.py";
  std::ofstream(file) << script;
  const std::string command = "/usr/bin/python3 '" + file.string() + "' '" +
                              dir.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot start /usr/bin/python3";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  if (status != 0) out += "exit status " + std::to_string(status);
  return out;
}

}  // namespace zorv

#endif  // ZORV_COMMON_PYTHON_TEST_UTIL_H_
