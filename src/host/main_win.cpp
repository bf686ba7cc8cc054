// The process entry on Windows: the wide entry point, because the narrow
// argv arrives in the ANSI code page and would lose any character outside
// it; the arguments go on as UTF-8, as everywhere else in the program.
#include <windows.h>

#include <string>
#include <vector>

#include "host/program.h"
#include "platform/os/wide_text.h"

int wmain(int argc, wchar_t** argv) {
  // Event lines and errors are UTF-8; a console shows them as such.
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(quorvel::from_wide(argv[i]));
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return quorvel::run_program(argc, pointers.data());
}
