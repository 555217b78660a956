#include "asr/onnx_file.hpp"

#include "asr/error.hpp"
#include "util/files.hpp"

#include <cstring>
#include <limits>
#include <string_view>

namespace loquanta::asr {

namespace {

// Field numbers of the ONNX schema (onnx.proto) that this reader uses.
namespace model_field { constexpr int ir_version = 1, producer_name = 2, graph = 7; }
namespace graph_field { constexpr int node = 1, initializer = 5, input = 11, output = 12; }
namespace node_field { constexpr int input = 1, output = 2, name = 3, op_type = 4, attribute = 5; }
namespace attribute_field { constexpr int name = 1, i = 3, s = 4, ints = 8; }
namespace value_info_field { constexpr int name = 1; }
namespace tensor_field {
constexpr int dims = 1, data_type = 2, float_data = 4, int64_data = 7, name = 8, raw_data = 9, data_location = 14;
}

constexpr int kFloat = 1;
constexpr int kInt64 = 7;

enum Wire { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// One protocol-buffer message: a cursor over its bytes.
class Message {
public:
    Message(std::span<const std::uint8_t> bytes, const std::string& source, const char* what)
        : bytes_(bytes), source_(source), what_(what) {}

    bool done() const { return pos_ >= bytes_.size(); }

    // Reads the next field's key; returns false at the end.
    bool next(int& field, int& wire) {
        if (done()) return false;
        const std::uint64_t key = varint();
        field = static_cast<int>(key >> 3);
        wire = static_cast<int>(key & 7);
        if (field == 0) fail("field number 0");
        return true;
    }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (done()) fail("truncated number");
            const std::uint8_t b = bytes_[pos_++];
            value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return value;
        }
        fail("number longer than 10 bytes");
    }

    std::span<const std::uint8_t> bytes() {
        const std::uint64_t n = varint();
        if (n > bytes_.size() - pos_) fail("length " + std::to_string(n) + " runs past the end");
        auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }

    std::uint32_t fixed32() {
        if (4 > bytes_.size() - pos_) fail("truncated field");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes_[pos_ + static_cast<std::size_t>(i)]) << (8 * i);
        pos_ += 4;
        return v;
    }

    std::string string() {
        auto b = bytes();
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }

    void skip(int wire) {
        switch (wire) {
            case kVarint: varint(); return;
            case kFixed64: advance(8); return;
            case kFixed32: advance(4); return;
            case kBytes: bytes(); return;
            default: fail("unsupported wire type " + std::to_string(wire));
        }
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw Error(source_ + ": damaged ONNX file (" + what_ + ": " + why + ")");
    }

private:
    void advance(std::size_t n) {
        if (n > bytes_.size() - pos_) fail("truncated field");
        pos_ += n;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    const std::string& source_;
    std::string what_;
};

void expect_wire(const Message& m, int wire, int expected) {
    if (wire != expected) m.fail("unexpected wire type " + std::to_string(wire));
}

// Repeated scalars come packed (one length-delimited run) or one per field.
void read_int64s(Message& m, int wire, std::vector<std::int64_t>& out) {
    if (wire == kVarint) {
        out.push_back(static_cast<std::int64_t>(m.varint()));
        return;
    }
    expect_wire(m, wire, kBytes);
    Message packed(m.bytes(), "", "packed integers");
    while (!packed.done()) out.push_back(static_cast<std::int64_t>(packed.varint()));
}

OnnxTensor read_tensor(std::span<const std::uint8_t> bytes, const std::string& source) {
    Message m(bytes, source, "tensor");
    OnnxTensor t;
    std::span<const std::uint8_t> raw;
    bool has_raw = false;
    int field = 0, wire = 0;
    while (m.next(field, wire)) {
        switch (field) {
            case tensor_field::dims: read_int64s(m, wire, t.dims); break;
            case tensor_field::data_type:
                expect_wire(m, wire, kVarint);
                t.data_type = static_cast<int>(m.varint());
                break;
            case tensor_field::name:
                expect_wire(m, wire, kBytes);
                t.name = m.string();
                break;
            case tensor_field::raw_data:
                expect_wire(m, wire, kBytes);
                raw = m.bytes();
                has_raw = true;
                break;
            case tensor_field::float_data:
                if (wire == kFixed32) {
                    const std::uint32_t bits = m.fixed32();
                    float f;
                    std::memcpy(&f, &bits, 4);
                    t.floats.push_back(f);
                } else {
                    expect_wire(m, wire, kBytes);
                    auto b = m.bytes();
                    if (b.size() % 4) m.fail("float data of " + std::to_string(b.size()) + " bytes");
                    const std::size_t old = t.floats.size();
                    t.floats.resize(old + b.size() / 4);
                    std::memcpy(t.floats.data() + old, b.data(), b.size());
                }
                break;
            case tensor_field::int64_data: read_int64s(m, wire, t.ints); break;
            case tensor_field::data_location:
                expect_wire(m, wire, kVarint);
                if (m.varint() != 0) m.fail("tensor '" + t.name + "' keeps its data in an external file");
                break;
            default: m.skip(wire);
        }
    }
    std::uint64_t count = 1;
    for (const std::int64_t d : t.dims) {
        if (d < 0 || d > (1ll << 32) || count > (1ull << 32) / static_cast<std::uint64_t>(d ? d : 1))
            m.fail("tensor '" + t.name + "' has an absurd shape");
        count *= static_cast<std::uint64_t>(d);
    }
    if (has_raw) {
        const std::size_t item = t.data_type == kFloat ? 4 : t.data_type == kInt64 ? 8 : 0;
        if (item) {
            if (raw.size() != count * item)
                m.fail("tensor '" + t.name + "' has " + std::to_string(raw.size()) + " data bytes for " +
                       std::to_string(count) + " elements");
            if (t.data_type == kFloat) {
                t.floats.resize(count);
                std::memcpy(t.floats.data(), raw.data(), raw.size());  // little-endian host
            } else {
                t.ints.resize(count);
                std::memcpy(t.ints.data(), raw.data(), raw.size());
            }
        }
    }
    const std::size_t have = t.data_type == kFloat ? t.floats.size() : t.data_type == kInt64 ? t.ints.size() : count;
    if (have != count)
        m.fail("tensor '" + t.name + "' holds " + std::to_string(have) + " values for " + std::to_string(count) +
               " elements");
    return t;
}

OnnxNode read_node(std::span<const std::uint8_t> bytes, const std::string& source) {
    Message m(bytes, source, "node");
    OnnxNode node;
    int field = 0, wire = 0;
    while (m.next(field, wire)) {
        switch (field) {
            case node_field::input: expect_wire(m, wire, kBytes); node.inputs.push_back(m.string()); break;
            case node_field::output: expect_wire(m, wire, kBytes); node.outputs.push_back(m.string()); break;
            case node_field::name: expect_wire(m, wire, kBytes); node.name = m.string(); break;
            case node_field::op_type: expect_wire(m, wire, kBytes); node.op_type = m.string(); break;
            case node_field::attribute: {
                expect_wire(m, wire, kBytes);
                Message a(m.bytes(), source, "attribute");
                std::string name;
                std::vector<std::int64_t> ints;
                std::string text;
                bool has_ints = false, has_text = false;
                int f = 0, w = 0;
                while (a.next(f, w)) {
                    if (f == attribute_field::name && w == kBytes) {
                        name = a.string();
                    } else if ((f == attribute_field::i && w == kVarint) || f == attribute_field::ints) {
                        read_int64s(a, w, ints);
                        has_ints = true;
                    } else if (f == attribute_field::s && w == kBytes) {
                        text = a.string();
                        has_text = true;
                    } else {
                        a.skip(w);
                    }
                }
                if (has_ints) node.int_attributes[name] = std::move(ints);
                if (has_text) node.string_attributes[name] = std::move(text);
                break;
            }
            default: m.skip(wire);
        }
    }
    return node;
}

std::string value_info_name(std::span<const std::uint8_t> bytes, const std::string& source) {
    Message m(bytes, source, "graph input or output");
    int field = 0, wire = 0;
    std::string name;
    while (m.next(field, wire)) {
        if (field == value_info_field::name && wire == kBytes) name = m.string();
        else m.skip(wire);
    }
    return name;
}

}  // namespace

OnnxModel parse_onnx(std::span<const std::uint8_t> bytes, const std::string& source) {
    OnnxModel model;
    model.source = source;
    Message m(bytes, source, "model");
    bool has_graph = false;
    int field = 0, wire = 0;
    while (m.next(field, wire)) {
        if (field == model_field::ir_version && wire == kVarint) {
            model.ir_version = static_cast<std::int64_t>(m.varint());
        } else if (field == model_field::producer_name && wire == kBytes) {
            model.producer = m.string();
        } else if (field == model_field::graph && wire == kBytes) {
            has_graph = true;
            Message g(m.bytes(), source, "graph");
            int gf = 0, gw = 0;
            while (g.next(gf, gw)) {
                if (gf == graph_field::node && gw == kBytes) {
                    model.nodes.push_back(read_node(g.bytes(), source));
                } else if (gf == graph_field::initializer && gw == kBytes) {
                    OnnxTensor t = read_tensor(g.bytes(), source);
                    std::string name = t.name;
                    model.initializers.insert_or_assign(std::move(name), std::move(t));
                } else if (gf == graph_field::input && gw == kBytes) {
                    model.inputs.push_back(value_info_name(g.bytes(), source));
                } else if (gf == graph_field::output && gw == kBytes) {
                    model.outputs.push_back(value_info_name(g.bytes(), source));
                } else {
                    g.skip(gw);
                }
            }
        } else {
            m.skip(wire);
        }
    }
    if (!has_graph) throw Error(source + ": not an ONNX model (no graph)");
    return model;
}

OnnxModel read_onnx(const std::filesystem::path& path) {
    auto r = util::read_file(path, 64u << 20);
    if (!r.data) throw Error(path.string() + ": cannot read: " + r.error);
    return parse_onnx({reinterpret_cast<const std::uint8_t*>(r.data->data()), r.data->size()}, path.string());
}

const OnnxTensor& OnnxModel::tensor(const std::string& name, int data_type, const std::vector<std::int64_t>& dims) const {
    auto it = initializers.find(name);
    if (it == initializers.end()) throw Error(source + ": tensor '" + name + "' is missing");
    const OnnxTensor& t = it->second;
    if (t.data_type != data_type || t.dims != dims) {
        auto shape = [](const std::vector<std::int64_t>& d) {
            std::string s = "[";
            for (std::size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
            return s + "]";
        };
        throw Error(source + ": tensor '" + name + "' has type " + std::to_string(t.data_type) + " and shape " +
                    shape(t.dims) + ", expected type " + std::to_string(data_type) + " and shape " + shape(dims));
    }
    return t;
}

const OnnxNode* OnnxModel::find_node(const std::string& op_type) const {
    for (const auto& n : nodes)
        if (n.op_type == op_type) return &n;
    return nullptr;
}

}  // namespace loquanta::asr
