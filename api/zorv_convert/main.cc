// The zorv_convert program: runs the converter's command line with the
// real context. An error that escapes the conversion, or a report that
// cannot be written to standard output, is said on standard error and ends
// the program with status 1.
#include <exception>
#include <iostream>

#include "api/zorv_convert/context.h"
#include "api/zorv_convert/entry.h"
#include "api/zorv_convert/report_output.h"

int main(int argc, char** argv) {
  std::cout.rdbuf(&zorv::api::zorv_convert::standard_output_buffer());
  int status = 1;
  try {
    status = zorv::api::zorv_convert::run_zorv_convert(argc, argv);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "zorv_convert: error: " << e.what() << '\n';
  }
  return zorv::api::zorv_convert::flush_report(status);
}
