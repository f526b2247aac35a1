/*
 * Passes the arguments after the program name to app::Main and returns its result.
 */
#include "app/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return app::Main(args);
}
