/*
 * Turns a TorchScript file into an ONNX file and measures how far the imported model's outputs lie
 * from libtorch's. The input sizes are validated first, because the import needs them. For the
 * comparison the engine gets the raw inputs and preprocesses them itself, while libtorch gets
 * inputs that a small pass-through model has already preprocessed.
 */
#include "toolkit/sim/torch_model.h"

#include <fstream>
#include <utility>

#include <onnx/onnx_pb.h>

#include "common/error.h"
#include "importers/reference_check.h"
#include "importers/torch_loader.h"
#include "runtime/runtime.h"

namespace zorv::sim {

namespace fs = std::filesystem;

namespace {

// The inputs as the model sees them: `model`'s header (input descriptions
// and preprocessing) over a graph that passes each input through, run by
// the runtime, so that the preprocessing is the runtime's own.
std::vector<NdArray> as_model_sees(const model_file::Header& model,
                                   const std::vector<NdArray>& inputs,
                                   const quant::RuntimeOpener& open) {
  model_file::Header header = model;
  // Quantisation and outputs belong to the real graph, so the copy drops them; the input
  // descriptions stay because the preprocessing depends on them.
  header.do_quantization = false;
  header.quantization = nullptr;
  header.outputs.clear();
  onnx::ModelProto pass;
  pass.set_ir_version(8);
  pass.add_opset_import()->set_version(13);
  onnx::GraphProto* g = pass.mutable_graph();
  g->set_name("inputs");
  for (const model_file::TensorDesc& desc : model.inputs) {
    model_file::TensorDesc out = desc;
    // Names in an ONNX graph must be unique, so the output cannot reuse the input's name: "x" is
    // passed through Identity to "x_seen".
    out.name = desc.name + "_seen";
    header.outputs.push_back(out);
    onnx::ValueInfoProto* in = g->add_input();
    in->set_name(desc.name);
    auto* type = in->mutable_type()->mutable_tensor_type();
    type->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : desc.shape) type->mutable_shape()->add_dim()->set_dim_value(d);
    onnx::ValueInfoProto* o = g->add_output();
    *o = *in;
    // Copying the input's description also copied its name, so the output's name has to be set
    // afterwards.
    o->set_name(out.name);
    onnx::NodeProto* node = g->add_node();
    node->set_op_type("Identity");
    node->add_input(desc.name);
    node->add_output(out.name);
  }
  const model_file::MemorySource source(
      std::move(header),
      {{model_file::kModelSection, pass.SerializeAsString()}});
  return open(source, {})->run(inputs);
}

}  // namespace

std::vector<std::vector<int64_t>> torch_input_sizes(const fs::path& path,
                                                    const Value& list) {
  const std::string need =
      "'" + path.string() +
      "': a TorchScript file does not record its input sizes; give "
      "input-size-list (one list of dimensions per input)";
  if (!list.is_list() || list.as_list().empty()) throw Error(need);
  std::vector<std::vector<int64_t>> sizes;
  for (const Value& dims : list.as_list()) {
    if (!dims.is_list()) throw Error(need);
    std::vector<int64_t>& shape = sizes.emplace_back();
    for (const Value& d : dims.as_list()) {
      // The outer form is already known to be right here, so the message can show the offending
      // list: {1, 0} is rejected for its 0.
      if (!d.is_int() || d.as_int() <= 0) {
        throw Error("'" + path.string() + "': input size " + text_form(dims) +
                    " holds a dimension that is not a positive integer");
      }
      shape.push_back(d.as_int());
    }
  }
  return sizes;
}

void import_torch_model(const fs::path& path,
                        const std::vector<std::vector<int64_t>>& sizes,
                        const fs::path& onnx_path) {
  // The import runs before the output file is opened, so a failed import leaves an existing file
  // at onnx_path untouched.
  const std::string onnx = importers::load_and_import_torchscript(path, sizes);
  std::ofstream out(onnx_path, std::ios::binary | std::ios::trunc);
  out.write(onnx.data(), static_cast<std::streamsize>(onnx.size()));
  out.close();
  // Closing flushes the last bytes, so this one test after it covers a failed open, write or
  // flush.
  if (!out) {
    throw Error("cannot write the imported model to '" + onnx_path.string() +
                "'");
  }
}

TorchCheck check_against_torch(const fs::path& path,
                               const model_file::ModelSource& model,
                               const std::vector<NdArray>& inputs,
                               const quant::RuntimeOpener& open) {
  const std::vector<NdArray> engine = open(model, {})->run(inputs);
  const std::vector<NdArray> torch = importers::load_and_run_torchscript(
      path, as_model_sees(model.header(), inputs, open));
  // The loop below indexes both vectors with the same k, so their sizes must agree first.
  if (engine.size() != torch.size()) {
    throw Error("the imported model gives " + std::to_string(engine.size()) +
                " outputs, PyTorch " + std::to_string(torch.size()));
  }
  TorchCheck check{.passed = true};
  const auto& outputs = model.header().outputs;
  for (size_t k = 0; k < engine.size(); ++k) {
    const double d = importers::relative_difference(engine[k], torch[k]);
    // The first output is taken even at difference 0, so that check.output gets a name. After that
    // a larger difference replaces the kept one: 0.001, 0.003, 0.002 ends with 0.003 and the
    // second output.
    if (k == 0 || !(d <= check.difference)) {
      check.difference = d;
      check.output = k < outputs.size() ? outputs[k].name : std::to_string(k);
    }
  }
  check.passed = check.difference <= importers::kImportTolerance;
  return check;
}

}  // namespace zorv::sim
