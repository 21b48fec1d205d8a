// zorv inspect: the model file's header, as text or JSON.
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/byte_size.h"
#include "tools/zorv/commands.h"
#include "tools/zorv/model_text.h"

namespace zorv::tools {

namespace {

using nlohmann::ordered_json;

// A JSON value as text: strings without quotes, null as "none".
std::string plain(const nlohmann::json& value) {
  if (value.is_null()) return "none";
  // dump() would put quotes around a string and escape it, so strings are taken as they are.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

bool has_any(const nlohmann::json& object, const char* a, const char* b) {
  return object.contains(a) || object.contains(b);
}

// Every object under `node` that carries a scale or a zero point, one line
// each, named by the tensor name it holds or else by its path of keys.
void quantization_lines(const nlohmann::json& node, const std::string& path,
                        std::ostream& out) {
  if (node.is_object()) {
    // An object with one of the four keys ends the descent: it gives its line and its children are
    // not visited.
    if (has_any(node, "scale", "scales") ||
        has_any(node, "zero_point", "zero_points")) {
      // A "name" that is not a string is passed over in favour of the path, and the root, whose
      // path is empty, is called "model".
      const auto name = node.find("name");
      out << "  "
          << (name != node.end() && name->is_string()
                  ? name->get<std::string>()
                  : path.empty() ? "model" : path)
          << ":";
      // The fixed key order keeps the lines alike whatever the order in the file.
      for (const char* key : {"scale", "scales", "zero_point", "zero_points"}) {
        if (node.contains(key)) out << " " << key << " " << node[key].dump();
      }
      out << "\n";
      return;
    }
    for (const auto& [key, value] : node.items()) {
      // Keys are joined by dots and array positions put in brackets: {"nodes": [{"scale": 0.5,
      // "zero_point": 3}]} prints "nodes[0]: scale 0.5 zero_point 3". Plain values that are
      // reached on the way print nothing.
      quantization_lines(value, path.empty() ? key : path + "." + key, out);
    }
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      quantization_lines(node[i], path + "[" + std::to_string(i) + "]", out);
    }
  }
}

// `pre` is null for outputs and for an input without preprocessing; the line then ends after the
// layout.
void print_tensor(const model_file::TensorDesc& tensor,
                  const model_file::Preprocess* pre, std::ostream& out) {
  out << "  " << tensor.name << ": " << dtype_name(tensor.dtype) << " "
      << shape_text(tensor.shape) << " " << tensor.layout;
  if (pre != nullptr) {
    out << ", mean " << nlohmann::json(pre->mean).dump() << ", std "
        << nlohmann::json(pre->std).dump() << ", RGB to BGR "
        << (pre->reverse_channel ? "yes" : "no");
  }
  out << "\n";
}

void print_text(const std::filesystem::path& model,
                const model_file::Header& h, std::ostream& out) {
  out << "model file: " << model.string() << "\n"
      << "framework: " << h.framework << "\n"
      << "target: " << plain(h.target) << "\n"
      << "quantized: " << (h.do_quantization ? "yes" : "no") << "\n"
      << "dataset: " << plain(h.dataset) << "\n"
      << "settings:\n";
  // Settings of another type leave just the heading.
  if (h.settings.is_object()) {
    for (const auto& [key, value] : h.settings.items()) {
      out << "  " << key << ": " << plain(value) << "\n";
    }
  }
  out << "inputs:\n";
  for (size_t i = 0; i < h.inputs.size(); ++i) {
    // Preprocessing belongs to inputs by position, and the list may be shorter than the inputs,
    // hence the bound before the address is taken.
    print_tensor(h.inputs[i], i < h.preprocess.size() ? &h.preprocess[i] : nullptr,
                 out);
  }
  out << "outputs:\n";
  for (const model_file::TensorDesc& tensor : h.outputs) {
    print_tensor(tensor, nullptr, out);
  }
  out << "sections:\n";
  for (const model_file::Section& section : h.sections) {
    out << "  " << section.name << ": " << byte_size_text(section.size)
        << "\n";
  }
  if (h.do_quantization && !h.quantization.is_null()) {
    // nlohmann's value() throws on anything but an object, so a quantisation entry that is not
    // null has to be one. A missing "float_nodes" becomes an empty array and prints no line.
    const nlohmann::json float_nodes =
        h.quantization.value("float_nodes", nlohmann::json::array());
    if (float_nodes.is_array() && !float_nodes.empty()) {
      out << "kept float:";
      for (const nlohmann::json& n : float_nodes) out << " " << plain(n);
      out << "\n";
    }
    out << "quantization:\n";
    quantization_lines(h.quantization, "", out);
  }
}

}  // namespace

int inspect(const InspectOptions& options, Env& env) {
  // The header is a reference into the source, so the source is held until the printing is done.
  const std::unique_ptr<model_file::ModelSource> source =
      env.open_model(options.model);
  const model_file::Header& header = source->header();
  if (options.json) {
    *env.out << model_json(options.model, header).dump(2) << "\n";
  } else {
    print_text(options.model, header, *env.out);
  }
  return 0;
}

}  // namespace zorv::tools
