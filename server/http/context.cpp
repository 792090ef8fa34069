#include "server/http/context.hpp"

#include "server/utils/strings.hpp"

namespace vorn::http {

void Headers::Set(std::string name, std::string value) {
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

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (utils::EqualFold(f.first, name)) return true;
  return false;
}

Finisher Context::Defer() {
  Deferred = true;
  auto hook = DeferHook;
  auto self = shared_from_this();
  return [hook = std::move(hook), self = std::move(self)](std::function<void(Context&)> fill) {
    if (hook) hook(self, std::move(fill));
  };
}

std::string Context::ClientIP() const {
  std::string xff = RequestHeaders.Get("X-Forwarded-For");
  if (!xff.empty()) {
    auto first = utils::TrimSpace(std::string_view(xff).substr(0, xff.find(',')));
    if (!first.empty()) return std::string(first);
  }
  const std::string realHeader = RequestHeaders.Get("X-Real-IP");  // the view below points into it
  auto real = utils::TrimSpace(realHeader);
  if (!real.empty()) return std::string(real);
  return PeerAddress;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

std::string QueryUnescape(std::string_view s) { return unescape(s, true); }
std::string PathUnescape(std::string_view s) { return unescape(s, false); }

std::vector<std::pair<std::string, std::string>> Context::QueryParams() const { return ParseForm(RawQuery); }

bool Context::HasFormBody() const {
  const std::string type = RequestHeaders.Get("Content-Type");
  auto media = utils::TrimSpace(std::string_view(type).substr(0, type.find(';')));
  return utils::EqualFold(media, "application/x-www-form-urlencoded");
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& part : utils::Split(text, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(QueryUnescape(part), "");
    } else {
      out.emplace_back(QueryUnescape(std::string_view(part).substr(0, eq)),
                       QueryUnescape(std::string_view(part).substr(eq + 1)));
    }
  }
  return out;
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
  ResponseBody = std::move(body);
}

void Context::AbortWithStatus(int status) {
  WriteStatus(status);
  StatusLocked = true;
  Aborted = true;
}

void Context::AbortWithError(int status, std::string error) {
  Errors.push_back(std::move(error));
  AbortWithStatus(status);
}

}  // namespace vorn::http
