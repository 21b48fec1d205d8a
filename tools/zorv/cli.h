// The command line of `zorv`: parses the sub-command and its options, runs
// it and turns every outcome into an exit status. Help and version requests
// print to env.out and give 0; a usage error gives one line on env.err and
// 2; any other failure gives one line on env.err naming the file and the
// problem, and 1.
#ifndef ZORV_TOOLS_ZORV_CLI_H_
#define ZORV_TOOLS_ZORV_CLI_H_

#include "tools/zorv/env.h"

namespace zorv::tools {

inline constexpr const char* kZorvVersion = ZORV_VERSION;

int zorv_main(int argc, const char* const* argv, Env& env);

}  // namespace zorv::tools

#endif  // ZORV_TOOLS_ZORV_CLI_H_
