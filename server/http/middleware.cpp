/*
 * Wraps a route's handler in two layers that share the Context. When the handler returns,
 * RequestLog measures the time, counts the request and logs it; when it throws, those steps are
 * skipped and Recovery builds the 500 and counts it instead. A deferred request is left alone by
 * both closing paths, and CountRequest and LogRequest are separate functions so that its finisher
 * can call them. The Loggable helpers decide what of a request may reach the log.
 */
#include "server/http/middleware.hpp"

#include <execinfo.h>

#include <chrono>
#include <exception>
#include <map>

#include "server/logger/logger.hpp"
#include "server/metrics/metrics.hpp"
#include "server/model/answers.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::http {
namespace {

// Changes ASCII letters only: "x-AUTH-token" becomes "X-Auth-Token". Different spellings of a name
// thus share one key in LoggableHeaders.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Compares whole names, ignoring case. A new header that carries a credential has to be added here
// to stay out of the log.
bool isCredentialHeader(std::string_view canonical) {
  static const char* names[] = {"Authtoken", "Authorization", "Cookie", "Proxy-Authorization", "Set-Cookie",
                                "X-Auth-Token", "Token"};
  for (auto n : names)
    if (utils::EqualFold(canonical, n)) return true;
  return false;
}

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  // The symbol array and its strings are one malloc block, so this single call releases them all;
  // a null pointer is allowed.
  std::free(symbols);
  return out;
}

}  // namespace

void Recover(Context& ctx, const std::string& what) {
  logger::Error("PANIC recovered: %s", what.c_str());
  logger::Error("Request URI: %s", LoggableURI(ctx).c_str());
  logger::Error("Request Method: %s", ctx.Method.c_str());
  logger::Error("Request Headers: %s", LoggableHeaders(ctx.RequestHeaders).c_str());
  logger::Error("Stack trace: \n%s", stackTrace().c_str());
  ctx.Status = 500;
  ctx.StatusLocked = true;
  ctx.Aborted = true;
  // Drops whatever the handler had set, so no header of its unfinished answer goes out with the
  // error body.
  ctx.ResponseHeaders = Headers();
  ctx.ResponseHeaders.Set("Content-Type", "application/json; charset=utf-8");
  ctx.ResponseBody = model::InternalErrorText();
}

std::string LoggableURI(const Context& ctx) {
  if (ctx.Path == kWebTerminalPath) return ctx.Path;
  return ctx.Target;
}

// For the fields b: 1, a: 2, B: 3 and Cookie: x the result is "map[A:[2] B:[1 3]]".
std::string LoggableHeaders(const Headers& headers) {
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [name, value] : headers.Fields()) {
    std::string key = canonicalHeaderKey(name);
    if (isCredentialHeader(key)) continue;
    m[key].push_back(value);
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, values] : m) {
    if (!first) out += ' ';
    first = false;
    out += key + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]";
}

void Recovery(Context& ctx, const std::function<void()>& next) {
  std::string what;
  try {
    next();
    return;
  } catch (const std::exception& e) {
    // Copied, because the exception object may be gone once the catch block ends, and Recover runs
    // after it.
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  Recover(ctx, what);
  // The request log never runs its closing steps for such a request: the exception left it.
  // The 500 is an answer all the same (a deferred request is counted by its finisher).
  if (!ctx.Deferred) CountRequest(ctx, std::chrono::steady_clock::now() - ctx.Start);
}

void RequestLog(Context& ctx, const std::function<void()>& next) {
  auto start = std::chrono::steady_clock::now();
  next();
  // A deferred request is logged when it is finished, with its whole latency.
  if (ctx.Deferred) return;
  const auto latency = std::chrono::steady_clock::now() - start;
  CountRequest(ctx, latency);
  LogRequest(ctx, latency);
}

void CountRequest(const Context& ctx, std::chrono::nanoseconds latency) {
  if (ctx.Metrics) ctx.Metrics->Request(ctx.Route, ctx.Method, ctx.Status, latency);
}

void LogRequest(const Context& ctx, std::chrono::nanoseconds latency) {
  if (!ctx.Errors.empty()) {
    logger::Error("Request errors for %s %s:", ctx.Method.c_str(), LoggableURI(ctx).c_str());
    for (const auto& e : ctx.Errors) logger::Error("  - %s", e.c_str());
  }
  // A 5xx marked ExpectedFailure gets no error line, just the debug one if that level is on.
  // Recorded errors were already logged above, whatever the status.
  const bool wantError = ctx.Status >= 500 && !ctx.ExpectedFailure;
  const bool wantDebug = logger::Enabled(logger::Level::Debug);
  // Leaves before the strings below are built, so an ordinary request costs nothing here when
  // debug is off.
  if (!wantError && !wantDebug) return;
  std::string uri = LoggableURI(ctx);
  std::string lat = utils::GoDuration(latency);
  std::string ip = ctx.ClientIP();
  // Comes before the exit for target polls, so a poll that fails with a 500 is still reported.
  if (wantError) {
    logger::Error("Internal Server Error: status_code=%d latency_time=%s client_ip=%s req_method=%s req_uri:%s",
                  ctx.Status, lat.c_str(), ip.c_str(), ctx.Method.c_str(), uri.c_str());
  }
  // Prometheus polls the target list; its successful polls are not logged.
  if (ctx.Target == kTargetsURI && ctx.Status == 200) return;
  logger::Debug("status_code:%d latency_time:%s client_ip:%s req_method:%s req_uri:%s", ctx.Status, lat.c_str(),
                ip.c_str(), ctx.Method.c_str(), uri.c_str());
}

}  // namespace vorn::http
