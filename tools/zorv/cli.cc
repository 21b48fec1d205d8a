/*
 * Turns an argument list into one call of a command function and an exit status. zorv_main
 * registers each sub-command with an options struct that the parser fills in place, then passes
 * the struct of the chosen sub-command to its function. Work happens in two guarded stages:
 * parsing, whose failures are usage errors with status 2, and running, whose exceptions become
 * status 1. The small helpers above it keep shared options and their checks alike across
 * sub-commands, and squeeze error texts onto one line.
 */
#include "tools/zorv/cli.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/zorv/commands.h"

namespace zorv::tools {

namespace {

// The values of a quantisation setting, as an option accepts them.
std::vector<std::string> values_of(const quant::ImplementedSetting& setting) {
  return {setting.values.begin(), setting.values.end()};
}

// `text` on one line: line breaks become "; ".
std::string one_line(std::string text) {
  // Trailing breaks go first, so the result does not end in a stray "; ": "a\r\nb\n" becomes "a;
  // b".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      line += "; ";
    } else if (c != '\r') {
      line += c;
    }
  }
  return line;
}

// Accepts numbers of at least `low`, naming the value it refuses.
CLI::Validator at_least(double low) {
  // The returned message is what CLI11 reports as the reason for refusal. The bound is captured by
  // value, because the validator is used during parsing, long after this function has returned.
  return CLI::Validator(
      [low](std::string& text) -> std::string {
        double value = 0;
        // Written as a negated comparison so that NaN is refused too, since every comparison with
        // NaN is false. The text is read as a double whatever type the option stores; converting
        // it to that type is a separate step.
        if (!CLI::detail::lexical_cast(text, value) || !(value >= low)) {
          char bound[32];
          std::snprintf(bound, sizeof bound, "%g", low);
          return "'" + text + "' is not a number of at least " + bound;
        }
        return "";
      },
      "");
}

// Binds the options to the caller's struct by reference, so the struct must live until parsing is
// over. capture_default_str copies the current value into the help text, so defaults have to be in
// place before this call.
void add_tolerances(CLI::App& sub, check::Tolerance& tolerance) {
  sub.add_option("--rtol", tolerance.rtol, "relative tolerance of allclose")
      ->check(at_least(0))
      ->capture_default_str();
  sub.add_option("--atol", tolerance.atol, "absolute tolerance of allclose")
      ->check(at_least(0))
      ->capture_default_str();
}

// Has no default to show: the optional stays empty unless the user gives the option, which lets a
// command tell "not asked" from any real threshold. Values outside -1 to 1 cannot be cosines and
// are refused.
void add_min_cosine(CLI::App& sub, std::optional<double>& min_cosine,
                    const std::string& help) {
  sub.add_option("--min-cosine", min_cosine, help)
      ->check(CLI::Range(-1.0, 1.0));
}

// Accepts 0, which leaves the number of threads to the runtime.
void add_threads(CLI::App& sub, int& threads) {
  sub.add_option("--threads", threads, "CPU threads (0: the runtime's default)")
      ->check(at_least(0))
      ->capture_default_str();
}

}  // namespace

// The options structs are locals declared ahead of the parse, because the parser keeps references
// to their fields and writes to them while parsing. Registering options has no other effect;
// nothing is opened or run until the dispatch at the end.
int zorv_main(int argc, const char* const* argv, Env& env) {
  CLI::App app{
      "zorv: look inside, run, compare, time and make deployment demos of "
      ".zorv model files",
      "zorv"};
  app.set_version_flag("--version", std::string("zorv ") + kZorvVersion);
  // Demands exactly one sub-command. The dispatch below relies on it: once parsing succeeds, one
  // of the parsed() tests holds or the command is demo.
  app.require_subcommand(1);

  InspectOptions inspect_options;
  CLI::App* inspect_cmd =
      app.add_subcommand("inspect", "print the model file's header");
  inspect_cmd->add_option("MODEL", inspect_options.model, "model file (.zorv)")
      ->required();
  inspect_cmd->add_flag("--json", inspect_options.json,
                        "print the header as one JSON object");

  RunOptions run_options;
  CLI::App* run_cmd = app.add_subcommand(
      "run",
      "run one set of inputs and write each output to <DIR>/<output>.npy");
  run_cmd->add_option("MODEL", run_options.model, "model file (.zorv)")
      ->required();
  // The handle is kept so that --list can be declared incompatible with positional inputs.
  CLI::Option* run_inputs = run_cmd->add_option(
      "INPUT", run_options.inputs,
      "one file per model input, in input order: .npy (in the model's own "
      "layout, as `zorv inspect` shows it) or an image (decoded to RGB, "
      "resized to the input)");
  // excludes() refuses both forms together but not the absence of both; that case is checked by
  // hand after the parse.
  run_cmd
      ->add_option("--list", run_options.list,
                   "dataset list: run every sample (its input files "
                   "separated by spaces), sample k into <DIR>/<k>")
      ->excludes(run_inputs);
  run_cmd->add_option("-o,--output", run_options.out_dir,
                      "folder for the output .npy files")
      ->required();
  run_cmd->add_option("--compare", run_options.compare_dir,
                      "folder of reference <output>.npy files to compare with");
  run_cmd->add_option("--json", run_options.json_file,
                      "write a JSON report of the run to this file");
  add_tolerances(*run_cmd, run_options.tolerance);
  // Writes into the same tolerance struct as --rtol and --atol; when set, it replaces the allclose
  // judgement.
  add_min_cosine(*run_cmd, run_options.tolerance.min_cosine,
                 "judge each output by its cosine with the reference instead "
                 "of allclose: it passes when the cosine is at least this");
  add_threads(*run_cmd, run_options.threads);
  run_cmd->add_flag("--float", run_options.float_model,
                    "run the float graph of a quantised model");
  run_cmd->add_flag("--raw", run_options.raw,
                    "inputs are preprocessed already: skip the model's "
                    "mean/std and channel order");
  run_cmd->add_flag("--header", run_options.header,
                    "include the model's whole header in the --json report");

  EvalOptions eval_options;
  // Held as plain text apart from eval_options, because the word "float" selects the model's own
  // float graph and any other value is a folder. The dispatch makes the distinction, so a folder
  // that is really called float must be written as ./float.
  std::string eval_reference = "float";
  CLI::App* eval_cmd = app.add_subcommand(
      "eval",
      "run every sample of a dataset list and report each output's accuracy "
      "against a reference");
  eval_cmd->add_option("MODEL", eval_options.model, "model file (.zorv)")
      ->required();
  eval_cmd
      ->add_option("--dataset", eval_options.dataset,
                   "dataset list: one sample per line, its input files "
                   "(as for run) separated by spaces, relative to the list")
      ->required();
  eval_cmd
      ->add_option("--reference", eval_reference,
                   "'float': the float graph of the quantised model; or a "
                   "folder of reference outputs <DIR>/<sample>/<output>.npy, "
                   "samples counted from 0 in list order, blank lines not "
                   "counted (a folder named float: ./float)")
      ->capture_default_str();
  eval_cmd->add_option("--json", eval_options.json_file,
                       "write the figures as JSON to this file");
  add_min_cosine(*eval_cmd, eval_options.min_cosine,
                 "fail (status 1) when some output's mean cosine is below "
                 "this");
  add_threads(*eval_cmd, eval_options.threads);

  QuantizeOptions quantize_options;
  CLI::App* quantize_cmd = app.add_subcommand(
      "quantize",
      "quantise the model's float graph, keeping float the fewest layers "
      "that reach --min-cosine, and write the quantised model file");
  quantize_cmd->add_option("MODEL", quantize_options.model, "model file (.zorv)")
      ->required();
  quantize_cmd
      ->add_option("--dataset", quantize_options.dataset,
                   "calibration list: one sample per line, its input files "
                   "separated by spaces, relative to the list")
      ->required();
  quantize_cmd->add_option(
      "--eval", quantize_options.eval,
      "list of the samples on which the outputs are judged (default: the "
      "dataset's first 32 samples)");
  quantize_cmd->add_option("-o,--output", quantize_options.out,
                           "the quantised model file to write")
      ->required();
  // Registered directly, not through add_min_cosine, and unlike that option it has a default,
  // which the help shows.
  quantize_cmd
      ->add_option("--min-cosine", quantize_options.min_cosine,
                   "the mean cosine with the float model's outputs that "
                   "every output must reach")
      ->check(CLI::Range(-1.0, 1.0))
      ->capture_default_str();
  quantize_cmd->add_option(
      "--keep-float", quantize_options.keep_float,
      "nodes, or the tensors they compute, to keep float whatever they cost");
  // The help text and the accepted values both come from quant::kQuantizedAlgorithm, so a change
  // to that setting reaches the command line without an edit here.
  quantize_cmd
      ->add_option("--algorithm", quantize_options.algorithm,
                   "range choice: " + quant::implemented_text(quant::kQuantizedAlgorithm))
      ->check(CLI::IsMember(values_of(quant::kQuantizedAlgorithm)))
      ->capture_default_str();
  quantize_cmd
      ->add_option("--method", quantize_options.method,
                   "weight scales per output channel or per layer")
      ->check(CLI::IsMember(values_of(quant::kQuantizedMethod)))
      ->capture_default_str();
  quantize_cmd
      ->add_option("--weight-range", quantize_options.weight_range,
                   "largest weight magnitude: 127, or 64 so that processors "
                   "without VNNI run every convolution on their fast int8 "
                   "kernels")
      ->check(CLI::IsMember({127, 64}))
      ->capture_default_str();
  add_threads(*quantize_cmd, quantize_options.threads);
  quantize_cmd->add_flag("--progress", quantize_options.progress,
                         "print calibration progress to standard error");

  BenchOptions bench_options;
  CLI::App* bench_cmd = app.add_subcommand(
      "bench", "time the model: latency percentiles and throughput");
  bench_cmd->add_option("MODEL", bench_options.model, "model file (.zorv)")
      ->required();
  // An empty list is what makes bench draw random inputs. The ranges in this help text are fixed
  // in random_input, so the two must be changed together.
  bench_cmd->add_option(
      "INPUT", bench_options.inputs,
      "input files as for run; without them, random inputs: 0..255 for "
      "inputs the model normalises itself, 0..1 for other float inputs, "
      "the type's range for 8-bit inputs");
  // Zero is allowed here and simply skips the warm-up.
  bench_cmd->add_option("--warmup", bench_options.warmup, "untimed runs first")
      ->check(at_least(0))
      ->capture_default_str();
  // At least one timed run is required, because latency_stats throws when it has no latencies to
  // summarise.
  bench_cmd->add_option("--iterations", bench_options.iterations, "timed runs")
      ->check(at_least(1))
      ->capture_default_str();
  add_threads(*bench_cmd, bench_options.threads);
  bench_cmd->add_option("--seed", bench_options.seed, "seed of the random inputs")
      ->capture_default_str();
  bench_cmd->add_option("--json", bench_options.json_file,
                        "write the figures and every latency as JSON to this "
                        "file");
  bench_cmd->add_flag("--float", bench_options.float_model,
                      "also time the float graph of a quantised model and "
                      "print the ratio");

  DemoOptions demo_options;
  CLI::App* demo_cmd = app.add_subcommand(
      "demo", "write the C++ deployment demo <DIR>/zorv_deploy_demo");
  demo_cmd->add_option("MODEL", demo_options.model, "model file (.zorv)")
      ->required();
  demo_cmd->add_option("-o,--output", demo_options.out_dir,
                       "folder in which zorv_deploy_demo is written")
      ->required();
  demo_cmd->add_flag("--prepare-data", demo_options.prepare_data,
                     "add the first dataset sample and its golden outputs");

  StripOptions strip_options;
  CLI::App* strip_cmd = app.add_subcommand(
      "strip",
      "write a lean model file for deployment: a quantised model's int8 "
      "graph without its float model");
  strip_cmd->add_option("MODEL", strip_options.model, "model file (.zorv)")
      ->required();
  strip_cmd->add_option("-o,--output", strip_options.out,
                        "the lean model file to write")
      ->required();

  ExportOnnxOptions export_options;
  CLI::App* export_cmd = app.add_subcommand(
      "export-onnx",
      "write the model's graph as a standard ONNX model: the int8 graph of a "
      "quantised model, the float graph of another");
  export_cmd->add_option("MODEL", export_options.model, "model file (.zorv)")
      ->required();
  export_cmd->add_option("-o,--output", export_options.out, "ONNX file to write")
      ->required();
  // The two names are checked here, so a misspelt format is a usage error with status 2 and never
  // reaches export_onnx. The activations below are treated the same way.
  export_cmd
      ->add_option("--format", export_options.format,
                   "qdq: QuantizeLinear and DequantizeLinear around float "
                   "operators, default domain only; qoperator: QLinear "
                   "operators")
      ->check(CLI::IsMember({"qdq", "qoperator"}))
      ->capture_default_str();
  export_cmd
      ->add_option("--activations", export_options.activations,
                   "element type of the 8-bit activations: u8 or s8 (the "
                   "same integers less 128)")
      ->check(CLI::IsMember({"u8", "s8"}))
      ->capture_default_str();

  try {
    app.parse(argc, argv);
    // Thrown inside the try block, so a run without inputs is reported exactly like an error found
    // by the parser itself.
    if (run_cmd->parsed() && run_options.inputs.empty() && !run_options.list) {
      throw CLI::RequiredError("INPUT or --list");
    }
  } catch (const CLI::ParseError& e) {
    // CLI11 also signals help and version requests by exceptions, with exit code 0. app.exit
    // prints their text to env.out and returns 0.
    if (e.get_exit_code() == 0) return app.exit(e, *env.out, *env.err);
    // Holds the sub-commands recognised before the error. For "zorv bench --iterations 0" the hint
    // is "zorv bench --help"; when none was recognised it is "zorv --help".
    const std::vector<CLI::App*> parsed = app.get_subcommands();
    const std::string help =
        parsed.empty() ? "zorv --help" : "zorv " + parsed[0]->get_name() + " --help";
    *env.err << "zorv: usage: " << one_line(e.what()) << " (see " << help
             << ")\n";
    return 2;
  }

  // A separate try block, so that a failure while a command runs gives status 1 and not the usage
  // status 2. A command's own return value passes through unchanged.
  try {
    if (inspect_cmd->parsed()) return inspect(inspect_options, env);
    if (run_cmd->parsed()) return run(run_options, env);
    if (bench_cmd->parsed()) return bench(bench_options, env);
    if (quantize_cmd->parsed()) return quantize(quantize_options, env);
    if (export_cmd->parsed()) return export_onnx(export_options, env);
    if (strip_cmd->parsed()) return strip(strip_options, env);
    if (eval_cmd->parsed()) {
      // reference_dir is set only for a folder; left unset, it stands for the float graph.
      if (eval_reference != "float") {
        eval_options.reference_dir = eval_reference;
      }
      return eval(eval_options, env);
    }
    // Reached only for demo, the one sub-command without a test above. A new sub-command needs its
    // own branch before this line, or it would run demo with empty options.
    return demo(demo_options, env);
  } catch (const std::exception& e) {
    *env.err << "zorv: error: " << one_line(e.what()) << "\n";
    return 1;
  }
}

}  // namespace zorv::tools
