#ifdef _WIN32
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "http/socket_watch.hpp"

namespace lumbro::http {

namespace asio = boost::asio;

// Windows sockets tell readiness through an event: WSAEventSelect ties the socket's network
// events to it, and the runtime waits on the event like on any other handle. The recorded
// events are edges, though: FD_WRITE comes once after a send that would have blocked, and
// selecting the events anew clears what was recorded. So every arming first asks WSAPoll for
// the socket's present state, as poll would report it, and waits on the event only when the
// socket is not ready yet.
//
// One gap remains for writing: a send that fills the buffer only in part succeeds, and can
// leave the socket below the mark where poll calls it writable, so no send failed and no
// FD_WRITE will come (Wine, which maps the socket onto a Linux one, does this with large
// bodies). While libcurl waits to write, the state is therefore also asked again every
// WRITE_RECHECK.
constexpr auto WRITE_RECHECK = std::chrono::milliseconds(10);

struct SocketWatch::State {
    explicit State(const Strand& strand) : strand(strand), event(strand), recheck(strand) {}
    Strand strand;
    asio::windows::object_handle event;
    asio::steady_timer recheck;
    bool rechecking = false;
    curl_socket_t socket = CURL_SOCKET_BAD;
    Ready ready;
    int want = 0;
    bool waiting = false;
    bool stopped = false;
};

SocketWatch::SocketWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
SocketWatch::~SocketWatch() = default;

std::shared_ptr<SocketWatch> SocketWatch::create(const Strand& strand, curl_socket_t socket,
                                                 Ready ready) {
    auto state = std::make_unique<State>(strand);
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) return nullptr;
    boost::system::error_code ec;
    state->event.assign(event, ec);
    if (ec) {
        WSACloseEvent(event);
        return nullptr;
    }
    state->socket = socket;
    state->ready = std::move(ready);
    return std::shared_ptr<SocketWatch>(new SocketWatch(std::move(state)));
}

void SocketWatch::want(int what) {
    state_->want = what;
    arm();
}

namespace {

// What the recorded network events say, as libcurl's bits.
int selected(const WSANETWORKEVENTS& events) {
    int select = 0;
    long e = events.lNetworkEvents;
    if (e & (FD_READ | FD_CLOSE | FD_ACCEPT)) select |= CURL_CSELECT_IN;
    if (e & (FD_WRITE | FD_CONNECT)) select |= CURL_CSELECT_OUT;
    if (((e & FD_CONNECT) && events.iErrorCode[FD_CONNECT_BIT] != 0) ||
        ((e & FD_CLOSE) && events.iErrorCode[FD_CLOSE_BIT] != 0))
        select |= CURL_CSELECT_ERR;
    return select;
}

// What the socket is ready for now, of what libcurl wants, as libcurl's bits.
int ready_now(curl_socket_t socket, int want) {
    WSAPOLLFD fd{};
    fd.fd = socket;
    if (want & CURL_POLL_IN) fd.events |= POLLRDNORM;
    if (want & CURL_POLL_OUT) fd.events |= POLLWRNORM;
    if (fd.events == 0 || WSAPoll(&fd, 1, 0) <= 0) return 0;
    int select = 0;
    if (fd.revents & (POLLRDNORM | POLLHUP)) select |= CURL_CSELECT_IN;
    if (fd.revents & POLLWRNORM) select |= CURL_CSELECT_OUT;
    if (fd.revents & (POLLERR | POLLNVAL)) select |= CURL_CSELECT_ERR;
    return select;
}

}  // namespace

void SocketWatch::arm() {
    State& s = *state_;
    if (s.stopped) return;
    long events = 0;
    if (s.want & CURL_POLL_IN) events |= FD_READ | FD_CLOSE | FD_ACCEPT;
    if (s.want & CURL_POLL_OUT) events |= FD_WRITE | FD_CONNECT | FD_CLOSE;
    if (WSAEventSelect(s.socket, s.event.native_handle(), events) != 0) {
        // The socket cannot be watched: libcurl learns it on its next use of the socket.
        asio::post(s.strand, [self = shared_from_this()] {
            State& s = *self->state_;
            if (!s.stopped && s.want != 0) s.ready(CURL_CSELECT_ERR);
        });
        return;
    }
    if ((s.want & CURL_POLL_OUT) && !s.rechecking) {
        s.rechecking = true;
        s.recheck.expires_after(WRITE_RECHECK);
        s.recheck.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            State& s = *self->state_;
            s.rechecking = false;
            if (s.stopped || ec) return;
            if (int select = ready_now(s.socket, s.want & CURL_POLL_OUT)) s.ready(select);
            self->arm();
        });
    }
    if (s.waiting || events == 0) return;
    s.waiting = true;
    if (ready_now(s.socket, s.want)) {
        // Told on the strand, after the caller (libcurl, inside its own call) has returned.
        asio::post(s.strand, [self = shared_from_this()] {
            State& s = *self->state_;
            s.waiting = false;
            if (s.stopped) return;
            if (int select = ready_now(s.socket, s.want)) s.ready(select);
            self->arm();
        });
        return;
    }
    s.event.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        State& s = *self->state_;
        s.waiting = false;
        if (s.stopped || ec == asio::error::operation_aborted) return;
        WSANETWORKEVENTS recorded{};
        // Also resets the event.
        int select = ec ? CURL_CSELECT_ERR : 0;
        if (!ec && WSAEnumNetworkEvents(s.socket, s.event.native_handle(), &recorded) == 0)
            select = selected(recorded);
        int wanted = ((s.want & CURL_POLL_IN) ? CURL_CSELECT_IN : 0) |
                     ((s.want & CURL_POLL_OUT) ? CURL_CSELECT_OUT : 0) | CURL_CSELECT_ERR;
        if (select & wanted) s.ready(select & wanted);
        self->arm();
    });
}

void SocketWatch::stop() {
    State& s = *state_;
    if (s.stopped) return;
    // The socket goes back to libcurl untied from the event (it stays non-blocking, as libcurl
    // keeps it anyway).
    WSAEventSelect(s.socket, nullptr, 0);
    forget();
}

void SocketWatch::forget() {
    State& s = *state_;
    s.stopped = true;
    boost::system::error_code ignored;
    s.event.cancel(ignored);
    s.recheck.cancel();
}

bool nothing_to_read(curl_socket_t socket) {
    WSAPOLLFD fd{};
    fd.fd = socket;
    fd.events = POLLRDNORM;
    return WSAPoll(&fd, 1, 0) == 0;
}

}  // namespace lumbro::http
#endif
