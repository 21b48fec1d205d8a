// Shared fixture of the demo_forge tests: a scratch folder, the recording
// logger and core object, and bindings that use them with a scripted
// dataset reader that records the lists it was asked for.
#ifndef ZORV_API_DEMO_FORGE_TEST_UTIL_H_
#define ZORV_API_DEMO_FORGE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/demo_forge/demo_forge.h"
#include "common/scoped_temp_dir.h"
#include "toolkit/zorv_base_recording.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::api::demo_forge {

using Reports = std::vector<zorv_log::RecordingLogger::Report>;

// The whole content of `file`.
inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of run.sh before its command line.
inline const std::string kRunShPrologue =
    "#!/bin/sh\n"
    "cd \"$(dirname \"$0\")\" || exit 1\n"
    "export LD_LIBRARY_PATH=\"$PWD/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}\"\n";

// One tensor of "attrs".
inline Value tensor(Value is_output, int64_t idx, List shape = {}) {
  return ConfigMap{{"is_output", is_output}, {"idx", idx}, {"shape", shape}};
}

class DemoForgeTest : public ::testing::Test {
 protected:
  Bindings bindings() {
    return {.zorvLog = &log,
            .get_input_paths = [this](const std::string& dataset) {
              datasets_read.push_back(dataset);
              return samples;
            }};
  }

  ScopedTempDir tmp;
  zorv_log::RecordingLogger log;
  RecordingZORVBase base;
  zorv_utils::InputPaths samples;  // what the dataset reader returns
  std::vector<std::string> datasets_read;
};

}  // namespace zorv::api::demo_forge

#endif  // ZORV_API_DEMO_FORGE_TEST_UTIL_H_
