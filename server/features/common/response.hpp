// The answer envelopes of the API.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string_view>

#include "server/http/context.hpp"
#include "server/utils/paging.hpp"

namespace vorn::response {

// {"code":200,"data":...,"msg":...}
void Success(http::Context& ctx, const boost::json::value& data, std::string_view msg);
// {"code":400,"data":...,"msg":...}, HTTP status 200 (or the status an abort already sent).
void Fail(http::Context& ctx, const boost::json::value& data, std::string_view msg);
// {"code":200,"data":...,"ok":true,"page":...,"size":...,"total":...}
void DataPagination(http::Context& ctx, const boost::json::value& data, int64_t total, const utils::PaginationQ& q);

// Binds size and page of the query string into q; a value that is not an integer is an error.
vorn::Error BindPaging(const http::Context& ctx, utils::PaginationQ& q);

}  // namespace vorn::response
