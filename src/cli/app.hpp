#pragma once
// The program entry: runtime, logging, command line, configuration and dispatch.

namespace lumbro::cli {

int main(int argc, char** argv);

}  // namespace lumbro::cli
