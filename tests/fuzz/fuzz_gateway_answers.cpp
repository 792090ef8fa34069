// The gateway's answers: the three list envelopes and the log update's.
#include "server/model/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::model::Unmarshal<vorn::model::HostListsResponse>(text);
  (void)vorn::model::Unmarshal<vorn::model::BatchesResponse>(text);
  (void)vorn::model::Unmarshal<vorn::model::BatchListsResponse>(text);
  (void)vorn::model::Unmarshal<vorn::model::UpdateSubLogResponse>(text);
  return 0;
}
