// An outside program that runs a model file with the installed runtime,
// built with pkg-config alone. It runs the model once on zeros and prints
// the version that wrote the file and each output's shape.
// Usage: run_model <model file>.
#include <zorv/common/input_layout.h>
#include <zorv/runtime/model_file.h>
#include <zorv/runtime/runtime.h>

#include <exception>
#include <iostream>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    const auto file = zorv::model_file::ModelFile::open(argv[1]);
    std::vector<zorv::NdArray> inputs;
    for (const zorv::model_file::TensorDesc& desc : file->header().inputs) {
      // In the runtime's convention: 4-D inputs channel-last.
      inputs.emplace_back(desc.dtype,
                          zorv::runtime_shape(desc.shape, desc.layout));
    }
    const auto runtime = zorv::runtime::open_runtime(*file);
    const std::vector<zorv::NdArray> outputs = runtime->run(inputs);
    std::cout << "written by zorv "
              << file->header().versions["zorv"].get<std::string>() << "\n";
    for (const zorv::NdArray& out : outputs) {
      std::cout << "output " << zorv::shape_text(out.shape()) << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "run_model: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
