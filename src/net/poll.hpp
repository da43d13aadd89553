#pragma once
// Private to src/net: waiting on a few sockets of a blocking worker thread at once, with poll,
// or WSAPoll on Windows (the same pollfd record and flags).

#include <chrono>
#include <span>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace lumbro::net {

// The number of sockets that are ready, 0 when the time ran out, negative on failure. With no
// sockets it only waits (WSAPoll refuses an empty set, poll sleeps).
inline int poll_sockets(std::span<pollfd> sockets, int timeout_ms) {
    if (sockets.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return 0;
    }
#ifdef _WIN32
    return WSAPoll(sockets.data(), static_cast<ULONG>(sockets.size()), timeout_ms);
#else
    return ::poll(sockets.data(), sockets.size(), timeout_ms);
#endif
}

}  // namespace lumbro::net
