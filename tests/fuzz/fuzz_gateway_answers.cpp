// The gateway's answers: the three list envelopes and the log update's.
#include "server/model/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::model::HostListsResponse hosts;
  (void)vorn::model::Unmarshal(text, hosts);
  vorn::model::BatchesResponse batches;
  (void)vorn::model::Unmarshal(text, batches);
  vorn::model::BatchListsResponse members;
  (void)vorn::model::Unmarshal(text, members);
  vorn::model::UpdateSubLogResponse log;
  (void)vorn::model::Unmarshal(text, log);
  return 0;
}
