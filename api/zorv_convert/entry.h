// The converter's program entry: declares the seven command-line options,
// parses the command line and runs one conversion with the values found.
#ifndef ZORV_API_ZORV_CONVERT_ENTRY_H_
#define ZORV_API_ZORV_CONVERT_ENTRY_H_

#include "api/zorv_convert/argument_parser.h"
#include "api/zorv_convert/context.h"
#include "api/zorv_convert/convert_model.h"
#include "common/value.h"

namespace zorv::api::zorv_convert {

// Declares the converter's seven options on `parser`, in help-text order:
// -i, -o, -t (required text), -e (boolean), -a (text), -v (boolean) and
// -d (text or flag).
void declare_zorv_convert_options(ArgumentParser& parser);

// The convert_model arguments for a parse result keyed by long name. An
// option that is absent gives std::nullopt or a null Value, never the
// default shown in the help text; model_name, set_input_size_list_str and
// set_configs stay null.
ConvertModelArgs convert_model_args(const ConfigMap& parsed);

// Parses argv (argv[0] is the program) with the converter's options, calls
// convert_model once with the values found and returns the program's exit
// status: 1 when convert_model reported a failure (-1), 0 otherwise. Help requests and command-line errors end the
// program through ctx.exit before convert_model is called (status 0 and 1).
// Errors thrown by convert_model reach the caller.
int run_zorv_convert(int argc, const char* const* argv,
                     const Context& ctx = {});

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_ENTRY_H_
