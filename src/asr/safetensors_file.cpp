#include "asr/safetensors_file.hpp"

#include "asr/error.hpp"
#include "asr/file_map.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <utility>

namespace loquanta::asr {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRank = 8;
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::uintmax_t kMaxIndexBytes = 64u << 20;

struct KnownDType {
    const char* name;
    DType dtype;
};
constexpr KnownDType kDTypes[] = {{"F32", DType::float32}, {"F16", DType::float16}, {"BF16", DType::bfloat16}};

std::string quote_name(std::string_view name) {
    // Names come from the file: keep messages one line and short.
    std::string out = "'";
    for (char c : name.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    if (name.size() > 200) out += "...";
    return out + "'";
}

// A non-negative JSON integer (the project's reader stores integers signed unless they need 64 bits).
std::optional<std::uint64_t> size_value(const util::Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

const char* safetensors_dtype_name(DType dtype) {
    for (const KnownDType& k : kDTypes)
        if (k.dtype == dtype) return k.name;
    return "?";
}

SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept { *this = std::move(other); }

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
    if (this != &other) {
        unmap();
        source_ = std::move(other.source_);
        map_ = std::exchange(other.map_, nullptr);
        map_size_ = std::exchange(other.map_size_, 0);
        data_start_ = other.data_start_;
        tensors_ = std::move(other.tensors_);
        metadata_ = std::move(other.metadata_);
    }
    return *this;
}

SafetensorsFile::~SafetensorsFile() { unmap(); }

void SafetensorsFile::unmap() noexcept {
    unmap_file({map_, map_size_});
    map_ = nullptr;
    map_size_ = 0;
}

SafetensorsFile SafetensorsFile::open(const fs::path& path) {
    SafetensorsFile file;
    file.source_ = path.string();
    const std::string& src = file.source_;
    auto fail = [&](const std::string& what) -> Error { return Error(src + ": " + what); };

    const FileMap map = map_file_read_only(path, src);
    file.map_ = map.data;
    file.map_size_ = map.size;
    const std::uint64_t size = map.size;
    if (size < 8) throw fail("too short for a safetensors file (" + std::to_string(size) + " bytes)");

    std::uint64_t header_bytes = 0;
    for (int i = 7; i >= 0; --i) header_bytes = (header_bytes << 8) | file.map_[i];
    if (header_bytes > kMaxHeaderBytes)
        throw fail("header length " + std::to_string(header_bytes) + " exceeds the limit of " +
                   std::to_string(kMaxHeaderBytes) + " bytes");
    if (header_bytes > size - 8)
        throw fail("header length " + std::to_string(header_bytes) + " runs past the end of the file (" +
                   std::to_string(size) + " bytes)");
    if (header_bytes < 2 || file.map_[8] != '{') throw fail("the header is not a JSON object");
    file.data_start_ = 8 + header_bytes;
    const std::uint64_t data_bytes = size - file.data_start_;

    auto parsed = util::parse_json(std::string_view(reinterpret_cast<const char*>(file.map_ + 8), header_bytes));
    if (!parsed.value) throw fail("the header is not valid JSON: " + parsed.error);
    if (!parsed.value->is_object()) throw fail("the header is not a JSON object");

    struct Range {
        std::uint64_t begin, end;
        const std::string* name;
    };
    std::vector<Range> ranges;
    for (const auto& [name, entry] : parsed.value->items()) {
        if (name == "__metadata__") {
            if (!entry.is_object()) throw fail("__metadata__ is not an object");
            for (const auto& [key, value] : entry.items())
                if (value.is_string()) file.metadata_[key] = value.get<std::string>();
            continue;
        }
        const std::string tname = "tensor " + quote_name(name);
        if (name.empty() || name.size() > kMaxNameBytes) throw fail("a tensor name is empty or too long");
        if (!entry.is_object()) throw fail(tname + " is not described by an object");
        Tensor t;
        const util::Json* dtype = util::find_member(entry, "dtype");
        if (!dtype || !dtype->is_string()) throw fail(tname + " has no dtype");
        const std::string dtype_text = dtype->get<std::string>();
        const auto known = std::find_if(std::begin(kDTypes), std::end(kDTypes),
                                        [&](const KnownDType& k) { return dtype_text == k.name; });
        if (known == std::end(kDTypes))
            throw fail(tname + " has dtype " + quote_name(dtype_text) +
                       ", which the recogniser does not read (only F32, F16 and BF16)");
        t.dtype = known->dtype;

        const util::Json* shape = util::find_member(entry, "shape");
        if (!shape || !shape->is_array() || shape->size() > kMaxRank)
            throw fail(tname + " has no shape, or one of more than " + std::to_string(kMaxRank) + " dimensions");
        for (const util::Json& dim : *shape) {
            const auto extent = size_value(dim);
            if (!extent || *extent > (std::uint64_t{1} << 40))
                throw fail(tname + " has a shape dimension that is not a size");
            t.shape.push_back(static_cast<std::int64_t>(*extent));
        }
        std::int64_t elements = 0;
        try {
            elements = shape_size(t.shape);
        } catch (const Error&) {
            throw fail(tname + " has shape " + shape_string(t.shape) + ", too large");
        }
        if (static_cast<std::uint64_t>(elements) > std::numeric_limits<std::uint64_t>::max() / 8)
            throw fail(tname + " has shape " + shape_string(t.shape) + ", too large");
        const std::uint64_t expected = static_cast<std::uint64_t>(elements) * dtype_size(t.dtype);

        const util::Json* offsets = util::find_member(entry, "data_offsets");
        const bool pair = offsets && offsets->is_array() && offsets->size() == 2;
        const auto begin = pair ? size_value((*offsets)[0]) : std::nullopt;
        const auto end = pair ? size_value((*offsets)[1]) : std::nullopt;
        if (!begin || !end) throw fail(tname + " has no data_offsets [begin, end]");
        t.begin = *begin;
        t.end = *end;
        if (t.begin > t.end || t.end > data_bytes)
            throw fail(tname + " has data_offsets [" + std::to_string(t.begin) + ", " + std::to_string(t.end) +
                       "] outside the " + std::to_string(data_bytes) + " data bytes of the file");
        if (t.end - t.begin != expected)
            throw fail(tname + " has " + std::to_string(t.end - t.begin) + " data bytes, but shape " +
                       shape_string(t.shape) + " of " + dtype_text + " needs " + std::to_string(expected));
        auto [it, inserted] = file.tensors_.emplace(name, std::move(t));
        if (!inserted) throw fail(tname + " is described twice");
        ranges.push_back({it->second.begin, it->second.end, &it->first});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const Range& prev = ranges[i - 1];
        const Range& cur = ranges[i];
        if (cur.begin < prev.end)
            throw fail("tensor " + quote_name(*cur.name) + " overlaps tensor " + quote_name(*prev.name) + " (bytes " +
                       std::to_string(cur.begin) + " to " + std::to_string(prev.end) + ")");
    }
    return file;
}

const SafetensorsFile::Tensor* SafetensorsFile::find(std::string_view name) const {
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

StorageView SafetensorsFile::view(std::string_view name) const {
    const Tensor* t = find(name);
    if (!t) throw Error(source_ + ": tensor " + quote_name(name) + " is missing");
    return StorageView::view(static_cast<const void*>(map_ + data_start_ + t->begin), t->shape, t->dtype);
}

void SafetensorsFile::release(std::string_view name) const {
    const Tensor* t = find(name);
    if (t) release(map_ + data_start_ + t->begin, t->end - t->begin);
}

void SafetensorsFile::release(const void* data, std::size_t bytes) const {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (bytes == 0 || p < map_ || p + bytes > map_ + map_size_) return;
    const auto from = static_cast<std::uint64_t>(p - map_);
    drop_file_pages({map_, map_size_}, from, from + bytes);
}

bool SafetensorsCheckpoint::present(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / kSingleFile, ec) || fs::is_regular_file(folder / kIndexFile, ec);
}

SafetensorsCheckpoint SafetensorsCheckpoint::open(const fs::path& folder) {
    SafetensorsCheckpoint c;
    std::error_code ec;
    const fs::path index = folder / kIndexFile;
    if (!fs::is_regular_file(index, ec)) {
        const fs::path single = folder / kSingleFile;
        c.source_ = single.string();
        c.files_.push_back(std::make_unique<SafetensorsFile>(SafetensorsFile::open(single)));
        for (const auto& [name, tensor] : c.files_.back()->tensors()) c.owner_.emplace(name, c.files_.back().get());
        return c;
    }
    c.source_ = index.string();
    auto fail = [&](const std::string& what) -> Error { return Error(c.source_ + ": " + what); };
    auto text = util::read_file(index, kMaxIndexBytes);
    if (!text.data) throw fail("cannot read: " + text.error);
    auto parsed = util::parse_json(*text.data);
    if (!parsed.value || !parsed.value->is_object()) throw fail("not a JSON object");
    const util::Json* map = util::find_member(*parsed.value, "weight_map");
    if (!map || !map->is_object() || map->empty()) throw fail("no weight_map");
    std::map<std::string, const SafetensorsFile*, std::less<>> shards;
    for (const auto& [name, shard] : map->items()) {
        if (!shard.is_string()) throw fail("weight_map entry of tensor " + quote_name(name) + " is not a file name");
        const std::string shard_name = shard.get<std::string>();
        // A shard is a file beside the index, never a path elsewhere.
        if (shard_name.empty() || shard_name.size() > 255 || shard_name.find('/') != std::string::npos ||
            shard_name.find('\\') != std::string::npos || shard_name == "." || shard_name == ".." ||
            shard_name.find('\0') != std::string::npos || !shard_name.ends_with(".safetensors"))
            throw fail("weight_map names shard " + quote_name(shard_name) + " for tensor " + quote_name(name) +
                       ", which is not a .safetensors file name in the folder");
        auto it = shards.find(shard_name);
        if (it == shards.end()) {
            c.files_.push_back(std::make_unique<SafetensorsFile>(SafetensorsFile::open(folder / shard_name)));
            it = shards.emplace(shard_name, c.files_.back().get()).first;
        }
        if (!it->second->find(name))
            throw fail("tensor " + quote_name(name) + " is missing from shard " + it->second->source() +
                       ", where weight_map places it");
        c.owner_.emplace(name, it->second);
    }
    return c;
}

SafetensorsCheckpoint::Found SafetensorsCheckpoint::find(std::string_view name) const {
    auto it = owner_.find(name);
    if (it == owner_.end()) return {};
    return {it->second, it->second->find(name)};
}

std::vector<std::string> SafetensorsCheckpoint::tensor_names() const {
    std::vector<std::string> out;
    out.reserve(owner_.size());
    for (const auto& [name, file] : owner_) out.push_back(name);
    return out;
}

}  // namespace loquanta::asr
