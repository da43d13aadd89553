/*
 * Turns one-shot Asio readiness waits on a borrowed descriptor into repeated calls of `ready`.
 * `want` records the directions and arms a wait for each; a finished wait reports, then arms
 * again. Handlers run on the strand `create` was given and share one `State`, which they keep
 * alive through the watch.
 */
#ifndef _WIN32
#include <poll.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "http/socket_watch.hpp"

namespace lumbro::http {

namespace asio = boost::asio;

// The descriptor borrows libcurl's file descriptor and is released, never closed.
struct SocketWatch::State {
    explicit State(const Strand& strand) : desc(strand) {}
    asio::posix::stream_descriptor desc;
    Ready ready;
    int want = 0;
    // At most one wait per direction is pending, however often `arm` runs.
    bool reading = false;
    bool writing = false;
    bool stopped = false;
};

SocketWatch::SocketWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
SocketWatch::~SocketWatch() = default;

std::shared_ptr<SocketWatch> SocketWatch::create(const Strand& strand, curl_socket_t socket,
                                                 Ready ready) {
    auto state = std::make_unique<State>(strand);
    boost::system::error_code ec;
    state->desc.assign(socket, ec);
    if (ec) return nullptr;
    state->ready = std::move(ready);
    return std::shared_ptr<SocketWatch>(new SocketWatch(std::move(state)));
}

void SocketWatch::want(int what) {
    state_->want = what;
    arm();
}

void SocketWatch::arm() {
    auto fired = [self = shared_from_this()](boost::system::error_code ec, int poll, int select) {
        State& s = *self->state_;
        if (s.stopped || ec == asio::error::operation_aborted) return;
        // A wait outlives a change of `want`: if it goes from CURL_POLL_IN (1) to CURL_POLL_OUT
        // (2), the old read wait finishes with 2 & 1 = 0 and reports nothing.
        if (s.want & poll) s.ready(ec ? CURL_CSELECT_ERR : select);
        // Checked again because `ready` may itself have called `stop`.
        if (!s.stopped) self->arm();
    };
    State& s = *state_;
    if (s.stopped) return;
    if ((s.want & CURL_POLL_IN) && !s.reading) {
        s.reading = true;
        s.desc.async_wait(asio::posix::descriptor_base::wait_read,
                          [this, fired](boost::system::error_code ec) {
                              state_->reading = false;
                              fired(ec, CURL_POLL_IN, CURL_CSELECT_IN);
                          });
    }
    if ((s.want & CURL_POLL_OUT) && !s.writing) {
        s.writing = true;
        s.desc.async_wait(asio::posix::descriptor_base::wait_write,
                          [this, fired](boost::system::error_code ec) {
                              state_->writing = false;
                              fired(ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                          });
    }
}

void SocketWatch::stop() {
    state_->stopped = true;
    // Ends pending waits with operation_aborted; without the release, the descriptor's destructor
    // would close libcurl's socket.
    state_->desc.release();
}

void SocketWatch::forget() { stop(); }

bool nothing_to_read(curl_socket_t socket) {
    pollfd fd{socket, POLLIN, 0};
    // poll reports POLLHUP and POLLERR unasked, so a closed or failed socket gives false, as does
    // a failing poll (-1).
    return ::poll(&fd, 1, 0) == 0;
}

}  // namespace lumbro::http
#endif
