// Starts, with the C++ standard library loaded, and ends at once.
#include <iostream>

int main(int argc, char**) {
  if (argc > 1) std::cout << "cxx_start takes no arguments\n";
  return argc > 1 ? 2 : 0;
}
