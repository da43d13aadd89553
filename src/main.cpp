/*
 * Passes the arguments to lumbro::cli::main and exits with its result.
 */
#include "cli/app.hpp"

int main(int argc, char** argv) { return lumbro::cli::main(argc, argv); }
