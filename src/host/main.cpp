// The process entry: everything happens in run_program.
#include "host/program.h"

int main(int argc, char** argv) {
  return quorvel::run_program(argc, argv);
}
