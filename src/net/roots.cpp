#include "net/roots.hpp"

// The PEM bundle is embedded at build time; LUMBRO_ROOTS_PEM names the file.
#ifndef LUMBRO_ROOTS_PEM
#error "LUMBRO_ROOTS_PEM must name the PEM bundle of trusted roots"
#endif

__asm__(".section .rodata\n"
        ".balign 16\n"
        "lumbro_roots_begin:\n"
        ".incbin \"" LUMBRO_ROOTS_PEM "\"\n"
        "lumbro_roots_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" {
extern const char lumbro_roots_begin[];
extern const char lumbro_roots_end[];
}

namespace lumbro::net {

std::string_view compiled_roots_pem() {
    return {lumbro_roots_begin, static_cast<std::size_t>(lumbro_roots_end - lumbro_roots_begin)};
}

}  // namespace lumbro::net
