/*
 * Builds one line of text per failure and queues its logging; the error-code form delegates to the
 * text form.
 */
#include "server/http/fail.hpp"

#include "server/global/global.hpp"

namespace vorn::http::wire {

void Fail(logger::Level level, std::string_view what, std::string_view why) {
  if (!logger::Enabled(level)) return;
  std::string line = "http: ";
  line.append(what).append(": ").append(why);
  // The task owns its text, as the caller's views may be gone by then.
  global::PostBlocking([level, line = std::move(line)] { logger::Log(level, line); });
}

void Fail(logger::Level level, std::string_view what, const boost::system::error_code& ec) {
  if (!logger::Enabled(level)) return;
  Fail(level, what, ec.message());
}

}  // namespace vorn::http::wire
