// zorv: the companion program. See cli.h for its exit statuses.
#include <iostream>

#include "tools/zorv/cli.h"
#include "tools/zorv/default_env.h"

int main(int argc, char** argv) {
  zorv::tools::Env env = zorv::tools::default_env();
  const int status = zorv::tools::zorv_main(argc, argv, env);
  std::cout.flush();
  return status;
}
