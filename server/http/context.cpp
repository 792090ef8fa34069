/*
 * Implements the header list, the request readers and the answer writers of the HTTP context.
 * Header lookups scan the fields in order, and the query readers parse RawQuery again on each
 * call. Writers go through WriteStatus, so the status an abort locked outlasts later writes.
 */
#include "server/http/context.hpp"

#include "server/utils/strings.hpp"

namespace vorn::http {

void Headers::Set(std::string name, std::string value) {
  // Fields under the name in another case go too; the new one lands at the end. This runs before
  // the name is moved from.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return utils::EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (utils::EqualFold(f.first, name)) return f.second;
  return {};
}

std::string Headers::Joined(std::string_view name) const {
  std::string out;
  for (const auto& f : fields_) {
    if (!utils::EqualFold(f.first, name)) continue;
    // Tests the text so far, not the position: values "", "a", "b" give "a, b".
    if (!out.empty()) out += ", ";
    out += f.second;
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (utils::EqualFold(f.first, name)) return true;
  return false;
}

Finisher Context::Defer() {
  Deferred = true;
  auto hook = DeferHook;
  // The finisher holds this reference, so the context outlives the handler's return.
  auto self = shared_from_this();
  return [hook = std::move(hook), self = std::move(self)](std::function<void(Context&)> fill) {
    if (hook) hook(self, std::move(fill));
  };
}

std::string Context::ClientIP() const {
  std::string xff = RequestHeaders.Get("X-Forwarded-For");
  if (!xff.empty()) {
    // With no comma, find gives npos and the whole value is taken; "a, b" gives "a".
    auto first = utils::TrimSpace(std::string_view(xff).substr(0, xff.find(',')));
    if (!first.empty()) return std::string(first);
  }
  const std::string realHeader = RequestHeaders.Get("X-Real-IP");  // the view below points into it
  auto real = utils::TrimSpace(realHeader);
  if (!real.empty()) return std::string(real);
  return PeerAddress;
}

std::vector<std::pair<std::string, std::string>> Context::QueryParams() const { return utils::url::ParseForm(RawQuery); }

bool Context::HasFormBody() const {
  const std::string type = RequestHeaders.Get("Content-Type");
  auto media = utils::TrimSpace(std::string_view(type).substr(0, type.find(';')));
  return utils::EqualFold(media, "application/x-www-form-urlencoded");
}

std::string Context::Query(std::string_view key) const {
  for (auto& [k, v] : QueryParams())
    if (k == key) return v;
  return {};
}

bool Context::HasQuery(std::string_view key) const {
  for (auto& [k, v] : QueryParams())
    if (k == key) return true;
  return false;
}

void Context::String(int status, std::string body) { Data(status, "text/plain; charset=utf-8", std::move(body)); }

void Context::Data(int status, std::string contentType, std::string body) {
  WriteStatus(status);
  ResponseHeaders.Set("Content-Type", std::move(contentType));
  // Replaced even when the status is locked: after AbortWithStatus(403), String(200, "x") answers
  // 403 with body "x".
  ResponseBody = std::move(body);
}

void Context::AbortWithStatus(int status) {
  WriteStatus(status);
  // Locked only after the write above, so the first abort wins: 403 then 500 stays 403.
  StatusLocked = true;
  Aborted = true;
}

void Context::AbortWithError(int status, std::string error) {
  Errors.push_back(std::move(error));
  AbortWithStatus(status);
}

}  // namespace vorn::http
