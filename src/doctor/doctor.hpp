#pragma once
// The doctor command: five connectivity probes and their report.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"

namespace lumbro::doctor {

boost::asio::awaitable<Result<>> run_doctor(config::Config config);

}  // namespace lumbro::doctor
