#pragma once
// What the tests expect that differs between the systems the programs are built for: the
// system's words for its errors, the hosts file, and the syntax of GoogleTest's regular
// expressions. The Windows texts are FormatMessageW's as Wine words them (the Windows tests run
// under Wine); Windows' own wording differs.

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumbro::test {

#ifdef _WIN32
inline constexpr bool BUILT_FOR_WINDOWS = true;
#else
inline constexpr bool BUILT_FOR_WINDOWS = false;
#endif

// True for a program built for Windows that runs under Wine, whose ntdll tells its version.
inline bool under_wine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// The errors that tests provoke on purpose.
enum class OsError { ConnectionRefused, ConnectionReset, TimedOut };

// The error as the program reports it: "{system's text} (os error {code})". `windows` is for
// tests that run a program built for the other system (the end-to-end tests under Wine).
inline std::string os_error_text(OsError error, bool windows = BUILT_FOR_WINDOWS) {
    switch (error) {
    case OsError::ConnectionRefused:
        return windows ? "Connection refused. (os error 10061)" : "Connection refused (os error 111)";
    case OsError::ConnectionReset:
        return windows ? "Connection reset by peer. (os error 10054)"
                       : "Connection reset by peer (os error 104)";
    case OsError::TimedOut:
        return windows ? "Connection timed out. (os error 10060)" : "Connection timed out (os error 110)";
    }
    return {};
}

// The system's hosts file: Linux's, or the one in the Windows folder that SystemRoot names.
inline std::string system_hosts_path() {
    if (!BUILT_FOR_WINDOWS) return "/etc/hosts";
    const char* root = std::getenv("SystemRoot");
    return root ? std::string(root) + "\\System32\\drivers\\etc\\hosts" : std::string();
}

// One or more decimal digits in a pattern for MatchesRegex or ContainsRegex. GoogleTest takes
// POSIX extended expressions on Linux and a small syntax of its own on Windows, which knows \d
// but no bracket expressions; escapes like \. and the operators + * ? mean the same in both.
inline constexpr const char* DIGITS = BUILT_FOR_WINDOWS ? "\\d+" : "[0-9]+";

}  // namespace lumbro::test
