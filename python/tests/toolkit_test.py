"""zorv.ZORV: the toolkit object from Python, calibrating on samples from
a Python iterable."""

import os
import unittest

import numpy

import support
import zorv


class ZorvTest(support.ScratchTest):

    def build(self, name, dataset):
        """Converts the example with `dataset`; returns the model file."""
        z = zorv.ZORV(verbose=False)
        # numpy values are taken as the lists they hold.
        self.assertEqual(z.config(mean_values=numpy.zeros((1, 3)),
                                  std_values=[[255, 255, 255]],
                                  quant_img_RGB2BGR=False,
                                  quantized_dtype="asymmetric_quantized-8"), 0)
        self.assertEqual(z.load_onnx(
            os.path.join(self.example, "tiny_classifier.onnx"),
            inputs=["input"], outputs=["output"],
            input_size_list=[[1, 3, 8, 8]]), 0)
        self.assertEqual(z.build(do_quantization=True, dataset=dataset), 0)
        model = os.path.join(self.work, name + ".zorv")
        self.assertEqual(z.export_zorv(model), 0)
        return z, model

    def test_samples_from_an_iterable_calibrate_as_the_list_file_does(self):
        _, listed = self.build("listed",
                               os.path.join(self.example, "dataset.txt"))
        want = zorv.Runtime(listed).header["quantization"]
        self.assertTrue(want["calibration"])

        def generator():
            for i in (0, 1):
                yield [self.sample(i)]

        cases = [
            ("a generator of lists", generator()),
            ("a list of tuples", [(self.sample(0),), (self.sample(1),)]),
            ("bare arrays for the one input", [self.sample(0), self.sample(1)]),
        ]
        for name, dataset in cases:
            with self.subTest(name):
                _, model = self.build("iterated", dataset)
                got = zorv.Runtime(model).header["quantization"]
                self.assertEqual(got, want)

    def test_inference_runs_the_model_file_written(self):
        z, model = self.build("inferred", os.path.join(self.example,
                                                       "dataset.txt"))
        with self.assertRaisesRegex(zorv.Error, "init_runtime"):
            z.inference(inputs=[self.sample(0)])
        self.assertEqual(z.init_runtime(), 0)
        got = z.inference(inputs=[self.sample(0)])
        want = zorv.Runtime(model).run([self.sample(0)])
        numpy.testing.assert_array_equal(got[0], want[0])
        # No device can be reached: a code, not an exception.
        self.assertNotEqual(z.init_runtime("qx7200"), 0)

    def test_bad_datasets_raise_naming_the_sample(self):
        z = zorv.ZORV()
        z.load_onnx(os.path.join(self.example, "tiny_classifier.onnx"))

        def failing():
            yield [self.sample(0)]
            raise KeyError("from the iterable")

        cases = [
            ("an empty iterable", [], zorv.ValueError, "gave no sample"),
            ("a sample that is no array", [[object()]], zorv.TypeError,
             r"dataset sample 0\[0\]"),
            ("an empty sample", [[]], zorv.Error, "dataset sample 0: holds no"),
            ("the iterable's own error", failing(), KeyError, "from the"),
        ]
        for name, dataset, kind, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(kind, message):
                    z.build(do_quantization=True, dataset=dataset)


if __name__ == "__main__":
    unittest.main()
