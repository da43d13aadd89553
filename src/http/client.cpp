#include "http/client.hpp"

#include <algorithm>
#include <climits>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <curl/curl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "http/plain_path.hpp"
#include "http/socket_watch.hpp"
#include "url/url.hpp"

namespace lumbro::http {

namespace asio = boost::asio;

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (ascii_isalnum(c)) continue;
        switch (c) {
            case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
            case '-': case '.': case '^': case '_': case '`': case '|': case '~':
                continue;
            default:
                return false;
        }
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

namespace {

// Resumes the waiting caller with the outcome, on the caller's own executor.
using Handler = std::move_only_function<void(Result<Response>)>;

Error builder_error(std::optional<std::string> detail = std::nullopt) {
    Error e("builder error");
    if (detail) e.causes.push_back(std::move(*detail));
    return e;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

// One request in flight: the easy handle and everything it points into.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* header_lines = nullptr;
    curl_slist* resolve = nullptr;
    std::string href;
    std::string request_body;
    Response response;
    // The final (non-1xx) response head has been read; later failures are body failures.
    bool head_done = false;
    bool in_head = false;
    // Stop at the final head (Request::head_only). `follows` says whether redirects are
    // followed: the head of one that is followed is not final.
    bool head_only = false;
    bool follows = false;
    bool stopped_at_head = false;
    std::uint16_t head_status = 0;
    std::size_t expected_length = 0;
    // The body limit (Request::max_body) and whether the body went beyond it.
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
    bool too_large = false;
    // The answer's status line named another version than HTTP/1.x.
    bool not_http1 = false;
    // Room for the body (Request::gate): granted and not used yet, and asked for and not
    // granted yet (the transfer is paused meanwhile).
    std::shared_ptr<BodyGate> gate;
    std::size_t room = 0;
    std::size_t asking = 0;
    // Who resumes a paused transfer: the client, and this transfer among its others.
    std::function<void(Transfer*, std::uint64_t)> resume;
    std::uint64_t id = 0;
    char errbuf[CURL_ERROR_SIZE] = {};
    Handler handler;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_lines);
        curl_slist_free_all(resolve);
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    auto& body = t->response.body;
    // Beyond the limit: nothing more is read, and the connection, with the rest of the body
    // still on it, is not kept.
    if (t->expected_length > t->max_body || bytes > t->max_body - body.size()) {
        t->too_large = true;
        return 0;
    }
    if (t->gate && t->room < bytes) {
        const std::size_t want = room_step(body.size(), t->expected_length, bytes, t->max_body) - t->room;
        auto resume = [resume = t->resume, t, id = t->id] { resume(t, id); };
        if (!t->gate->request(want, std::move(resume))) {
            // libcurl hands this piece over again once the transfer is resumed.
            t->asking = want;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->room += want;
    }
    if (t->gate) t->room -= bytes;
    if (body.empty() && t->expected_length > 0) body.reserve(body_reservation(t->expected_length, t->max_body));
    body.append(data, bytes);
    return bytes;
}

// libcurl follows any 3xx answer that names a non-empty Location.
bool is_followed_redirect(const Transfer& t) {
    if (t.head_status < 300 || t.head_status > 399) return false;
    for (const auto& [name, value] : t.response.headers)
        if (name == "location" && !value.empty()) return true;
    return false;
}

// libcurl hands over every header line of every response head (interim ones, the final one,
// trailers after a chunked body); only the final head's fields are kept.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // libcurl takes "HTTP/2 200" on an HTTP/1.1 connection; that is no HTTP/1.1 answer.
        if (!line.starts_with("HTTP/1.")) {
            t->not_http1 = true;
            return 0;
        }
        t->response.headers.clear();
        t->head_done = false;
        t->in_head = true;
        t->expected_length = 0;
        auto sp = line.find(' ');
        unsigned code = 0;
        if (sp != std::string_view::npos)
            for (std::size_t i = sp + 1; i < line.size() && ascii_isdigit(line[i]); ++i)
                code = code * 10 + unsigned(line[i] - '0');
        t->head_status = static_cast<std::uint16_t>(code);
        return size * n;
    }
    if (!t->in_head) return size * n;  // trailers
    if (line.empty()) {
        t->in_head = false;
        bool final_head = t->head_status >= 200 || t->head_status == 101 || t->head_status < 100;
        // Nor is a redirect that libcurl goes on to follow the answer.
        if (final_head && t->follows && is_followed_redirect(*t)) final_head = false;
        if (final_head) {
            t->head_done = true;
            if (t->head_only) {
                t->stopped_at_head = true;
                return 0;  // ends the transfer; outcome() turns it into the answer
            }
        }
        return size * n;
    }
    if (is_ows(line.front())) {
        // An obsolete folded line continues the previous value.
        if (!t->response.headers.empty()) {
            auto& value = t->response.headers.back().second;
            value += ' ';
            value += trim_ows(line);
        }
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * n;
    std::string name = ascii_lowercase(line.substr(0, colon));
    auto value = trim_ows(line.substr(colon + 1));
    if (name == "content-length") {
        if (auto length = content_length_value(value)) t->expected_length = *length;
    }
    t->response.headers.emplace_back(std::move(name), std::string(value));
    return size * n;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The shared part: the multi handle with its connection pool, and the sockets and timer that
// libcurl asks us to watch. Everything that touches libcurl's multi handle runs on `strand_`.
class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
public:
    Impl(asio::any_io_executor executor, Settings settings)
        : executor_(executor),
          strand_(asio::make_strand(executor)),
          timer_(strand_),
          settings_(std::move(settings)) {}

    ~Impl() {
        if (multi_) {
            for (Transfer* t : active_) {
                curl_multi_remove_handle(multi_, t->easy);
                delete t;
            }
            active_.clear();
            curl_multi_cleanup(multi_);
        }
        for (CURL* easy : idle_handles_) curl_easy_cleanup(easy);
        // libcurl closes its own sockets; ours were only borrowed.
        for (auto& [fd, w] : watches_) w->forget();
    }

    Result<> init() {
        multi_ = curl_multi_init();
        if (!multi_) return fail("failed to create the HTTP client");
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // Idle connections are limited by age, not by number.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100000L);
        return {};
    }

    // Builds the easy handle; runs on the caller's thread (the handle is not shared yet).
    Result<std::unique_ptr<Transfer>> build(Request request) const {
        auto parsed = url::Url::parse(request.url);
        if (!parsed) return std::unexpected(builder_error(parsed.error().message));
        if (!is_token(request.method)) return std::unexpected(builder_error("invalid HTTP method"));
        for (const auto& [name, value] : request.headers) {
            if (!is_token(name)) return std::unexpected(builder_error("invalid HTTP header name"));
            if (!is_valid_header_value(value))
                return std::unexpected(builder_error("failed to parse header value"));
        }

        auto t = std::make_unique<Transfer>();
        t->href = parsed->href();
        t->head_only = request.head_only;
        t->follows = settings_.max_redirects > 0;
        t->max_body = request.max_body;
        t->gate = std::move(request.gate);
        t->easy = acquire_handle();
        if (!t->easy) return std::unexpected(builder_error("out of memory"));
        CURL* e = t->easy;
        const Settings& s = settings_;

        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        curl_easy_setopt(e, CURLOPT_URL, t->href.c_str());
        // The URL is already in its standard form; libcurl must not rewrite the path.
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, s.protocols.c_str());
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, s.protocols.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(s.max_idle.count()));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        if (s.max_redirects > 0) {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, s.max_redirects);
        }
        if (s.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(s.total_timeout->count()));
        // libcurl's default connect limit is 300 s; "no limit" is as long as it allows.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         s.connect_timeout ? long(s.connect_timeout->count()) : long(INT_MAX));
        for (const auto& pin : s.resolve) t->resolve = curl_slist_append(t->resolve, pin.c_str());
        if (t->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
        if (s.ca_pem) {
            curl_blob blob{const_cast<char*>(s.ca_pem->data()), s.ca_pem->size(), CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
        if (s.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent->c_str());

        // Method and body. HEAD answers have no body to wait for, which only CURLOPT_NOBODY
        // tells libcurl; every other method goes out as written.
        t->request_body = std::move(request.body);
        const bool has_body = !t->request_body.empty() && request.method != "HEAD";
        if (request.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (has_body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->request_body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
            if (request.method != "POST")
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        // Headers. "Name;" is libcurl's way to send an empty value, "Name:" removes a header
        // libcurl would add by itself.
        for (const auto& [name, value] : request.headers) {
            std::string line = name;
            if (trim_ows(value).empty()) {
                line += ';';
            } else {
                line += ": ";
                line += value;
            }
            if (!append_line(t->header_lines, line)) return std::unexpected(builder_error("out of memory"));
        }
        if (!has_header(request.headers, "expect")) append_line(t->header_lines, "Expect:");
        if (has_body && !has_header(request.headers, "content-type"))
            append_line(t->header_lines, "Content-Type:");
        if (!s.default_accept && !has_header(request.headers, "accept"))
            append_line(t->header_lines, "Accept:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_lines);
        return t;
    }

    void start(std::unique_ptr<Transfer> t) {
        asio::post(strand_, [self = shared_from_this(), t = std::move(t)]() mutable {
            Transfer* raw = t.release();
            raw->id = ++self->last_id_;
            if (raw->gate) {
                raw->resume = [weak = self->weak_from_this()](Transfer* paused, std::uint64_t id) {
                    if (auto impl = weak.lock())
                        asio::post(impl->strand_, [impl, paused, id] { impl->resume(paused, id); });
                };
            }
            self->active_.insert(raw);
            CURLMcode rc = curl_multi_add_handle(self->multi_, raw->easy);
            if (rc != CURLM_OK) {
                Error e(fmt::format("error sending request for url ({})", raw->href));
                e.causes.push_back(curl_multi_strerror(rc));
                self->complete(raw, std::unexpected(std::move(e)));
            }
        });
    }

    asio::any_io_executor executor() const { return executor_; }
    const Settings& settings() const { return settings_; }
    const StreamClient& plain() const { return plain_; }

private:
    static bool append_line(curl_slist*& list, const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        return static_cast<Impl*>(userp)->watch(fd, what);
    }

    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        static_cast<Impl*>(userp)->set_timer(timeout_ms);
        return 0;
    }

    int watch(curl_socket_t fd, int what) {
        auto it = watches_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != watches_.end()) {
                it->second->stop();
                watches_.erase(it);
            }
            return 0;
        }
        if (it == watches_.end()) {
            auto w = SocketWatch::create(strand_, fd, [weak = weak_from_this(), fd](int select) {
                if (auto self = weak.lock()) self->act(fd, select);
            });
            if (!w) return -1;
            it = watches_.emplace(fd, std::move(w)).first;
        }
        it->second->want(what);
        return 0;
    }

    void set_timer(long timeout_ms) {
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        if (timeout_ms == 0) {
            // "As soon as possible", which libcurl asks for all the time: no timer for that
            // (arming one reprograms the reactor's timer each time).
            timer_.cancel();
            asio::post(strand_, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
            });
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t fd, int select) {
        int running = 0;
        curl_multi_socket_action(multi_, fd, select, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode rc = msg->data.result;
            Transfer* t = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            curl_multi_remove_handle(multi_, easy);
            complete(t, outcome(*t, rc));
        }
    }

    // The gate granted what a paused transfer asked for: it reads on, unless it has ended
    // meanwhile.
    void resume(Transfer* t, std::uint64_t id) {
        if (!active_.contains(t) || t->id != id || t->asking == 0) return;
        t->room += std::exchange(t->asking, 0);
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        act(CURL_SOCKET_TIMEOUT, 0);
    }

    static Result<Response> outcome(Transfer& t, CURLcode rc) {
        if (t.too_large) return std::unexpected(body_too_large(t.max_body));
        if (rc == CURLE_WRITE_ERROR && t.stopped_at_head) {
            t.response.status = t.head_status;
            return std::move(t.response);
        }
        if (rc == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            t.response.status = static_cast<std::uint16_t>(status);
            return std::move(t.response);
        }
        std::string detail = t.not_http1           ? std::string("the answer is not HTTP/1.1")
                             : t.errbuf[0]           ? std::string(t.errbuf)
                                                     : std::string(curl_easy_strerror(rc));
        if (rc == CURLE_URL_MALFORMAT) return std::unexpected(builder_error(std::move(detail)));
        Error e(t.head_done ? std::string("error decoding response body")
                            : fmt::format("error sending request for url ({})", t.href));
        e.causes.push_back(std::move(detail));
        return std::unexpected(std::move(e));
    }

    // Easy handles are reused: a fresh one costs tens of kilobytes of allocations per request.
    CURL* acquire_handle() const {
        {
            std::lock_guard lock(idle_mutex_);
            if (!idle_handles_.empty()) {
                CURL* easy = idle_handles_.back();
                idle_handles_.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }

    void release_handle(CURL* easy) const {
        curl_easy_reset(easy);
        std::lock_guard lock(idle_mutex_);
        if (idle_handles_.size() < MAX_IDLE_HANDLES) {
            idle_handles_.push_back(easy);
            return;
        }
        curl_easy_cleanup(easy);
    }

    void complete(Transfer* raw, Result<Response> result) {
        active_.erase(raw);
        std::unique_ptr<Transfer> t(raw);
        // Out of the multi handle by now (or never added to it).
        release_handle(std::exchange(t->easy, nullptr));
        Handler handler = std::move(t->handler);
        t.reset();
        handler(std::move(result));
    }

    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    Settings settings_;
    // The plain path's keep-alive connections.
    StreamClient plain_{settings_.max_idle};
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> watches_;
    std::unordered_set<Transfer*> active_;
    std::uint64_t last_id_ = 0;
    static constexpr std::size_t MAX_IDLE_HANDLES = 256;
    // Taken by callers building requests on any thread, returned on the strand.
    mutable std::mutex idle_mutex_;
    mutable std::vector<CURL*> idle_handles_;
};

Result<Client> Client::create(asio::any_io_executor executor, Settings settings) {
    global_init();
    auto impl = std::make_shared<Impl>(std::move(executor), std::move(settings));
    if (auto ok = impl->init(); !ok) return std::unexpected(ok.error());
    return Client(std::move(impl));
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
    if (auto plain = plain_target(impl_->settings(), request))
        co_return co_await send_plain(impl_->plain(), std::move(*plain), std::move(request));
    auto built = impl_->build(std::move(request));
    if (!built) co_return std::unexpected(std::move(built.error()));
    // The multi handle owns the transfer from `start` until it completes.
    Transfer* transfer = built->release();
    auto initiation = [impl = impl_, transfer](auto handler) {
        // Resumed on the caller's executor, never inline on the client's strand.
        auto ex = asio::get_associated_executor(handler, impl->executor());
        transfer->handler = [handler = std::move(handler),
                             work = asio::make_work_guard(ex)](Result<Response> result) mutable {
            asio::post(work.get_executor(), asio::append(std::move(handler), std::move(result)));
            work.reset();
        };
        impl->start(std::unique_ptr<Transfer>(transfer));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Response>)>(
        std::move(initiation), asio::use_awaitable);
}

bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return true;
    return false;
}

}  // namespace lumbro::http
