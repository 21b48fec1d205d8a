// The zorv_convert program: runs the converter's command line with the
// real context. An error that escapes the conversion is reported on
// standard error and ends the program with status 1.
#include <exception>
#include <iostream>

#include "api/zorv_convert/entry.h"

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = zorv::api::zorv_convert::run_zorv_convert(argc, argv);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "zorv_convert: error: " << e.what() << '\n';
  }
  std::cout.flush();
  return status;
}
