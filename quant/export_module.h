// The entry of libzorv_onnx_export.so, which `zorv export-onnx` opens on
// first use: it links the ONNX libraries, which the program itself does not
// load, so that its other sub-commands start fast.
#ifndef ZORV_QUANT_EXPORT_MODULE_H_
#define ZORV_QUANT_EXPORT_MODULE_H_

#include <string>

// Writes the ONNX export of the model file `model` to `out` (see
// onnx_export.h); `format` is "qdq" or "qoperator", `activations` "u8" or
// "s8". Returns 0 with a one-line description of what was written in
// *summary, or 1 with the reason in *error.
extern "C" int zorv_export_onnx(const char* model, const char* out,
                                const char* format, const char* activations,
                                std::string* summary, std::string* error);

#endif  // ZORV_QUANT_EXPORT_MODULE_H_
