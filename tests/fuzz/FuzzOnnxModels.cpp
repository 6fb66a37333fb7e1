// ONNX models: the reader's stream constructor on a fresh tensor circuit, once for each of the four
// combinations of its two flags (fixed batch size, random weights). Any std::exception (assert_error
// included) is a refusal; the reader leaves its partial circuit to the caller, which discards it. The seeds
// are small models built here with the ONNX message classes and serialised (the library writes no ONNX): a
// folding chain, a MatMul each way, an initializer of each element type in raw and in typed form, an
// external-data reference (refused from a stream), models of the shape, layout and constant operators, the
// compute layers and custom operators, and optional inputs left out by an empty name.

#include "FuzzSupport.h"

#include <onnx/onnx.pb.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/TensorCircuitConfig.h"

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;

namespace {

void addInput(onnx::GraphProto& graph, const std::string& name, const std::vector<int64_t>& dims,
              bool symbolicBatch)
{
  onnx::ValueInfoProto* input = graph.add_input();
  input->set_name(name);
  onnx::TypeProto_Tensor* type = input->mutable_type()->mutable_tensor_type();
  type->set_elem_type(onnx::TensorProto::FLOAT);
  for (std::size_t i = 0; i < dims.size(); ++i) {
    onnx::TensorShapeProto_Dimension* dim = type->mutable_shape()->add_dim();
    if (i == 0 && symbolicBatch)
      dim->set_dim_param("N");
    else
      dim->set_dim_value(dims[i]);
  }
}

void addNode(onnx::GraphProto& graph, const std::string& op, const std::vector<std::string>& inputs,
             const std::string& output)
{
  onnx::NodeProto* node = graph.add_node();
  node->set_op_type(op);
  node->set_name(output);
  for (const std::string& in : inputs)
    node->add_input(in);
  node->add_output(output);
}

onnx::TensorProto* addFloats(onnx::GraphProto& graph, const std::string& name, const std::vector<int64_t>& dims,
                             const std::vector<float>& values, bool raw)
{
  onnx::TensorProto* t = graph.add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims)
    t->add_dims(d);
  if (raw)
    t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  else
    for (float v : values)
      t->add_float_data(v);
  return t;
}

std::string serialised(const onnx::ModelProto& model)
{
  std::string bytes;
  model.SerializeToString(&bytes);
  return bytes;
}

onnx::ModelProto newModel()
{
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  model.mutable_graph()->set_name("g");
  return model;
}

/// x * 0.5 + 0.5, squared, then Pow 2, minus 3, divided by 2 and negated. The inputs of the seeds declare
/// their batch size, so that both batch modes read them.
std::string foldingChain()
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", {2, 3}, false);
  addFloats(g, "half", {}, {0.5f}, true);
  addFloats(g, "two", {}, {2.0f}, false);
  addFloats(g, "three", {}, {3.0f}, true);
  addNode(g, "Mul", {"x", "half"}, "m");
  addNode(g, "Add", {"m", "half"}, "a");
  addNode(g, "Mul", {"a", "a"}, "s");
  addNode(g, "Pow", {"s", "two"}, "p");
  addNode(g, "Sub", {"p", "three"}, "q");
  addNode(g, "Div", {"q", "two"}, "d");
  addNode(g, "Identity", {"d"}, "i");
  addNode(g, "Neg", {"i"}, "y");
  return serialised(model);
}

/// MatMul with the weight on the right (x [N, 3] times [3, 2]) or on the left ([2, 3] times x [N, 3, 4]),
/// followed by an element-wise node with a weight and a binary node over two branches.
std::string matMul(bool weightLeft)
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", weightLeft ? std::vector<int64_t>{2, 3, 4} : std::vector<int64_t>{2, 3}, false);
  addFloats(g, "W", weightLeft ? std::vector<int64_t>{2, 3} : std::vector<int64_t>{3, 2},
            {0.5f, -1, 2, 0.25f, 1, -0.75f}, weightLeft);
  addFloats(g, "w", {1}, {1.5f}, true);
  addNode(g, "MatMul", weightLeft ? std::vector<std::string>{"W", "x"} : std::vector<std::string>{"x", "W"}, "m");
  addNode(g, "Add", {"m", "w"}, "a");
  addNode(g, "Mul", {"m", "a"}, "y");
  return serialised(model);
}

/// x + t for an initializer t [2, 2] of the given element type (raw bytes or its typed field), x [2, 2, 2].
std::string elementType(int dataType, int width, bool raw)
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", {2, 2, 2}, false);
  onnx::TensorProto* t = g.add_initializer();
  t->set_name("t");
  t->set_data_type(dataType);
  t->add_dims(2);
  t->add_dims(2);
  if (raw) {
    std::string bytes(static_cast<std::size_t>(4 * width), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(i * 37 + 1);
    t->set_raw_data(bytes);
  } else {
    for (int i = 0; i < 4; ++i) {
      switch (dataType) {
      case onnx::TensorProto::FLOAT: t->add_float_data(0.5f * i); break;
      case onnx::TensorProto::INT32: t->add_int32_data(-i); break;
      case onnx::TensorProto::INT64: t->add_int64_data(int64_t(1) << (20 * i)); break;
      case onnx::TensorProto::DOUBLE: t->add_double_data(1.25 * i); break;
      case onnx::TensorProto::UINT64: t->add_uint64_data(~uint64_t(0) - i); break;
      default: t->add_int32_data(i); break;
      }
    }
  }
  addNode(g, "Add", {"x", "t"}, "y");
  return serialised(model);
}

/// x + t, t in an external file "w.bin" (refused from a stream).
std::string externalData()
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", {2, 3}, false);
  onnx::TensorProto* t = g.add_initializer();
  t->set_name("t");
  t->set_data_type(onnx::TensorProto::FLOAT);
  t->add_dims(2);
  t->add_dims(3);
  t->set_data_location(onnx::TensorProto::EXTERNAL);
  onnx::StringStringEntryProto* entry = t->add_external_data();
  entry->set_key("location");
  entry->set_value("w.bin");
  addNode(g, "Add", {"x", "t"}, "y");
  return serialised(model);
}

onnx::NodeProto& lastNode(onnx::GraphProto& graph) { return *graph.mutable_node(graph.node_size() - 1); }

void addInts(onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& values)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : values)
    a->add_ints(v);
}

void addInt(onnx::NodeProto& node, const std::string& name, int64_t value)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

void addFloat(onnx::NodeProto& node, const std::string& name, float value)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(value);
}

void addString(onnx::NodeProto& node, const std::string& name, const std::string& value)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(value);
}

std::vector<float> ramp(int n)
{
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
  return v;
}

/// x [2, 2, 5, 5]: Conv (bias, pads, strides), BatchNormalization, AveragePool with pads, ReduceMean over
/// the channels with its axes as an input, then Concat with ReduceSum of the same value.
std::string computeLayers()
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", {2, 2, 5, 5}, false);
  addFloats(g, "W", {3, 2, 3, 3}, ramp(54), true);
  addFloats(g, "b", {3}, {0.5f, -1, 0.25f}, false);
  addFloats(g, "scale", {3}, {1, 2, 0.5f}, true);
  addFloats(g, "bias", {3}, {0, 1, -1}, true);
  addFloats(g, "mean", {3}, {0.1f, 0.2f, 0.3f}, false);
  addFloats(g, "var", {3}, {1, 1.5f, 2}, false);
  addFloats(g, "axes", {1}, {1}, false);
  addNode(g, "Conv", {"x", "W", "b"}, "c");
  addInts(lastNode(g), "kernel_shape", {3, 3});
  addInts(lastNode(g), "pads", {1, 0, 1, 2});
  addInts(lastNode(g), "strides", {1, 2});
  addNode(g, "BatchNormalization", {"c", "scale", "bias", "mean", "var"}, "n");
  addFloat(lastNode(g), "epsilon", 1e-3f);
  addNode(g, "AveragePool", {"n"}, "p");
  addInts(lastNode(g), "kernel_shape", {2, 2});
  addInts(lastNode(g), "pads", {1, 1, 1, 1});
  addInt(lastNode(g), "count_include_pad", 1);
  addNode(g, "ReduceMean", {"p", "axes"}, "m");
  addNode(g, "ReduceSum", {"p"}, "s");
  addInts(lastNode(g), "axes", {1});
  addNode(g, "Concat", {"m", "s"}, "y");
  addInt(lastNode(g), "axis", 1);
  return serialised(model);
}

/// x [2, 4]: Gemm (transB, alpha, beta), a MatMul by a Concat of two constants, then a PolyApprox.
std::string gemmAndPolyApprox()
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", {2, 4}, false);
  addFloats(g, "B", {3, 4}, ramp(12), true);
  addFloats(g, "C", {3}, {1, 0, -1}, true);
  addFloats(g, "M1", {1, 2}, {1, 2}, true);
  addFloats(g, "M2", {2, 2}, ramp(4), false);
  addNode(g, "Gemm", {"x", "B", "C"}, "f");
  addInt(lastNode(g), "transB", 1);
  addFloat(lastNode(g), "alpha", 0.5f);
  addFloat(lastNode(g), "beta", 2);
  addNode(g, "Concat", {"M1", "M2"}, "M");
  addInt(lastNode(g), "axis", 0);
  addNode(g, "MatMul", {"f", "M"}, "m");
  addNode(g, "PolyApprox", {"m"}, "y");
  addString(lastNode(g), "function", "powerNorm");
  addString(lastNode(g), "approximation_method", "powerNormByGoldschmidt");
  addFloat(lastNode(g), "epsilon", 1e-4f);
  addInt(lastNode(g), "max_denominator", 8388608);
  addInt(lastNode(g), "power", 2);
  addInt(lastNode(g), "dim", 3);
  addInt(lastNode(g), "num_iterations", 4);
  return serialised(model);
}

/// x [4, 2, 10]: RotaryEmbedding over an 8-feature segment (needs the fixed batch size).
std::string rotaryEmbedding()
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", {4, 2, 10}, false);
  addNode(g, "RotaryEmbedding", {"x"}, "y");
  addInt(lastNode(g), "seq_dim_index", 0);
  addInt(lastNode(g), "heads_dim_index", 1);
  addInt(lastNode(g), "hidden_dim_index", 2);
  addString(lastNode(g), "rotary_variant", "rotate_half");
  addInt(lastNode(g), "affected_segment_size", 8);
  addInt(lastNode(g), "base", 10000);
  return serialised(model);
}

std::vector<std::string> seeds()
{
  std::vector<std::string> all{foldingChain(), matMul(false), matMul(true), externalData()};
  const int types[][2] = {{onnx::TensorProto::FLOAT, 4},  {onnx::TensorProto::UINT8, 1},
                          {onnx::TensorProto::INT8, 1},   {onnx::TensorProto::UINT16, 2},
                          {onnx::TensorProto::INT16, 2},  {onnx::TensorProto::INT32, 4},
                          {onnx::TensorProto::INT64, 8},  {onnx::TensorProto::BOOL, 1},
                          {onnx::TensorProto::DOUBLE, 8}, {onnx::TensorProto::UINT32, 4},
                          {onnx::TensorProto::UINT64, 8}, {onnx::TensorProto::FLOAT16, 2}};
  for (const auto& type : types) {
    all.push_back(elementType(type[0], type[1], true));
    all.push_back(elementType(type[0], type[1], false));
  }
  all.push_back(computeLayers());
  all.push_back(gemmAndPolyApprox());
  all.push_back(rotaryEmbedding());
  return all;
}

// ----- Shape, layout and constant operators -----

onnx::NodeProto* addLayoutNode(onnx::GraphProto& graph, const std::string& op, const std::vector<std::string>& inputs,
                               const std::string& output)
{
  addNode(graph, op, inputs, output);
  return graph.mutable_node(graph.node_size() - 1);
}

void addIntsAttribute(onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& values)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : values)
    a->add_ints(v);
}

void addIntAttribute(onnx::NodeProto& node, const std::string& name, int64_t value)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

/// An INT64 initializer (an integer list an operator reads, or its indices).
void addInts(onnx::GraphProto& graph, const std::string& name, const std::vector<int64_t>& dims,
             const std::vector<int64_t>& values)
{
  onnx::TensorProto* t = graph.add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::INT64);
  for (int64_t d : dims)
    t->add_dims(d);
  for (int64_t v : values)
    t->add_int64_data(v);
}

/// Layout nodes on computed data [2, 4, 8]: Transpose, Unsqueeze, Squeeze, Slice (axes and steps inputs),
/// Gather of one index, Cast to FLOAT, Reshape to [2, -1], and Flatten of a [2, 2, 4, 4] reshape.
std::string layoutOnValues()
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", {2, 4, 8}, false);
  addInts(g, "ax1", {1}, {1});
  addInts(g, "st", {1}, {1});
  addInts(g, "en", {1}, {-1});
  addInts(g, "sp", {1}, {1});
  addInts(g, "i", {}, {-1});
  addInts(g, "flat", {2}, {2, -1});
  addInts(g, "four", {4}, {2, 2, 4, 4});
  addIntsAttribute(*addLayoutNode(g, "Transpose", {"x"}, "t"), "perm", {0, 2, 1});
  addLayoutNode(g, "Unsqueeze", {"t", "ax1"}, "u");
  addLayoutNode(g, "Squeeze", {"u", "ax1"}, "q");
  addLayoutNode(g, "Slice", {"q", "st", "en", "ax1", "sp"}, "s");
  addIntAttribute(*addLayoutNode(g, "Gather", {"s", "i"}, "g"), "axis", 2);
  addIntAttribute(*addLayoutNode(g, "Cast", {"g"}, "c"), "to", onnx::TensorProto::FLOAT);
  addLayoutNode(g, "Reshape", {"c", "flat"}, "r");
  addLayoutNode(g, "Reshape", {"x", "four"}, "r4");
  addIntAttribute(*addLayoutNode(g, "Flatten", {"r4"}, "y"), "axis", 1);
  return serialised(model);
}

/// Constants folded into the weight an Add uses: a Constant, Shape of the input, Gather, Unsqueeze, Expand,
/// Cast, Transpose, Squeeze, Slice and Reshape of weights.
std::string layoutOnWeights()
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", {2, 4}, false);
  addFloats(g, "w", {4, 1}, {0.5f, -1, 2, 0.25f}, true);
  addInts(g, "zero", {}, {0});
  addInts(g, "ax0", {1}, {0});
  addInts(g, "two", {1}, {2});
  addInts(g, "st", {1}, {0});
  addInts(g, "en", {1}, {INT64_MAX});
  addInts(g, "shp", {2}, {1, 4});
  onnx::NodeProto* constant = addLayoutNode(g, "Constant", {}, "k");
  onnx::AttributeProto* value = constant->add_attribute();
  value->set_name("value");
  value->set_type(onnx::AttributeProto::TENSOR);
  value->mutable_t()->set_data_type(onnx::TensorProto::FLOAT);
  value->mutable_t()->add_dims(4);
  for (float v : {1.5f, -2.0f, 0.0f, 3.0f})
    value->mutable_t()->add_float_data(v);
  addIntAttribute(*addLayoutNode(g, "Shape", {"x"}, "sh"), "start", -1);
  addLayoutNode(g, "Gather", {"sh", "zero"}, "n");
  addLayoutNode(g, "Unsqueeze", {"n", "ax0"}, "n1");
  addLayoutNode(g, "Expand", {"n1", "two"}, "nn");
  addIntAttribute(*addLayoutNode(g, "Cast", {"nn"}, "nf"), "to", onnx::TensorProto::BOOL);
  addIntsAttribute(*addLayoutNode(g, "Transpose", {"w"}, "wt"), "perm", {1, 0});
  addLayoutNode(g, "Squeeze", {"wt"}, "ws");
  addLayoutNode(g, "Slice", {"ws", "st", "en"}, "wl");
  addLayoutNode(g, "Mul", {"wl", "k"}, "wk");
  addLayoutNode(g, "Reshape", {"wk", "shp"}, "wr");
  addLayoutNode(g, "Expand", {"wr", "shp"}, "we");
  addLayoutNode(g, "Add", {"x", "we"}, "y");
  return serialised(model);
}

/// A Pad (pads as an input) passed on to the operator after it.
std::string padding()
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", {2, 2, 4, 4}, false);
  addInts(g, "p", {8}, {0, 0, 1, 1, 0, 0, 1, 1});
  addLayoutNode(g, "Pad", {"x", "p"}, "q");
  addLayoutNode(g, "Flatten", {"q"}, "y");
  return serialised(model);
}

/// x [2, 2, 4, 4]: Conv and Gemm with their biases, and Slice with its axes, left out by an empty name (as
/// exporters write them): Conv, Flatten, Gemm, then Slice with its steps given.
std::string optionalInputsLeftOut()
{
  onnx::ModelProto model = newModel();
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g, "x", {2, 2, 4, 4}, false);
  addFloats(g, "W", {3, 2, 3, 3}, ramp(54), true);
  addFloats(g, "B", {12, 2}, ramp(24), false);
  addInts(g, "st", {2}, {0, 1});
  addInts(g, "en", {2}, {INT64_MAX, 2});
  addInts(g, "sp", {2}, {1, 1});
  addNode(g, "Conv", {"x", "W", ""}, "c");
  addInts(lastNode(g), "kernel_shape", {3, 3});
  addNode(g, "Flatten", {"c"}, "f");
  addNode(g, "Gemm", {"f", "B", ""}, "m");
  addNode(g, "Slice", {"m", "st", "en", "", "sp"}, "y");
  return serialised(model);
}

std::vector<std::string> layoutSeeds()
{
  return {layoutOnValues(), layoutOnWeights(), padding(), optionalInputsLeftOut()};
}

void readModel(const std::string& body)
{
  for (int flags = 0; flags < 4; ++flags) {
    TensorCircuit tc{TensorCircuitConfig()};
    tc.getConfig().fixedBatchSize = (flags & 1) != 0; // as the network sets it
    keepsTargetOnRefusal(
        "ONNX model", body, [](std::ostream&) {},
        [&](std::istream& in) { NeuralNetOnnxParser(in, (flags & 1) != 0, tc, (flags & 2) != 0, VERBOSITY_NONE); });
  }
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all{
      {"onnx", seeds, readModel},
      {"onnx_layout", layoutSeeds, readModel},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
