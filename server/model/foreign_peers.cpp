// The answer of another instance of this service.
#include "server/model/foreign.hpp"

#include "server/model/decoders.hpp"
#include "server/model/foreign_answer.hpp"

namespace vorn::model {
namespace {

using namespace fields;

// Reads a peer's answer by handing readAnswer a table of two keys, each with its own null and type
// checks, and leaves the writer slot null because the table serves reading alone.
const std::vector<Field<PeerAnswer>>& peerFields() {
  static const std::vector<Field<PeerAnswer>> f = {
      Field<PeerAnswer>{"code", nullptr,
                        [](const json::value& j, PeerAnswer& v) {
                          // A null counts as no error and leaves v.code holding whatever it held
                          // before the call.
                          if (j.is_null()) return vorn::Error();
                          boost::system::error_code ec;
                          if (j.is_number()) v.code = j.to_number<int64_t>(ec);
                          // The conversion must be exact: 200 and 200.0 both give 200, while 200.5
                          // sets ec and ends here, as does the string "200", which is not
                          // converted at all.
                          if (!j.is_number() || ec) return vorn::Error("json: cannot unmarshal code of the answer into int");
                          return vorn::Error();
                        },
                        nullptr},
      Field<PeerAnswer>{"msg", nullptr,
                        [](const json::value& j, PeerAnswer& v) {
                          if (j.is_null()) return vorn::Error();
                          if (!j.is_string()) return vorn::Error("json: cannot unmarshal msg of the answer into string");
                          v.msg = std::string(j.get_string());
                          return vorn::Error();
                        },
                        nullptr},
  };
  return f;
}

}  // namespace

vorn::Error DecodeJSON(const json::value& j, PeerAnswer& v) { return readAnswer(peerFields(), j, v); }

}  // namespace vorn::model
