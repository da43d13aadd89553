#ifdef _WIN32
#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "http/socket_watch.hpp"

namespace lumbro::http {

namespace asio = boost::asio;

// Windows sockets tell readiness through an event: WSAEventSelect ties the socket's network
// events to it, and the runtime waits on the event like on any other handle. Selecting the
// events records those that already hold (data waiting, room to write), so every arming
// reports the socket's present state, as poll would.
struct SocketWatch::State {
    explicit State(const Strand& strand) : strand(strand), event(strand) {}
    Strand strand;
    asio::windows::object_handle event;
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
    if (s.waiting || events == 0) return;
    s.waiting = true;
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
}

}  // namespace lumbro::http
#endif
