// zorv strip: the lean deployment form of a model file.
#include <filesystem>
#include <memory>
#include <ostream>

#include "common/byte_size.h"
#include "runtime/model_strip.h"
#include "tools/zorv/commands.h"

namespace zorv::tools {

int strip(const StripOptions& options, Env& env) {
  const std::unique_ptr<model_file::ModelSource> model =
      env.open_model(options.model);
  // The write comes first because the size printed below is read back from the finished file at
  // options.out. The returned sections are what was left out, and their sizes come from the
  // descriptions in the list.
  const std::vector<model_file::Section> dropped =
      model_file::write_stripped_model_file(*model, options.out);
  *env.out << "wrote " << options.out.string() << ", "
           << byte_size_text(std::filesystem::file_size(options.out));
  if (dropped.empty()) {
    *env.out << ": the model has no int8 graph and needs all it holds\n";
    return 0;
  }
  *env.out << ": the int8 graph alone; left out:";
  // Two dropped sections print as "left out: a <size>, b <size>", the first after a space and
  // later ones after a comma.
  for (size_t k = 0; k < dropped.size(); ++k) {
    *env.out << (k == 0 ? " " : ", ") << dropped[k].name << " "
             << byte_size_text(dropped[k].size);
  }
  *env.out << "\n";
  return 0;
}

}  // namespace zorv::tools
