#include "server/features/common/response.hpp"

#include <boost/json.hpp>

#include "server/utils/jsonutil.hpp"
#include "server/utils/strings.hpp"

namespace vorn::response {
namespace {

void writeJSON(http::Context& ctx, const boost::json::object& envelope) {
  ctx.Data(200, "application/json; charset=utf-8", utils::MarshalJSON(envelope));
}

}  // namespace

void Success(http::Context& ctx, const boost::json::value& data, std::string_view msg) {
  boost::json::object o;
  o["code"] = 200;
  o["data"] = data;
  o["msg"] = msg;
  writeJSON(ctx, o);
}

void Fail(http::Context& ctx, const boost::json::value& data, std::string_view msg) {
  boost::json::object o;
  o["code"] = 400;
  o["data"] = data;
  o["msg"] = msg;
  writeJSON(ctx, o);
}

void DataPagination(http::Context& ctx, const boost::json::value& data, int64_t total, const utils::PaginationQ& q) {
  boost::json::object o;
  o["code"] = 200;
  o["data"] = data;
  o["ok"] = true;
  o["page"] = q.CurrentPage;
  o["size"] = q.PageSize;
  o["total"] = total;
  writeJSON(ctx, o);
}

vorn::Error BindPaging(const http::Context& ctx, utils::PaginationQ& q) {
  for (const auto& [key, value] : ctx.QueryParams()) {
    int64_t* field = key == "size" ? &q.PageSize : key == "page" ? &q.CurrentPage : nullptr;
    if (!field) continue;
    if (value.empty()) continue;
    auto v = utils::ParseInt(value);
    if (!v) return v.error();
    *field = *v;
  }
  return {};
}

}  // namespace vorn::response
