#pragma once
// A minimal reader of ONNX model files (protocol buffers): the graph's nodes
// (operator, inputs, outputs, integer attributes) and its initializer tensors
// (float32 and int64 data). Enough to take the weights of a small fixed
// network out of an .onnx file; subgraphs and external data are not read.
//
// Every length is checked against the bytes that remain, so a damaged file
// ends in an Error naming the file and the field, never in a crash.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace loquanta::asr {

struct OnnxTensor {
    std::string name;
    std::vector<std::int64_t> dims;
    int data_type = 0;             // TensorProto.DataType: 1 float, 7 int64, ...
    std::vector<float> floats;     // data_type 1
    std::vector<std::int64_t> ints;  // data_type 7
};

struct OnnxNode {
    std::string op_type;
    std::string name;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::map<std::string, std::vector<std::int64_t>> int_attributes;  // "i" and "ints" attributes
    std::map<std::string, std::string> string_attributes;             // "s" attributes
};

struct OnnxModel {
    std::string source;
    std::int64_t ir_version = 0;
    std::string producer;
    std::vector<OnnxNode> nodes;
    std::map<std::string, OnnxTensor> initializers;
    std::vector<std::string> inputs;   // graph input names
    std::vector<std::string> outputs;  // graph output names

    // The initializer, checked for type and shape; throws Error naming the file and tensor.
    const OnnxTensor& tensor(const std::string& name, int data_type, const std::vector<std::int64_t>& dims) const;
    // The first node with this operator, or null.
    const OnnxNode* find_node(const std::string& op_type) const;
};

OnnxModel parse_onnx(std::span<const std::uint8_t> bytes, const std::string& source);
OnnxModel read_onnx(const std::filesystem::path& path);  // files up to 64 MiB

}  // namespace loquanta::asr
