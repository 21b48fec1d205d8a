/*
 * Runs one model export behind a C entry point: it checks the two option words, builds the graph
 * in memory, writes it and reports through the two string pointers.
 */
#include "quant/export_module.h"

#include <exception>
#include <fstream>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "quant/onnx_export.h"
#include "runtime/model_file.h"

extern "C" int zorv_export_onnx(const char* model, const char* out,
                                const char* format, const char* activations,
                                std::string* summary, std::string* error) {
  using namespace zorv::quant;
  try {
    ExportOptions options;
    const std::string_view f = format;
    const std::string_view a = activations;
    if (f != "qdq" && f != "qoperator") {
      throw zorv::Error("--format '" + std::string(f) +
                        "' is not qdq or qoperator");
    }
    if (a != "u8" && a != "s8") {
      throw zorv::Error("--activations '" + std::string(a) +
                        "' is not u8 or s8");
    }
    options.format = f == "qdq" ? ExportFormat::kQdq : ExportFormat::kQOperator;
    options.activations =
        a == "u8" ? ActivationType::kUInt8 : ActivationType::kInt8;
    const std::unique_ptr<zorv::model_file::ModelFile> source =
        zorv::model_file::ModelFile::open(model);
    // The export is complete in memory before the file is opened with trunc, so a model that fails
    // to export leaves an existing output file as it was.
    const std::string bytes = export_onnx(*source, options);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also catches an error that shows up only
    // then, such as a full disk.
    file.close();
    if (!file) throw zorv::Error(std::string(out) + ": cannot be written");
    const zorv::model_file::Header& h = source->header();
    // The int8 summary needs both the header's flag and the section; with either missing the text
    // is "float graph".
    if (h.do_quantization &&
        source->has_section(zorv::model_file::kQuantizedModelSection)) {
      *summary = std::string("int8 graph, ") +
                 (options.format == ExportFormat::kQdq ? "QDQ" : "QOperator") +
                 " form, " + (a == "u8" ? "uint8" : "int8") + " activations";
    } else {
      *summary = "float graph";
    }
    return 0;
  } catch (const std::exception& e) {
    *error = e.what();
    return 1;
  }
}
