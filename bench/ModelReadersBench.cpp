// Model-file readers. The HDF5 weight reader's readData of a 2048 x 2048 float32 dataset against a bare
// H5Dread of the same dataset into a preallocated buffer of doubles (the reader's target: within 1.15x).
// The ONNX reader on a model whose single 2048 x 2048 FLOAT initializer (16 MB of raw_data) feeds a MatMul,
// against ParseFromIstream alone on the same file (the reader's target: within 2x).
#include <benchmark/benchmark.h>

#include <hdf5.h>
#include <onnx/onnx.pb.h>

#include <fstream>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "ai/nn/H5Parser.h"
#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "math/DoubleTensor.h"

using namespace kestrova;

namespace {

// Builds its input files on demand and times reading them back. Three functions each own a static
// object whose constructor writes one file and whose destructor deletes it, so a file appears only
// when a benchmark first asks for its path. The benchmarks fetch that path before their timed
// loop, which keeps file creation out of the measurements. Both HDF5 benchmarks share one weights
// file, and the plain ONNX reader and the bare parse share one model, so each pair compares equal
// work. WEIGHT_SIDE sets the size of all three files.
constexpr hsize_t WEIGHT_SIDE = 2048;

/// A weights file with one float32 dataset "dense/dense/kernel:0" of WEIGHT_SIDE x WEIGHT_SIDE values, written
/// once per process into the system's temporary directory and removed at exit.
const std::string& weightsFile()
{
  // If the constructor throws, the static stays uninitialised: its destructor never runs, and the
  // next call tries to build the file again.
  struct File
  {
    // The process id keeps benchmark processes running at the same time from writing or deleting
    // each other's file.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("kestrova_bench_weights_" + std::to_string(getpid()) + ".h5"))
                           .string();
    File()
    {
      std::vector<float> values(WEIGHT_SIDE * WEIGHT_SIDE);
      // The values repeat every 101 elements and stay within -1 to 1: i = 3 gives 111 % 101 = 10,
      // then 10 / 50 - 1 = -0.8. With no random source, every run reads the same data.
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
      // H5F_ACC_EXCL refuses to overwrite, so a leftover file of the same name ends in the
      // exception below.
      const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
      if (file < 0)
        throw std::runtime_error("cannot create " + path);
      const hsize_t dims[2] = {WEIGHT_SIDE, WEIGHT_SIDE};
      const hid_t space = H5Screate_simple(2, dims, nullptr);
      const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
      // The slashes in the dataset name are group separators. Without this property H5Dcreate2
      // would fail, because the groups "dense" and "dense/dense" do not exist yet.
      H5Pset_create_intermediate_group(lcpl, 1);
      const hid_t set =
          H5Dcreate2(file, "dense/dense/kernel:0", H5T_IEEE_F32LE, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
      H5Dwrite(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
      // HDF5 puts off the real closing of a file while objects in it are open, so the dataset is
      // closed before the file.
      H5Dclose(set);
      H5Pclose(lcpl);
      H5Sclose(space);
      H5Fclose(file);
    }
    ~File() { std::filesystem::remove(path); }
  };
  static const File file;
  return file.path;
}

void BM_H5ParserReadData(benchmark::State& state)
{
  // Constructed outside the loop, so only readData is timed.
  const H5Parser parser(weightsFile());
  DoubleTensor out;
  for (auto _ : state) {
    parser.readData("dense/dense/kernel:0", out);
    benchmark::DoNotOptimize(out.at(0));
  }
  // Read after the loop, since the tensor gets its size from readData.
  state.SetItemsProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_H5ParserReadData)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_H5BareRead(benchmark::State& state)
{
  const std::string& path = weightsFile();
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t set = H5Dopen2(file, "dense/dense/kernel:0", H5P_DEFAULT);
  std::vector<double> buffer(WEIGHT_SIDE * WEIGHT_SIDE);
  for (auto _ : state) {
    // The memory type differs from the stored float32, so HDF5 widens each value while reading: 16
    // MB in the file become 32 MB in the buffer. The baseline thus includes the conversion to
    // double.
    H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    // Makes the compiler treat the buffer's contents as observed in each iteration.
    benchmark::ClobberMemory();
  }
  H5Dclose(set);
  H5Fclose(file);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_H5BareRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

/// An ONNX model y = MatMul(x, W) with x [N, 2048] and W a 2048 x 2048 FLOAT initializer in raw_data,
/// written once per process into the system's temporary directory and removed at exit.
const std::string& onnxModelFile()
{
  struct File
  {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("kestrova_bench_model_" + std::to_string(getpid()) + ".onnx"))
                           .string();
    File()
    {
      onnx::ModelProto model;
      model.set_ir_version(8);
      // An import without a domain means the default ONNX operator set, which MatMul belongs to.
      model.add_opset_import()->set_version(17);
      onnx::GraphProto& graph = *model.mutable_graph();
      graph.set_name("matmul");
      onnx::ValueInfoProto* input = graph.add_input();
      input->set_name("x");
      onnx::TypeProto_Tensor* type = input->mutable_type()->mutable_tensor_type();
      type->set_elem_type(onnx::TensorProto::FLOAT);
      // A symbolic dimension leaves the batch size open; the fixed one after it must equal the row
      // count of W for the MatMul to be valid.
      type->mutable_shape()->add_dim()->set_dim_param("N");
      type->mutable_shape()->add_dim()->set_dim_value(WEIGHT_SIDE);
      std::vector<float> values(WEIGHT_SIDE * WEIGHT_SIDE);
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
      onnx::TensorProto* w = graph.add_initializer();
      w->set_name("W");
      w->set_data_type(onnx::TensorProto::FLOAT);
      w->add_dims(WEIGHT_SIDE);
      w->add_dims(WEIGHT_SIDE);
      // ONNX defines raw_data as little-endian, so copying the floats' bytes presumes a
      // little-endian host. The length is 4,194,304 x 4 = 16,777,216 bytes.
      w->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
      onnx::NodeProto* node = graph.add_node();
      node->set_op_type("MatMul");
      node->set_name("y");
      node->add_input("x");
      node->add_input("W");
      node->add_output("y");
      // The stream is local, so it is flushed and closed when the constructor ends, before any
      // benchmark opens the path.
      std::ofstream out(path, std::ios::binary);
      if (!model.SerializeToOstream(&out))
        throw std::runtime_error("cannot write " + path);
    }
    ~File() { std::filesystem::remove(path); }
  };
  static const File file;
  return file.path;
}

void BM_OnnxReader(benchmark::State& state)
{
  const std::string& path = onnxModelFile();
  for (auto _ : state) {
    // A fresh circuit for each iteration keeps nodes from piling up across reads; its construction
    // and destruction are timed too.
    TensorCircuit tc{TensorCircuitConfig()};
    // The temporary's constructor does the reading, and the object is gone at the end of the
    // statement.
    NeuralNetOnnxParser(path, false, tc, false, VERBOSITY_NONE);
    benchmark::DoNotOptimize(tc.getNumNodes());
  }
}
BENCHMARK(BM_OnnxReader)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

/// The same 16 MB of FLOAT constants, stored as two halves W0 and W1 of [1024, 1, 2048], passing through Concat
/// (to [2048, 1, 2048]), Expand (to its own shape), Reshape to [2048, 2048] and Transpose before they feed the
/// MatMul: each folding step is one pass over them.
const std::string& onnxFoldedConstantsFile()
{
  struct File
  {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("kestrova_bench_folded_" + std::to_string(getpid()) + ".onnx"))
                           .string();
    File()
    {
      onnx::ModelProto model;
      model.set_ir_version(8);
      model.add_opset_import()->set_version(17);
      onnx::GraphProto& graph = *model.mutable_graph();
      graph.set_name("folded");
      onnx::ValueInfoProto* input = graph.add_input();
      input->set_name("x");
      onnx::TypeProto_Tensor* type = input->mutable_type()->mutable_tensor_type();
      type->set_elem_type(onnx::TensorProto::FLOAT);
      type->mutable_shape()->add_dim()->set_dim_param("N");
      type->mutable_shape()->add_dim()->set_dim_value(WEIGHT_SIDE);
      std::vector<float> values(WEIGHT_SIDE * WEIGHT_SIDE);
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
      const std::size_t half = values.size() / 2;
      for (int part = 0; part < 2; ++part) {
        onnx::TensorProto* w = graph.add_initializer();
        w->set_name("W" + std::to_string(part));
        w->set_data_type(onnx::TensorProto::FLOAT);
        w->add_dims(WEIGHT_SIDE / 2);
        w->add_dims(1);
        w->add_dims(WEIGHT_SIDE);
        // The offset counts floats, not bytes: part 1 starts at element 2,097,152, which is row
        // 1024 of the full matrix.
        w->set_raw_data(std::string(reinterpret_cast<const char*>(values.data() + part * half), half * sizeof(float)));
      }
      // Adds a one-dimensional INT64 initializer, the form in which Expand and Reshape take their
      // target shape as an input.
      const auto addInts = [&](const std::string& name, const std::vector<int64_t>& list) {
        onnx::TensorProto* t = graph.add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::INT64);
        t->add_dims(static_cast<int64_t>(list.size()));
        for (int64_t v : list)
          t->add_int64_data(v);
      };
      // WEIGHT_SIDE is unsigned, and braces forbid narrowing it to int64_t unless it is a constant
      // expression, so it has to stay constexpr.
      addInts("expandShape", {WEIGHT_SIDE, 1, WEIGHT_SIDE});
      addInts("square", {WEIGHT_SIDE, WEIGHT_SIDE});
      // Returns the node so that the caller can attach attributes. Each node is named after its
      // output, and calls must follow data flow, since ONNX wants nodes in topological order.
      const auto addNode = [&](const std::string& op, const std::vector<std::string>& inputs,
                               const std::string& output) {
        onnx::NodeProto* node = graph.add_node();
        node->set_op_type(op);
        node->set_name(output);
        for (const std::string& in : inputs)
          node->add_input(in);
        node->add_output(output);
        return node;
      };
      onnx::AttributeProto* axis = addNode("Concat", {"W0", "W1"}, "c")->add_attribute();
      axis->set_name("axis");
      // The type tells a reader which value field is filled, so it has to match the setter used:
      // INT with i here, INTS with ints for perm.
      axis->set_type(onnx::AttributeProto::INT);
      axis->set_i(0);
      addNode("Expand", {"c", "expandShape"}, "e");
      addNode("Reshape", {"e", "square"}, "r");
      onnx::AttributeProto* perm = addNode("Transpose", {"r"}, "t")->add_attribute();
      perm->set_name("perm");
      perm->set_type(onnx::AttributeProto::INTS);
      perm->add_ints(1);
      perm->add_ints(0);
      addNode("MatMul", {"x", "t"}, "y");
      std::ofstream out(path, std::ios::binary);
      if (!model.SerializeToOstream(&out))
        throw std::runtime_error("cannot write " + path);
    }
    ~File() { std::filesystem::remove(path); }
  };
  static const File file;
  return file.path;
}

// Runs the same loop as BM_OnnxReader on the same amount of weight data, so the gap between the
// two times shows what the folding steps cost.
void BM_OnnxReaderFoldedConstants(benchmark::State& state)
{
  const std::string& path = onnxFoldedConstantsFile();
  for (auto _ : state) {
    TensorCircuit tc{TensorCircuitConfig()};
    NeuralNetOnnxParser(path, false, tc, false, VERBOSITY_NONE);
    benchmark::DoNotOptimize(tc.getNumNodes());
  }
}
BENCHMARK(BM_OnnxReaderFoldedConstants)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OnnxBareParse(benchmark::State& state)
{
  const std::string& path = onnxModelFile();
  for (auto _ : state) {
    onnx::ModelProto model;
    // Opened inside the loop because the reader is handed only a path as well, so both timings
    // include opening the file.
    std::ifstream in(path, std::ios::binary);
    if (!model.ParseFromIstream(&in))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(model.graph().initializer(0).raw_data().data());
  }
}
BENCHMARK(BM_OnnxBareParse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
