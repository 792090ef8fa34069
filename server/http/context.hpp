// What a handler sees of an HTTP exchange: a plain request record and the answer it builds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/utils/url.hpp"

namespace vorn::metrics {
class Metrics;
}

namespace vorn::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the field, or empty.
  std::string Get(std::string_view name) const;
  // Every value of the field in order, joined by ", " (the one value that repeated fields of a
  // list stand for, an X-Forwarded-For chain say), or empty.
  std::string Joined(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Context;

// Finishes a deferred request: the function fills in the answer (it runs on a worker), then the
// request is logged and answered. Call it once, from any thread.
using Finisher = std::function<void(std::function<void(Context&)>)>;

struct Context : std::enable_shared_from_this<Context> {
  // The request.
  std::string Method;
  std::string Target;    // the request URI as received, with its query
  std::string Path;      // decoded path
  std::string RawQuery;  // text after '?', undecoded
  Headers RequestHeaders;
  std::string Body;
  std::string PeerAddress;  // IP of the connection's peer
  // The pattern of the route that took the request (empty: none did), and where its outcome
  // is counted (none in tests that build contexts by hand).
  std::string Route;
  metrics::Metrics* Metrics = nullptr;
  int VersionMinor = 1;

  // The answer.
  int Status = 200;
  Headers ResponseHeaders;
  std::string ResponseBody;

  // Errors the handlers recorded on the request; the request log writes them.
  std::vector<std::string> Errors;

  // The handler's 5xx is the answer asked for (a probe saying not ready), not a fault: the
  // request log does not write it as an error.
  bool ExpectedFailure = false;

  // Set once a status has been sent by an abort; a later write keeps that status.
  bool StatusLocked = false;
  bool Aborted = false;

  // When the request had been read (the request log's latency counts from here).
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();

  // A handler that answers later (without holding a worker meanwhile) calls Defer() and keeps
  // the finisher; the chain then returns without an answer and without a request-log line.
  // Only a context the server owns (made with make_shared) can be deferred.
  Finisher Defer();
  bool Deferred = false;
  // Set by the server: how a deferred request is finished.
  std::function<void(std::shared_ptr<Context>, std::function<void(Context&)>)> DeferHook;

  // The caller's address: first X-Forwarded-For entry, else X-Real-IP, else the peer.
  std::string ClientIP() const;
  // The first value of a query parameter (decoded), or empty.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // All query parameters in order, decoded.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
  // Whether the body is a form (application/x-www-form-urlencoded).
  bool HasFormBody() const;

  void String(int status, std::string body);
  void Data(int status, std::string contentType, std::string body);
  // Answers with a status and stops the chain, keeping the status for later writes.
  void AbortWithStatus(int status);
  void AbortWithError(int status, std::string error);
  void WriteStatus(int status) {
    if (!StatusLocked) Status = status;
  }
};

using Handler = std::function<void(Context&)>;

// Percent-decoding of a request's path.
using utils::url::PathUnescape;

}  // namespace vorn::http
