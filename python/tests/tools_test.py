"""zorv.eval, zorv.quantize and zorv.export_onnx against the zorv program."""

import json
import os
import unittest

import support
import zorv


class ToolsTest(support.ScratchTest):
    convert_example = True

    def path(self, name):
        return os.path.join(self.work, name)

    def test_eval_returns_the_programs_figures(self):
        dataset = os.path.join(self.example, "dataset.txt")
        cases = [
            ("no gate", {}, []),
            ("a gate no output reaches", {"min_cosine": 0.9999999},
             ["--min-cosine", "0.9999999"]),
        ]
        for name, kwargs, options in cases:
            with self.subTest(name):
                if os.path.exists(self.path("eval.json")):
                    os.remove(self.path("eval.json"))
                status, _, err = support.program(
                    support.ZORV, "eval", self.model, "--dataset", dataset,
                    "--json", self.path("eval.json"), *options)
                with open(self.path("eval.json")) as f:
                    want = json.load(f)
                got = zorv.eval(self.model, dataset, **kwargs)
                self.assertEqual(got.pop("passed"), status == 0, err)
                self.assertEqual(want.pop("passed", status == 0), status == 0)
                self.assertEqual(got, want)

    def test_quantize_and_export_write_what_the_program_writes(self):
        dataset = os.path.join(self.example, "dataset.txt")
        status, _, err = support.program(
            support.ZORV, "quantize", self.model, "--dataset", dataset,
            "-o", self.path("program.zorv"), "--min-cosine", "0.9")
        self.assertEqual(status, 0, err)
        figures = zorv.quantize(self.model, dataset, self.path("python.zorv"),
                                min_cosine=0.9)
        self.assertEqual(figures["output"], self.path("python.zorv"))
        self.assertGreaterEqual(figures["cosine_after"], 0.9)
        self.assertLessEqual(figures["int8_macs"], figures["total_macs"])
        for fmt in ("qdq", "qoperator"):
            with self.subTest(fmt):
                status, _, err = support.program(
                    support.ZORV, "export-onnx", self.path("program.zorv"),
                    "-o", self.path("program.onnx"), "--format", fmt)
                self.assertEqual(status, 0, err)
                zorv.export_onnx(self.path("python.zorv"),
                                 self.path("python.onnx"), format=fmt)
                with open(self.path("program.onnx"), "rb") as a, \
                        open(self.path("python.onnx"), "rb") as b:
                    self.assertEqual(b.read(), a.read())

    def test_bad_options_raise_with_the_message(self):
        with self.assertRaisesRegex(zorv.Error, "'nope' is not qdq"):
            zorv.export_onnx(self.model, self.path("x.onnx"), format="nope")
        with self.assertRaisesRegex(zorv.Error, "no such dataset list"):
            zorv.eval(self.model, self.path("missing.txt"))


if __name__ == "__main__":
    unittest.main()
