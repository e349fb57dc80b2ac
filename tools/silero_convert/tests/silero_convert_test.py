#!/usr/bin/python3
"""The converter run as the build runs it, on the pinned package's ONNX file and on files it must
refuse: each refusal exits 1 with its reason and leaves an existing output as it was.

Usage: silero_convert_test.py PATH/TO/silero_vad_v5.onnx
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import numpy_helper  # noqa: E402

CONVERTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "silero_convert.py")
SOURCE = None  # set from the command line


def run_converter(source, target):
    return subprocess.run([sys.executable, "-B", CONVERTER, source, target], capture_output=True, text=True, timeout=120)


def walk(graph):
    for node in graph.node:
        yield node
        for a in node.attribute:
            if a.type == onnx.AttributeProto.GRAPH:
                yield from walk(a.g)


def sixteen_khz_nodes(model):
    for node in model.graph.node:
        if node.op_type == "If":
            for a in node.attribute:
                if a.name == "then_branch":
                    return list(walk(a.g))
    raise AssertionError("the fixture has no 16 kHz branch")


def weight_node(nodes, name):
    for node in nodes:
        if node.op_type == "Constant" and node.attribute[0].t.name == name:
            return node
    raise AssertionError(f"the fixture has no {name}")


def read_records(data):
    """The header's integers and the tensor records of a converted file."""
    magic, type_len = struct.unpack_from("<Ii", data, 0)
    at = 8 + type_len
    header = struct.unpack_from("<22i", data, at)
    at += 22 * 4
    records = {}
    while at < len(data):
        n_dims, name_len, ttype = struct.unpack_from("<3i", data, at)
        at += 12
        dims = list(struct.unpack_from(f"<{n_dims}i", data, at))
        at += 4 * n_dims
        name = data[at : at + name_len].decode("ascii")
        at += name_len
        count = int(np.prod(dims)) if dims else 1
        dtype = "<f2" if ttype == 1 else "<f4"
        values = np.frombuffer(data, dtype=dtype, count=count, offset=at)
        at += values.nbytes
        records[name] = (ttype, dims, values.astype(np.float32))
    return magic, data[8 : 8 + type_len], header, records


# A change to the real graph, and the reason the converter must give for it.
def rename_basis(nodes):
    weight_node(nodes, "stft.forward_basis_buffer").attribute[0].t.name = "stft.basis"


def reshape_encoder(nodes):
    node = weight_node(nodes, "encoder.0.reparam_conv.weight")
    node.attribute[0].t.CopyFrom(numpy_helper.from_array(np.zeros((128, 129, 5), np.float32), node.attribute[0].t.name))


def poison_bias(nodes):
    node = weight_node(nodes, "decoder.rnn.bias_hh")
    values = numpy_helper.to_array(node.attribute[0].t).copy()
    values[7] = np.nan
    node.attribute[0].t.CopyFrom(numpy_helper.from_array(values, node.attribute[0].t.name))


def unstride_encoder(nodes):
    weight = weight_node(nodes, "encoder.1.reparam_conv.weight").output[0]
    for node in nodes:
        if node.op_type == "Conv" and weight in node.input:
            for a in node.attribute:
                if a.name == "strides":
                    a.ints[:] = [1]


def swap_gates(nodes):
    slices = {n.output[0] for n in nodes if n.op_type == "Slice" and "decoder.rnn.weight_ih" in n.input[0]}
    for node in nodes:
        if node.op_type == "Concat" and any(name in slices for name in node.input):
            node.input[1], node.input[2] = node.input[2], node.input[1]


def pad_both_sides(nodes):
    for node in nodes:
        if node.op_type == "Constant" and node.output[0].endswith("/stft/padding/Constant_1_output_0"):
            node.attribute[0].t.CopyFrom(numpy_helper.from_array(np.array([64, 64], np.int64)))


def drop_output_sigmoid(nodes):
    for node in nodes:
        if node.op_type == "Sigmoid":
            node.op_type = "Tanh"


MUTATIONS = [
    ("renamed tensor", rename_basis, "tensor stft.forward_basis_buffer is missing"),
    ("wrong shape", reshape_encoder, "tensor encoder.0.reparam_conv.weight has shape [128, 129, 5], expected [128, 129, 3]"),
    ("not finite", poison_bias, "tensor decoder.rnn.bias_hh holds a value that is not finite"),
    ("conv stride", unstride_encoder, "encoder layer 1 is not a 3-wide convolution with stride 2 and padding 1"),
    ("gate order", swap_gates, "decoder.rnn.weight_ih is not stored in input, forget, cell, output gate order"),
    ("STFT padding", pad_both_sides, "the STFT input is not padded by 64 samples after the chunk"),
    ("output layer", drop_output_sigmoid, "the output layer is not followed by a sigmoid"),
]


class SileroConvert(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.target = os.path.join(self.dir, "out", "ggml-silero-v5.1.2.bin")

    def tearDown(self):
        self.folder.cleanup()

    def test_real_file_maps_every_tensor_by_name(self):
        result = run_converter(SOURCE, self.target)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.target, "rb") as handle:
            magic, kind, header, records = read_records(handle.read())
        self.assertEqual(magic, 0x67676D6C)
        self.assertEqual(kind, b"silero-16k")
        # version, window, context, four layers of (in, out, kernel), recurrent and output sizes
        self.assertEqual(
            list(header),
            [5, 1, 2, 512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1],
        )
        nodes = sixteen_khz_nodes(onnx.load(SOURCE))
        self.assertEqual(len(records), 15)
        for stored, (ttype, dims, values) in records.items():
            self.assertTrue(stored.startswith("_model."), stored)
            source = numpy_helper.to_array(weight_node(nodes, stored[len("_model.") :]).attribute[0].t)
            half = stored.endswith("weight") and "rnn" not in stored or "basis" in stored
            self.assertEqual(ttype, 1 if half else 0, stored)
            expected = source.astype(np.float16 if half else np.float32).astype(np.float32).reshape(-1)
            np.testing.assert_array_equal(values, expected, err_msg=stored)
            if stored.endswith("decoder.2.weight"):
                self.assertEqual(dims, [128])
            else:
                self.assertEqual(dims, list(reversed(source.shape)), stored)
        self.assertEqual(os.stat(self.target).st_mode & 0o444, 0o444)

    def assert_refused(self, source, reason):
        os.makedirs(os.path.dirname(self.target), exist_ok=True)
        with open(self.target, "wb") as handle:
            handle.write(b"earlier model")
        result = run_converter(source, self.target)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.strip(), f"silero_convert: {source}: {reason}")
        with open(self.target, "rb") as handle:
            self.assertEqual(handle.read(), b"earlier model")
        self.assertEqual(os.listdir(os.path.dirname(self.target)), ["ggml-silero-v5.1.2.bin"])

    def test_files_that_are_not_the_model_are_refused(self):
        with open(SOURCE, "rb") as handle:
            real = handle.read()
        with open(os.path.join(os.path.dirname(SOURCE), "silero_vad_legacy.onnx"), "rb") as handle:
            legacy = handle.read()
        cases = [
            ("text", b"model = silero\n", "not an ONNX model"),
            ("empty", b"", "not an ONNX model (no graph)"),
            ("truncated", real[: len(real) // 2], "not an ONNX model"),
            ("older model", legacy, "no branch of the graph is taken for a 16 kHz sample rate (not a Silero v5 model)"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, name + ".onnx")
                with open(path, "wb") as handle:
                    handle.write(data)
                self.assert_refused(path, reason)
        with self.subTest("missing"):
            self.assert_refused(os.path.join(self.dir, "absent.onnx"), "cannot read the file: No such file or directory")

    def test_a_changed_graph_is_refused_with_its_reason(self):
        real = onnx.load(SOURCE)
        for name, mutate, reason in MUTATIONS:
            with self.subTest(name):
                model = onnx.ModelProto()
                model.CopyFrom(real)
                mutate(sixteen_khz_nodes(model))
                path = os.path.join(self.dir, "changed.onnx")
                onnx.save(model, path)
                self.assert_refused(path, reason)


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
