"""The API modules from Python: convert_model against the zorv_convert
program, gen_cpp against zorv demo."""

import os
import shutil
import unittest

import support

# Runs convert_model with the keyword arguments in argv[1] (a repr) and ends
# as the program would: 0 for None, 1 for -1, the code of SystemExit.
CONVERT = """
import ast, sys
from zorv.api.zorv_convert import convert_model
result = convert_model(**ast.literal_eval(sys.argv[1]))
sys.exit(0 if result is None else 1)
"""


class ConvertModelTest(support.ScratchTest):

    def convert_both(self, argv, kwargs):
        """Runs the program, then convert_model, in the same folder with the
        same output folder; returns both (status, stdout, out folder)."""
        runs = []
        for which in ("program", "python"):
            shutil.rmtree(os.path.join(self.work, "out"), ignore_errors=True)
            if which == "program":
                status, out, err = support.program(
                    support.ZORV_CONVERT, *argv, cwd=self.work)
            else:
                status, out, err = support.program(
                    "/usr/bin/python3", "-c", CONVERT, repr(kwargs),
                    cwd=self.work)
            kept = os.path.join(self.work, which)
            shutil.rmtree(kept, ignore_errors=True)
            if os.path.isdir(os.path.join(self.work, "out")):
                shutil.move(os.path.join(self.work, "out"), kept)
            runs.append((status, out, kept, err))
        return runs

    def test_same_report_status_and_model_file_as_the_program(self):
        config = os.path.join(self.example, "model_config.yml")
        sample = os.path.join(self.example, "sample_0.npy")
        cases = [
            ("a complete conversion", [], {}),
            ("with the accuracy analysis", ["-a", sample],
             {"accuracy_analysis": sample}),
            ("a device step ends with the toolkit's code", ["-e"],
             {"eval_perf_memory": True}),
            ("a missing configuration returns -1", None,
             {"config_path": "none.yml"}),
        ]
        for name, extra, kwargs in cases:
            with self.subTest(name):
                args = {"config_path": config, "target_platform": "qx7200",
                        "out_path": "out"}
                args.update(kwargs)
                argv = ["-i", args["config_path"], "-o", "out", "-t", "qx7200"]
                argv += extra or []
                (want_status, want_out, want_dir, want_err), \
                    (status, out, got_dir, err) = self.convert_both(argv, args)
                self.assertEqual(status, want_status, err)
                self.assertEqual(out, want_out)
                want_files = sorted(os.listdir(want_dir)) \
                    if os.path.isdir(want_dir) else []
                got_files = sorted(os.listdir(got_dir)) \
                    if os.path.isdir(got_dir) else []
                self.assertEqual(got_files, want_files)
                for file in want_files:
                    with open(os.path.join(want_dir, file), "rb") as a, \
                            open(os.path.join(got_dir, file), "rb") as b:
                        self.assertEqual(b.read(), a.read(), file)

    def test_a_bad_configuration_raises_with_the_programs_message(self):
        import zorv
        from zorv.api.zorv_convert import ArgumentTypeError, convert_model
        with open(os.path.join(self.example, "model_config.yml")) as f:
            example = f.read()
        self.assertIn("quant_img_RGB2BGR: false", example)
        cases = [
            ("YAML that does not parse", "models: [unclosed\n", zorv.Error),
            ("no models key", "other: 1\n", zorv.MissingKeyError),
            ("a setting word that is no boolean",
             example.replace("quant_img_RGB2BGR: false",
                             "quant_img_RGB2BGR: perhaps"),
             ArgumentTypeError),
        ]
        for name, text, kind in cases:
            with self.subTest(name):
                config = os.path.join(self.example, "bad.yml")
                with open(config, "w") as f:
                    f.write(text)
                status, _, err = support.program(
                    support.ZORV_CONVERT, "-i", config, "-o", "out", "-t",
                    "qx7200", cwd=self.work)
                self.assertEqual(status, 1)
                prefix = b"zorv_convert: error: "
                self.assertTrue(err.startswith(prefix), err)
                with self.assertRaises(kind) as raised:
                    convert_model(config, "qx7200",
                                  os.path.join(self.work, "out"))
                self.assertEqual(str(raised.exception).encode() + b"\n",
                                 err[len(prefix):])


class DemoForgeTest(support.ScratchTest):
    convert_example = True

    def tree(self, folder):
        """Every file below `folder` with its bytes."""
        files = {}
        for root, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, folder)] = f.read()
        return files

    def test_gen_cpp_writes_the_demo_zorv_demo_writes(self):
        import zorv
        from zorv.api.demo_forge import gen_cpp
        from zorv.api.probe_passes import probe_passes
        self.assertEqual(probe_passes, {})
        status, _, err = support.program(
            support.ZORV, "demo", self.model, "-o",
            os.path.join(self.work, "program"), "--prepare-data")
        self.assertEqual(status, 0, err)
        want = self.tree(os.path.join(self.work, "program", "zorv_deploy_demo"))
        # zorv demo copies the model file in; gen_cpp leaves that to its
        # caller.
        del want["tiny_classifier.zorv"]
        base = zorv.ZORVBase(self.model)
        cfg = {"path": os.path.join(self.work, "python"),
               "prepare_data": True, "zorv_name": "tiny_classifier.zorv"}
        self.assertEqual(gen_cpp(cfg, base), 0)
        got = self.tree(os.path.join(self.work, "python", "zorv_deploy_demo"))
        self.assertEqual(sorted(got), sorted(want))
        self.assertEqual(got, want)
        with self.assertRaises(zorv.TypeError):
            gen_cpp(["not", "a", "mapping"], base)


if __name__ == "__main__":
    unittest.main()
