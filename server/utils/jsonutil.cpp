#include "server/utils/jsonutil.hpp"

#include <boost/json.hpp>

namespace vorn::utils {
namespace {

void escapeHTML(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  s.swap(out);
}

void writeIndent(const boost::json::value& v, const std::string& indent, int depth, std::string& out) {
  auto pad = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out += indent;
  };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out.push_back(',');
      first = false;
      pad(depth + 1);
      std::string key = boost::json::serialize(boost::json::string(kv.key()));
      escapeHTML(key);
      out += key;
      out += ": ";
      writeIndent(kv.value(), indent, depth + 1, out);
    }
    pad(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out.push_back(',');
      first = false;
      pad(depth + 1);
      writeIndent(e, indent, depth + 1, out);
    }
    pad(depth);
    out.push_back(']');
  } else {
    std::string s = boost::json::serialize(v);
    escapeHTML(s);
    out += s;
  }
}

}  // namespace

std::string MarshalJSON(const boost::json::value& v) {
  std::string s = boost::json::serialize(v);
  escapeHTML(s);
  return s;
}

std::string MarshalIndent(const boost::json::value& v, const std::string& indent) {
  std::string out;
  writeIndent(v, indent, 0, out);
  return out;
}

}  // namespace vorn::utils
