/*
 * Runs the relay and the client as child processes, sends them requests with curl and reads what
 * they print. A test calls start_relay first, since that fills in relay_url and relay_port from
 * the relay's output. login then uses that URL, and start_client passes neither URL nor token, so
 * it depends on a login made under the same home. The free functions build replies, run curl and
 * count text, and keep no state.
 */
#pragma once
// What the relay's end-to-end tests share: the real relay, the real `lumbro http` and curl as the
// public client, all on loopback.

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/program.hpp"

namespace lumbro::relay_e2e {

using namespace std::chrono_literals;
using test::Child;
using test::HttpServer;
using test::Reply;
using test::RunOptions;
using test::SeenRequest;

// start_relay hands this token to every relay it starts, so login(TOKEN) gives the client one that
// is accepted.
inline const std::string TOKEN = "lmb_e2e_token";

inline Reply answer(std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::chrono::milliseconds delay = 0ms) {
    Reply r;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.delay = delay;
    return r;
}

struct Curl {
    int status = -1;  // curl's exit status
    // Stays 0 when no response arrived: curl then prints 000.
    unsigned http = 0;
    std::string body;
};

// curl -s: the body, then the status code on a last line of its own.
inline Curl curl(const std::string& url, std::vector<std::string> extra = {}) {
    RunOptions o;
    o.args = {"-sS", "--max-time", "30", "-w", "\n%{http_code}", url};
    // These go after the defaults because curl lets a later option win: {"--max-time", "0.5"}
    // replaces the 30 seconds.
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = {{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
             {"ALL_PROXY", std::nullopt}};
    auto r = test::run("/usr/bin/curl", o);
    Curl c;
    c.status = r.status;
    // The last newline is the one that -w added, so a body may hold newlines itself: "a\nb\n200"
    // gives the body "a\nb" and the code 200.
    auto nl = r.out.rfind('\n');
    if (nl != std::string::npos) {
        c.http = static_cast<unsigned>(std::atoi(r.out.c_str() + nl + 1));
        c.body = r.out.substr(0, nl);
    }
    return c;
}


inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class RelayE2E : public ::testing::Test {
protected:
    test::UserHome home;

    std::map<std::string, std::optional<std::string>> env() {
        auto e = home.env();
        e["NO_COLOR"] = "1";
        for (auto name : {"LUMBRO_LOG", "LUMBRO_RELAY_TOKENS", "http_proxy", "HTTP_PROXY"}) e[name] = std::nullopt;
        return e;
    }

    // Waits until the child's output holds `text` at least `n` times.
    static bool wait_for_occurrences(Child& child, const std::string& text, std::size_t n,
                                     std::chrono::milliseconds timeout = 20s) {
        // Output accumulates, so a line from an earlier round would satisfy a plain search;
        // counting tells the rounds apart.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (occurrences(child.out(), text) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            child.wait_for_output(text, 50ms);
        }
        return true;
    }

    // lumbro-relay on a free (or the given) loopback port; its URL is read from its first line.
    std::unique_ptr<Child> start_relay(std::uint16_t port = 0, std::vector<std::string> extra = {}) {
        RunOptions o;
        o.args = {"--listen", "127.0.0.1:" + std::to_string(port), "--token", TOKEN, "--token", "lmb_other"};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.env = env();
        auto relay = std::make_unique<Child>(LUMBRO_RELAY_BIN, o);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_TRUE(relay->wait_for_output("Public URLs: ")) << relay->out() << relay->err();
        auto out = relay->out();
        auto first = out.substr(0, out.find('\n'));
        relay_url = first.substr(first.find("http://"));
        relay_port = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
        return relay;
    }

    // Succeeds for a wrong token too; the refusal shows only when a client opens its tunnel.
    void login(const std::string& token) {
        RunOptions o;
        o.args = {"login", "--token", token, "--server", relay_url};
        o.env = env();
        auto r = test::run(test::lumbro_program(), o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // Returns without waiting for the tunnel: callers wait for "Forwarding " before they send
    // requests.
    std::unique_ptr<Child> start_client(std::uint16_t local_port, const std::string& name) {
        RunOptions o;
        o.args = {"http", std::to_string(local_port), "-n", name};
        o.env = env();
        return test::start(test::lumbro_program(), o);
    }

    std::string relay_url;
    std::uint16_t relay_port = 0;
};

}  // namespace lumbro::relay_e2e
