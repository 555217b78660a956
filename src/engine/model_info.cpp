/*
 * Turns the description of a model into a JSON object, with null for the device when none is set.
 */
#include "engine/recogniser.hpp"

namespace loquanta::engine {

util::Json ModelInfo::to_json() const {
    util::Json j = util::Json::object();
    j["model"] = model;
    j["loaded_name"] = loaded_name;
    j["device"] = device ? util::Json(*device) : util::Json(nullptr);
    j["compute_type"] = compute_type;
    j["loaded"] = loaded;
    j["cuda_missing"] = cuda_missing;
    return j;
}

}  // namespace loquanta::engine
