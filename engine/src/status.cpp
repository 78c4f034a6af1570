#include "quenda/engine/status.hpp"

#include <nlohmann/json.hpp>

namespace quenda::engine {

const char* issue_name(Issue issue) {
  switch (issue) {
    case Issue::permission_denied:
      return "permissionDenied";
    case Issue::virtual_mic_missing:
      return "virtualMicMissing";
    case Issue::microphone_missing:
      return "microphoneMissing";
    case Issue::device_failure:
      return "deviceFailure";
  }
  return "deviceFailure";
}

Result<std::string> serialize_status(const Status& status) {
  // nlohmann's ordered_json keeps insertion order, which is the page's
  // member order.
  nlohmann::ordered_json json;
  json["running"] = status.running;
  json["turningOn"] = status.turning_on;
  json["issue"] = status.issue ? nlohmann::ordered_json(issue_name(*status.issue)) : nullptr;
  json["microphone"] = status.microphone ? nlohmann::ordered_json(*status.microphone) : nullptr;
  json["preferred"] = status.preferred ? nlohmann::ordered_json(*status.preferred) : nullptr;
  // dump(-1): compact; ensure_ascii false: non-ASCII stays UTF-8 bytes.
  // Device names come from the sound server and need not be UTF-8: bytes
  // that are not become U+FFFD, so that a status always reaches the page.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quenda::engine
