"""zorv.Runtime against the zorv program's run."""

import os
import threading
import unittest

import numpy

import support
import zorv


class RuntimeTest(support.ScratchTest):
    convert_example = True

    def program_run(self, sample, *options):
        out = os.path.join(self.work, "run_out")
        status, _, err = support.program(
            support.ZORV, "run", self.model,
            os.path.join(self.example, "sample_%d.npy" % sample), "-o", out,
            *options)
        self.assertEqual(status, 0, err)
        return numpy.load(os.path.join(out, "output.npy"))

    def test_run_equals_zorv_run(self):
        cases = [
            ("int8 graph", {}, []),
            ("float graph", {"quantized": False}, ["--float"]),
            ("one thread", {"threads": 1}, ["--threads", "1"]),
        ]
        for name, kwargs, options in cases:
            for sample in (0, 1):
                with self.subTest(name, sample=sample):
                    want = self.program_run(sample, *options)
                    runtime = zorv.Runtime(self.model, **kwargs)
                    got = runtime.run([self.sample(sample)])
                    self.assertEqual(len(got), 1)
                    self.assertEqual(got[0].dtype, want.dtype)
                    numpy.testing.assert_array_equal(got[0], want)

    def test_describes_its_tensors_and_hands_outputs_over_without_a_copy(self):
        runtime = zorv.Runtime(self.model)
        self.assertTrue(runtime.quantized)
        self.assertEqual(
            [(t["name"], t["dtype"], t["shape"], t["layout"])
             for t in runtime.inputs],
            [("input", numpy.dtype("float32"), (1, 3, 8, 8), "NCHW")])
        self.assertEqual([t["name"] for t in runtime.outputs], ["output"])
        output = runtime.run([self.sample(0)])[0]
        self.assertFalse(output.flags.owndata)
        self.assertIsNotNone(output.base)
        # Strided and non-native inputs are taken as their values.
        image = self.sample(0)
        swapped = image.astype(image.dtype.newbyteorder())
        strided = numpy.ascontiguousarray(image[:, ::-1])[:, ::-1]
        for variant in (swapped, strided):
            numpy.testing.assert_array_equal(runtime.run([variant])[0], output)

    def test_bad_inputs_raise_with_the_message(self):
        runtime = zorv.Runtime(self.model)
        with self.assertRaises(zorv.Error) as raised:
            runtime.run([self.sample(0), self.sample(1)])
        self.assertIn("input", str(raised.exception))
        with self.assertRaisesRegex(zorv.TypeError, r"inputs\[0\].*'<U1'"):
            runtime.run([numpy.array(["a"])])
        with self.assertRaisesRegex(zorv.TypeError, "list of arrays"):
            runtime.run(self.sample(0))
        with self.assertRaisesRegex(FileNotFoundError, "missing.zorv"):
            zorv.Runtime(os.path.join(self.work, "missing.zorv"))

    def test_two_threads_run_at_once(self):
        runtime = zorv.Runtime(self.model)
        samples = [self.sample(0), self.sample(1)]
        want = [runtime.run([s])[0] for s in samples]
        failures = []
        start = threading.Barrier(2)

        def work(index):
            start.wait()
            for _ in range(20):
                got = runtime.run([samples[index]])[0]
                if not numpy.array_equal(got, want[index]):
                    failures.append(index)

        threads = [threading.Thread(target=work, args=(i,)) for i in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
