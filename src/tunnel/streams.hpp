#pragma once
// The streamed path: HTTP between the relay and the local server as streams of binary
// messages, once the relay has offered them and the session has accepted. Each stream replays
// its request to the local server as the body arrives and sends the answer back head first,
// then in chunks, within the credit each side grants.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "http/stream_client.hpp"
#include "proto/stream_message.hpp"
#include "tunnel/outbound.hpp"

namespace lumbro::tunnel {

struct Stream;

// A session's open streams. It and every stream task run on the session's strand; nothing
// here is touched from another thread.
class StreamTable : public std::enable_shared_from_this<StreamTable> {
public:
    StreamTable(boost::asio::any_io_executor strand, int version, std::string local_host, std::uint16_t local_port,
                http::StreamClient client, Outbound outbound);

    // Acts on one message from the relay. An error is a protocol fault that ends the session.
    Result<> on_message(const proto::StreamMessage& message);
    // The session is over: every stream stops and drops its local connection.
    void close_all();

    // For the stream tasks.
    void forget(std::uint32_t id);
    const boost::asio::any_io_executor& strand() const { return strand_; }
    // The version of the extension agreed with the relay.
    int version() const { return version_; }
    const std::string& local_host() const { return local_host_; }
    std::uint16_t local_port() const { return local_port_; }
    const http::StreamClient& client() const { return client_; }
    // A handle of the session's queue, or none once the session is over.
    const std::optional<Outbound>& outbound() const { return outbound_; }

private:
    boost::asio::any_io_executor strand_;
    int version_;
    std::string local_host_;
    std::uint16_t local_port_;
    http::StreamClient client_;
    std::optional<Outbound> outbound_;
    std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace lumbro::tunnel
