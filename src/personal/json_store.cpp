#include "personal/json_store.hpp"

#include "util/files.hpp"

#include <system_error>

namespace loquanta::personal {

namespace fs = std::filesystem;

StoreRead read_json_store(const fs::path& path) {
    StoreRead result;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        result.missing = !ec;
        if (ec) result.error = ec.message();
        return result;
    }
    util::ReadResult file = util::read_file(path);
    if (!file.data) {
        result.error = file.error;
        return result;
    }
    util::JsonParseResult parsed = util::parse_json(*file.data);
    if (!parsed.value) {
        result.error = parsed.error;
        return result;
    }
    result.value = std::move(parsed.value);
    return result;
}

std::string store_text(const util::Json& value) {
    util::DumpOptions options;
    options.indent = 2;
    options.ensure_ascii = false;
    return util::dump_json(value, options);
}

std::string write_json_store(const fs::path& path, const util::Json& value) {
    if (path.has_parent_path()) util::make_dirs(path.parent_path());
    // The stores hold what the user dictated: readable by the user only.
    return util::write_file_atomic(path, store_text(value), 0600);
}

bool json_truthy(const util::Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();  // arrays and objects
}

}  // namespace loquanta::personal
