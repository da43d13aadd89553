#include "cli/app.hpp"

namespace lumbro::cli {

int main(int, char**) { return 0; }

}  // namespace lumbro::cli
