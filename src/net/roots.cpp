#include "net/roots.hpp"

// The PEM bundle is embedded at build time; LUMBRO_ROOTS_PEM names the file.
#ifndef LUMBRO_ROOTS_PEM
#error "LUMBRO_ROOTS_PEM must name the PEM bundle of trusted roots"
#endif

// Read-only data is .rodata in ELF and .rdata in PE/COFF, whose assembler has no .previous; the
// section the compiler is in is set again before its first function either way.
#ifdef _WIN32
#define LUMBRO_READ_ONLY ".section .rdata,\"dr\"\n"
#define LUMBRO_BACK ".text\n"
#else
#define LUMBRO_READ_ONLY ".section .rodata\n"
#define LUMBRO_BACK ".previous\n"
#endif

__asm__(LUMBRO_READ_ONLY
        ".balign 16\n"
        "lumbro_roots_begin:\n"
        ".incbin \"" LUMBRO_ROOTS_PEM "\"\n"
        "lumbro_roots_end:\n"
        ".byte 0\n"
        LUMBRO_BACK);

extern "C" {
extern const char lumbro_roots_begin[];
extern const char lumbro_roots_end[];
}

namespace lumbro::net {

std::string_view compiled_roots_pem() {
    return {lumbro_roots_begin, static_cast<std::size_t>(lumbro_roots_end - lumbro_roots_begin)};
}

}  // namespace lumbro::net
