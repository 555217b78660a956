#pragma once
// Reading safetensors checkpoints: an 8-byte little-endian header length, a
// JSON header naming each tensor's dtype, shape and byte range, then the raw
// little-endian data. A checkpoint is one "model.safetensors" or several
// shards listed by "model.safetensors.index.json".
//
// Files are memory-mapped and trusted in nothing: the header's size is
// bounded, every byte range must lie inside the file, match its shape and
// dtype exactly and overlap no other, and only the float types the
// recogniser computes with (F32, F16, BF16) are accepted. Every error names
// the file and, where there is one, the tensor.
//
// The views a file hands out point into its mapping and live as long as the
// file object. The mapping is read-only; a file truncated by another process
// while mapped is outside what this reader can guard against.

#include "asr/storage.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::asr {

class SafetensorsFile {
public:
    // The reference implementation's own bound; real Whisper headers are some 20 to 200 KB.
    static constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

    struct Tensor {
        DType dtype = DType::float32;
        Shape shape;
        std::uint64_t begin = 0;  // byte range inside the data that follows the header
        std::uint64_t end = 0;
    };

    // Maps and checks the file. Throws Error naming the file (and tensor).
    static SafetensorsFile open(const std::filesystem::path& path);

    SafetensorsFile(SafetensorsFile&&) noexcept;
    SafetensorsFile& operator=(SafetensorsFile&&) noexcept;
    ~SafetensorsFile();

    const std::string& source() const { return source_; }
    const std::map<std::string, Tensor, std::less<>>& tensors() const { return tensors_; }
    const std::map<std::string, std::string, std::less<>>& metadata() const { return metadata_; }
    const Tensor* find(std::string_view name) const;

    // A read-only view of the tensor's bytes in the mapping (not necessarily
    // aligned for its type). Throws Error when the tensor is absent.
    StorageView view(std::string_view name) const;
    // Tells the system the tensor's pages are no longer needed, so that
    // converted weights do not leave the file's copy counted against the process.
    void release(std::string_view name) const;
    // The same for bytes [data, data + bytes) of a view this file handed out.
    void release(const void* data, std::size_t bytes) const;

private:
    SafetensorsFile() = default;
    void unmap() noexcept;

    std::string source_;
    const std::uint8_t* map_ = nullptr;
    std::uint64_t map_size_ = 0;
    std::uint64_t data_start_ = 0;
    std::map<std::string, Tensor, std::less<>> tensors_;
    std::map<std::string, std::string, std::less<>> metadata_;
};

// The weights of a checkpoint folder: "model.safetensors", or the shards that
// "model.safetensors.index.json" maps each tensor to (plain file names in the
// same folder; each tensor must be in the shard the index names).
class SafetensorsCheckpoint {
public:
    static constexpr const char* kSingleFile = "model.safetensors";
    static constexpr const char* kIndexFile = "model.safetensors.index.json";

    // True when the folder holds either form.
    static bool present(const std::filesystem::path& folder);
    static SafetensorsCheckpoint open(const std::filesystem::path& folder);

    // The file and its entry holding `name`, or nulls.
    struct Found {
        const SafetensorsFile* file = nullptr;
        const SafetensorsFile::Tensor* tensor = nullptr;
    };
    Found find(std::string_view name) const;
    // Names the checkpoint for messages (the single file or the index).
    const std::string& source() const { return source_; }
    std::vector<std::string> tensor_names() const;

private:
    std::string source_;
    std::vector<std::unique_ptr<SafetensorsFile>> files_;
    std::map<std::string, const SafetensorsFile*, std::less<>> owner_;
};

// safetensors dtype names ("F32", "F16", "BF16") of the types read here.
const char* safetensors_dtype_name(DType dtype);

}  // namespace loquanta::asr
