#include "doctor/doctor.hpp"

namespace lumbro::doctor {

boost::asio::awaitable<Result<>> run_doctor(config::Config) {
    co_return fail("the doctor command is not available yet");
}

}  // namespace lumbro::doctor
