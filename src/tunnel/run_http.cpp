#include "tunnel/tunnel.hpp"

namespace lumbro::tunnel {

boost::asio::awaitable<Result<>> run_http(Http, config::Config) {
    co_return fail("the http command is not available yet");
}

}  // namespace lumbro::tunnel
