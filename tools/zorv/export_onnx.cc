// zorv export-onnx: the model's graph as a standard ONNX file.
#include <ostream>

#include "tools/zorv/commands.h"

namespace zorv::tools {

int export_onnx(const ExportOnnxOptions& options, Env& env) {
  // The header is checked first, so that a file that is no model file is
  // refused before the exporter is loaded.
  env.open_model(options.model);
  const std::string summary = env.export_onnx(
      options.model, options.out, options.format, options.activations);
  *env.out << options.out.string() << " written: " << summary << "\n";
  return 0;
}

}  // namespace zorv::tools
